// Start-trigger evaluation of the variable tracer: the decoding of the trigger list into the
// checks that the cyclic run evaluates (engine/TriggerEval.h), and the rare reads it calls out to.
#include "engine/TriggerEval.h"

#include <math.h>
#include <string.h>

#include "engine/LocalTracer.h"
#include "ovtrace/OvTraceDynDpApi.h"
#include "platform/EventLog.h"
#include "rtapi/IecTypes.h"

namespace TriggerEval {
namespace {

// The value as a 32-bit float by its IEC type; not a number (which counts as inside) for a type
// that cannot be converted.
float ToFloat(uint32_t type, const uint8_t* bytes) {
  const rtapi::IecTypeInfo& t = rtapi::IecType(type);
  switch (t.kind) {
    case rtapi::IecKind::Bool:
      return bytes[0] != 0 ? 1.0f : 0.0f;
    case rtapi::IecKind::Signed:
      switch (t.size) {
        case 1:
          return static_cast<float>(Load<int8_t>(bytes));
        case 2:
          return static_cast<float>(Load<int16_t>(bytes));
        case 4:
          return static_cast<float>(Load<int32_t>(bytes));
        default:
          return static_cast<float>(Load<int64_t>(bytes));
      }
    case rtapi::IecKind::Unsigned:
      switch (t.size) {
        case 1:
          return static_cast<float>(Load<uint8_t>(bytes));
        case 2:
          return static_cast<float>(Load<uint16_t>(bytes));
        case 4:
          return static_cast<float>(Load<uint32_t>(bytes));
        default:
          return static_cast<float>(Load<uint64_t>(bytes));
      }
    case rtapi::IecKind::Float:
      return t.size == 4 ? Load<float>(bytes) : static_cast<float>(Load<double>(bytes));
    default:
      LogTraceEvent(OVTRACE_E_TYPE_NOT_SUPPORTED, "Could not convert IEC-type %d", static_cast<int>(type));
      return NAN;
  }
}

float BufferedValue(const uint8_t* value, uint32_t type) { return F32(ToFloat(type, value)); }

// Type codes as bits, from the runtime's type table at compile time.
using rtapi::IecCodes;
using rtapi::IecKind;
constexpr uint32_t kSigned32 = IecCodes(IecKind::Signed, 4);
constexpr uint32_t kUnsigned32 = IecCodes(IecKind::Unsigned, 4);
constexpr uint32_t kUnsigned16 = IecCodes(IecKind::Unsigned, 2);
constexpr uint32_t kUnsigned8 = IecCodes(IecKind::Unsigned, 1);
[[maybe_unused]] constexpr uint32_t kUnsigned64 = IecCodes(IecKind::Unsigned, 8);
static_assert(kSigned32 == ((1u << IEC_TYPE_DINT) | (1u << IEC_TYPE_TIME)) &&
                  kUnsigned8 == ((1u << IEC_TYPE_USINT) | (1u << IEC_TYPE_BYTE)) &&
                  IecCodes(IecKind::Signed, 8) == (1u << IEC_TYPE_LINT) &&
                  IecCodes(IecKind::Float, 8) == (1u << IEC_TYPE_LREAL),
              "the sets the evaluation reads straight from the address");
static_assert(IEC_TYPE_LAST_CODE < 32, "every type code has a bit");

using Check = LocalTracer::TriggerCheck;

// How the evaluation reads the value of an entry: straight from the address by type, size and
// alignment where it can, else through the buffer.
Check::Read ReadOf(const LocalTracer::PV& entry) {
  if (entry.kind == LocalTracer::kCallGetter) return Check::kGetter;
  const uint32_t type = static_cast<uint32_t>(entry.iecType);
  const uint32_t code = type < 32 ? 1u << type : 0;
  switch (entry.size) {
    case 1:
      if (type == IEC_TYPE_BOOL) return Check::kBool;
      if (type == IEC_TYPE_SINT) return Check::kSint;
      if ((code & kUnsigned8) != 0) return Check::kUsint;
      break;
    case 2:
      if (type == IEC_TYPE_INT) return Check::kInt;
      if ((code & kUnsigned16) != 0) return Check::kUint;
      break;
    case 4:
      if (type == IEC_TYPE_REAL) return Check::kReal;
      if ((code & kSigned32) != 0) return Check::kDint;
      if ((code & kUnsigned32) != 0) return Check::kUdint;
      break;
#ifdef OVTRACE_X87_FLOAT
    case 8: {
      const bool aligned = (reinterpret_cast<uintptr_t>(entry.address) & 7u) == 0;
      if (type == IEC_TYPE_LREAL) return aligned ? Check::kLreal : Check::kLrealOffAlignment;
      if (type == IEC_TYPE_LINT) return aligned ? Check::kLint : Check::kLintOffAlignment;
      if ((code & kUnsigned64) != 0) return aligned ? Check::kUlint : Check::kUlintOffAlignment;
      break;
    }
#endif
    default:
      break;
  }
  return Check::kConverted;
}

}  // namespace

Reading GetterValue(const LocalTracer::PV& entry) {
  uint8_t value[8] = {};
  const uint32_t type = static_cast<uint32_t>(entry.iecType);
  const DDpValueGetter getter = reinterpret_cast<DDpValueGetter>(const_cast<void*>(entry.address));
  if (getter(entry.name, type, value) == 0) return {0.0f, false};
  return {BufferedValue(value, type), true};
}

float ConvertedValue(const LocalTracer::PV& entry) {
  uint8_t value[8] = {};
  LocalTracer::ReadValue(entry.address, entry.size, value);
  return BufferedValue(value, static_cast<uint32_t>(entry.iecType));
}

#ifdef OVTRACE_X87_FLOAT
float RoundToFloatPlus2To64(long double v) { return RoundToFloat(v + 18446744073709551616.0L); }
#endif

}  // namespace TriggerEval

void LocalTracer::decodeTriggers() noexcept {
  checks_.clear();
  for (size_t k = 0; k < triggers_.size(); ++k) {
    const PV* entry = triggers_[k].first;
    Trace::Trigger& trigger = triggers_[k].second;
    if (entry == nullptr || entry->address == nullptr || trigger.condition <= 0) continue;  // never fires
    TriggerCheck c{};
    c.address = entry->address;
    c.entry = entry;
    c.state = &trigger.state;
    c.threshold = trigger.threshold;
    c.window = trigger.window;
    c.condition = TriggerEval::ConditionBit(trigger.condition);
    c.index = static_cast<int32_t>(k);
    c.read = TriggerEval::ReadOf(*entry);
    c.edge = (c.condition & TriggerEval::kEdges) != 0;
    checks_.push_back(c);  // room reserved by the caller
  }
}

int32_t LocalTracer::testTriggerEvents() {
  return TriggerEval::FirstFiring(checks_.data(), checks_.data() + checks_.size());
}
