// Function block that builds a trace configuration from a stored element "pavoOrvane/TraceCfg":
// one visit over all members adds the data points and sets the timing, a second one adds the
// start triggers. The configuration is held like one of the create block.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string_view>

#include <rtapi/cosy.h>

#include "engine/TraceConfig.h"
#include "engine/Trigger.h"
#include "module/BlockHandles.h"
#include "module/FubExecute.h"
#include "ovtrace/OvTrace.h"
#include "persistence/OvixTraceConfig.h"
#include "persistence/SettingsSchema.h"
#include "platform/EventLog.h"
#include "platform/KxCore.h"

namespace {

using namespace ovtrace;

// The block function hides the structure name of the same spelling.
using LoadBlock = struct OvTraceConfigLoad;

constexpr uint32_t kWorkBufferSize = 772;
// The part of the work buffer offered to the configuration system for a property value.
constexpr uint32_t kValueSize = 768;
// Characters of a stored REAL that are converted.
constexpr uint32_t kRealTextMax = 20;

namespace Schema = Trace::SettingsSchema;

// What the visits look for, from the rows of the stored settings.
constexpr std::string_view kDataPointPrefix = Schema::Find(Schema::Kind::TextList)->path;
constexpr std::string_view kTriggerPrefix = Schema::TriggerPrefix();
constexpr const Schema::Setting& kConditionRow = *Schema::Find(Schema::Role::TriggerCondition);
// The end of a row's path, so zero-terminated.
constexpr std::string_view kTriggerDataPoint =
    Schema::LastComponent(Schema::Find(Schema::Role::TriggerDataPoint)->path);
constexpr std::string_view kConditionSelection = Schema::LastComponent(kConditionRow.path);
constexpr std::string_view kThreshold = Schema::PathBelow(*Schema::Find(Schema::Role::TriggerThreshold), kConditionRow);
constexpr std::string_view kWindow = Schema::PathBelow(*Schema::Find(Schema::Role::TriggerWindow), kConditionRow);
constexpr const Schema::Setting& kErrorReactionRow = *Schema::Find(Schema::Role::StopOnError);

// What both member visits share.
struct CosyVisitor {
  CosyHandle element;
  TraceConfig* config;
  char* buffer;  // kWorkBufferSize bytes
  uint8_t stopOnError;
  Status status;  // OVTRACE_E_INTERNAL until an item is applied
};

// Longer than every condition text: a longer stored value matches none.
constexpr uint32_t kConditionTextSize = 64;

bool _StriEquals(const char* a, const char* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return strcasecmp(a, b) == 0;
}

// Writes text and its zero at out.
void _Put(char* out, std::string_view text) {
  memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
}

bool _Empty(const char* text) { return text == nullptr || text[0] == '\0'; }

bool _StartsWith(const char* text, std::string_view prefix) { return strncmp(text, prefix.data(), prefix.size()) == 0; }

// The row of an engine parameter that a member path names: its first component exactly, the
// rest ignoring case; null for none.
const Schema::Setting* _ParameterRow(const char* path) {
  for (const Schema::Setting& row : Schema::kSettings) {
    if (row.parameter == Schema::kNoParameter) continue;
    const char* slash = strchr(row.path, '/');
    const size_t group = slash != nullptr ? static_cast<size_t>(slash + 1 - row.path) : 0;
    if (group != 0 && strncmp(path, row.path, group) == 0 && _StriEquals(row.path + group, path + group)) return &row;
  }
  return nullptr;
}

// 1 when the stored text is a complete number; value is set whenever a text was read.
int ReadRealValue(float& value, CosyHandle element, const char* path, const char* type) {
  char text[kRealTextMax + 1] = {};
  uint32_t length = 0;
  if (cosyGetPropertyValue(element, path, type, sizeof text, text, &length) == 0 || length == 0 || text[0] == '\0')
    return 0;
  text[kRealTextMax] = '\0';
  char* end = nullptr;
  value = strtof(text, &end);
  return end != text && *end == '\0' ? 1 : 0;
}

enum class Item : uint8_t { DataPoint, Parameter, Trigger };

// A failed item is logged; the visit stops when errors stop the load, for failures marked so in
// their status word, and when memory runs out, since the configuration would lack the item and
// yet be reported as loaded. 1 to go on, 0 to stop.
int32_t _Failed(CosyVisitor& ctx, Status status, Item item, const char* what) {
  const bool stop = ctx.stopOnError != 0 || (static_cast<uint32_t>(status) & 0x0C000000u) == 0x0C000000u ||
                    status == OVTRACE_E_NO_MEMORY;
  const char* suffix = stop ? "!" : "(ignored)";
  switch (item) {
    case Item::DataPoint:
      LogTraceEvent(status, "OvTraceConfigLoad: Adding DP '%s' failed %s", what, suffix);
      break;
    case Item::Parameter:
      LogTraceEvent(status, "OvTraceConfigLoad: Setting parameter '%s' failed %s", what, suffix);
      break;
    case Item::Trigger:
      LogTraceEvent(status, "OvTraceConfigLoad: Set trigger '%s' failed %s", what, suffix);
      break;
  }
  if (!stop) return 1;
  ctx.status = status;
  return 0;
}

int32_t _Outcome(CosyVisitor& ctx, Status status, Item item, const char* what) {
  if (status < 0) return _Failed(ctx, status, item, what);
  ctx.status = OVTRACE_S_OK;
  return 1;
}

// A STRING property into the work buffer: 1 read, 0 nothing to use (missing, empty), or
// OVTRACE_E_INVALID_ARGUMENT for a text too long for the buffer, which would otherwise be used
// cut short as another name.
Status _ReadText(CosyVisitor& ctx, CosyHandle element, const char* path) {
  uint32_t length = 0;
  if (cosyGetPropertyValue(element, path, "STRING", kValueSize, ctx.buffer, &length) == 0 || length == 0 ||
      ctx.buffer[0] == '\0')
    return 0;
  if (length >= kValueSize - 1 && cosyGetPropertySize(element, path) > kValueSize) return OVTRACE_E_INVALID_ARGUMENT;
  return 1;
}

Status _AddDataPoint(TraceConfig& config, const char* name) {
  TraceConfig::IProvider* provider = nullptr;
  Status result = config.determineProvider(provider, name);
  if (result >= 0 && provider != nullptr) result = provider->addDataPoint(name);
  return result;
}

Status _AddStartTrigger(TraceConfig& config, const char* name, const Trace::Trigger& trigger) {
  TraceConfig::IProvider* provider = nullptr;
  Status result = config.determineProvider(provider, name);
  if (result >= 0 && provider != nullptr) result = provider->addStartTrigger(name, trigger);
  return result;
}

// The value of a numbered enumeration's text, its prefix and a number whose first digit is 1 to 9
// ("TrcCyclic_12" gives 12, whether or not it has a text); false for anything else.
bool _NumberedValueOf(const Schema::Enumeration& enumeration, const char* text, float& value) {
  if (enumeration.numberedPrefix == nullptr || !_StartsWith(text, enumeration.numberedPrefix)) return false;
  const char* digits = text + strlen(enumeration.numberedPrefix);
  if (digits[0] < '1' || digits[0] > '9') return false;
  value = static_cast<float>(strtol(digits, nullptr, 10));
  return true;
}

int32_t ObtainBaseParams(void* context, CosyHandle element, const char* path, const char* text) {
  if (context == nullptr || element == 0 || _Empty(path) || _Empty(text)) return 1;
  CosyVisitor& ctx = *static_cast<CosyVisitor*>(context);
  char type[16] = {};
  if (cosyGetPropertyType(element, path, sizeof type, type) == 0) type[0] = '\0';

  if (_StartsWith(path, kDataPointPrefix) && _StriEquals(type, "STRING")) {
    const Status read = _ReadText(ctx, element, path);
    if (read < 0) return _Failed(ctx, read, Item::DataPoint, ctx.buffer);
    if (read == 0) return 1;
    return _Outcome(ctx, _AddDataPoint(*ctx.config, ctx.buffer), Item::DataPoint, ctx.buffer);
  }

  if (const Schema::Setting* entry = _ParameterRow(path)) {
    float value = 0.0f;
    if (!_StriEquals(type, "REAL") || ReadRealValue(value, element, path, "REAL") == 0) {
      // A setting stored as a group's text (the task class) is read from the group.
      if (entry->kind != Schema::Kind::ChoiceGroup) return 1;
      uint32_t length = 0;
      if (cosyGetGroupValue(element, path, kValueSize, ctx.buffer, &length) == 0) return 1;
      if (!_NumberedValueOf(*entry->enumeration, ctx.buffer, value)) return 1;
    }
    return _Outcome(ctx, ctx.config->setConfigParam(entry->parameter, value), Item::Parameter, path);
  }
  return 1;
}

// The trigger whose data point member is path (its last component starting at base) and whose
// data point name is name. The paths of its other members are built in the work buffer.
int32_t SetupTrigger(CosyVisitor& ctx, CosyHandle element, const char* path, size_t base, const char* name) {
  const size_t selectionEnd = base + kConditionSelection.size();
  // The longest path built, with its zero, must fit in the work buffer.
  if (selectionEnd + std::max(kThreshold.size(), kWindow.size()) + 1 > kWorkBufferSize)
    return _Failed(ctx, OVTRACE_E_NOTHING_TO_RECORD, Item::Trigger, name);
  char* built = ctx.buffer;
  memcpy(built, path, base);
  _Put(built + base, kConditionSelection);

  char conditionText[kConditionTextSize] = {};
  uint32_t length = 0;
  uint32_t condition = 0;
  if (cosyGetGroupValue(element, built, sizeof conditionText, conditionText, &length) == 0 || length == 0 ||
      !kConditionRow.enumeration->valueOf(conditionText, condition, true))
    return _Failed(ctx, OVTRACE_E_NOTHING_TO_RECORD, Item::Trigger, name);

  _Put(built + selectionEnd, kThreshold);
  float threshold = 0.0f;
  // A NaN threshold would make the condition unsatisfiable, so the recorder would wait for ever.
  if (ReadRealValue(threshold, element, built, "REAL") == 0 || threshold != threshold)
    return _Failed(ctx, OVTRACE_E_NOTHING_TO_RECORD, Item::Trigger, name);

  Trace::Trigger trigger{};
  trigger.condition = static_cast<int32_t>(condition);
  trigger.threshold = threshold;
  _Put(built + selectionEnd, kWindow);
  float window = 0.0f;
  if (ReadRealValue(window, element, built, "REAL") == 0 || !(window >= 0.0f)) window = 0.0f;
  trigger.window = window;
  return _Outcome(ctx, _AddStartTrigger(*ctx.config, name, trigger), Item::Trigger, name);
}

int32_t ObtainTraceTrigger(void* context, CosyHandle element, const char* path, const char* text) {
  if (context == nullptr || element == 0 || _Empty(path) || _Empty(text)) return 1;
  const char* slash = strrchr(path, '/');
  if (slash == nullptr || !_StartsWith(path, kTriggerPrefix) || !_StriEquals(slash + 1, kTriggerDataPoint.data()))
    return 1;
  CosyVisitor& ctx = *static_cast<CosyVisitor*>(context);
  const Status read = _ReadText(ctx, element, path);
  if (read < 0) return _Failed(ctx, read, Item::Trigger, ctx.buffer);
  if (read == 0) return 1;
  // The work buffer is needed for the paths.
  char* name = KX::Core::HeapStrdup(ctx.buffer);
  if (name == nullptr) return _Failed(ctx, OVTRACE_E_NO_MEMORY, Item::Trigger, ctx.buffer);
  const int32_t go = SetupTrigger(ctx, element, path, static_cast<size_t>(slash + 1 - path), name);
  KX::Core::HeapFree(name);
  return go;
}

Status _Load(LoadBlock& fb) {
  if (static_cast<int8_t>(fb.Name[0]) <= 32) return OVTRACE_E_INVALID_ARGUMENT;
  const CosyHandle element = cosyOpenElement(Trace::OvixTraceConfig::kElementName, fb.Name);
  if (element == 0) return OVTRACE_E_INVALID_ARGUMENT;
  char type[32] = {};
  if (cosyGetElementType(element, sizeof type, type) == 0 || !_StriEquals(type, Trace::OvixTraceConfig::kElementType)) {
    cosyCloseElement(element);
    return OVTRACE_E_INVALID_ARGUMENT;
  }

  char* buffer = static_cast<char*>(KX::Core::HeapMalloc(kWorkBufferSize));
  TraceConfig* config = buffer != nullptr ? TraceConfig::CreateObject(nullptr) : nullptr;
  if (config != nullptr && _TakeHolding(&fb, config) < 0) {
    config->release();
    config = nullptr;
  }
  if (config == nullptr) {
    KX::Core::HeapFree(buffer);
    cosyCloseElement(element);
    return OVTRACE_E_NO_MEMORY;
  }

  CosyVisitor ctx{element, config, buffer, 0, OVTRACE_E_INTERNAL};
  uint32_t length = 0;
  if (cosyGetPropertyValue(element, kErrorReactionRow.path, "STRING", kValueSize, buffer, &length) != 0 &&
      _StriEquals(buffer, kErrorReactionRow.enumeration->textOf(Schema::kStopOnError)))
    ctx.stopOnError = 1;
  if (cosyIterateMembers(element, nullptr, 1, ObtainBaseParams, &ctx) != 0)
    cosyIterateMembers(element, nullptr, 1, ObtainTraceTrigger, &ctx);

  KX::Core::HeapFree(buffer);
  cosyCloseElement(element);
  // Also after a failure: the block function releases it then.
  _StoreHandle(fb.Handle, _HandleOf(config));
  return ctx.status;
}

}  // namespace

extern "C" void LoadOvTraceConfig(void* instance, unsigned long /*programId*/) {
  LoadBlock& fb = *static_cast<LoadBlock*>(instance);
  fb.Name[sizeof(fb.Name) - 1] = '\0';
  FubExecute::Complete(fb.Internal, _Load(fb));
}

extern "C" void OvTraceConfigLoad(struct OvTraceConfigLoad* inst) {
  if (inst == nullptr) return;
  LoadBlock& fb = *inst;
  // Any TRUE byte is TRUE, so that no byte value asks for the immediate mode.
  fb.Status = FubExecute::Exec(fb.Internal, fb.Execute ? 1 : 0, LoadOvTraceConfig, &fb, fb.Done, fb.Busy, fb.Error);
  // A failed load is not held: its configuration goes at once.
  _ReportHolding(fb, false);
}
