// The live object "OvTraceLive": GetRecordedDataArray as the records object declares it (so that a
// front end reads a live series the way it reads a recorded one), served by the live reader on
// the configuration that the records object holds; MissedCount and LastMissedCount tell how many
// rows the reads could not get because the ring had overwritten them.
//
// Each data point has a cursor of its own in the object (up to kCursors points, the oldest
// replaced), so that rows lost between two reads that go on from each other's last time stamp
// are counted. Reads come from the object host's tasks; the cursors are kept under a lock of the
// object's own, never while the live reader holds the trace mutex.
#include "objects/OvTraceLive.h"

#include <string.h>

#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "engine/LiveReader.h"
#include "engine/TraceConfig.h"
#include "objects/HostApi.h"
#include "objects/Interface.h"
#include "objects/OvHdaRecs.h"
#include "objects/OvixObject.h"
#include "objects/TypeDecl.h"
#include "ovtrace/OvTrace.h"
#include "platform/KxCore.h"
#include "platform/StaticObject.h"

#include <rtapi/rt_api.h>

namespace {

constexpr const char* kCategory = "pavo/Orvane/Trace";
constexpr const char* kInstanceName = "OvTraceLive";
constexpr const char* kInterfaceName = "TraceLiveRecs";
constexpr const char* kGetRecordedDataArray = OvHdaRecs::RecordedDataArrayDeclaration::kName;
constexpr const char* kMissedCount = "MissedCount";
constexpr const char* kLastMissedCount = "LastMissedCount";
constexpr int64_t kMaxReadCountLimit = OvHdaRecs::RecordedDataArrayDeclaration::kMaxReadCount;
constexpr uint32_t kCursors = 32;
constexpr size_t kCursorNameBytes = 128;

struct LiveDeclaration {
  OvixInterfaceType interface_{kInterfaceName};
  std::unique_ptr<OvHdaRecs::RecordedDataArrayDeclaration> getArray_;  // after the variables
  std::unique_ptr<OvixSimpleVariableType> missed_;
  std::unique_ptr<OvixSimpleVariableType> lastMissed_;

  LiveDeclaration() {
    getArray_ = std::make_unique<OvHdaRecs::RecordedDataArrayDeclaration>(interface_);
    missed_ = std::make_unique<OvixSimpleVariableType>(&interface_, kMissedCount, OVIX_TYPE_ULINT);
    lastMissed_ = std::make_unique<OvixSimpleVariableType>(&interface_, kLastMissedCount, OVIX_TYPE_ULINT);
  }
};

class LiveObject : public AbstractBaseOvixInstance {
 public:
  explicit LiveObject(const ovix_typedecl_base_t* declaration)
      : AbstractBaseOvixInstance(kCategory, kInstanceName, declaration), lock_("OvTraceLive") {}
  ~LiveObject() override = default;

  int32_t do_Invoke(const char* method, int32_t inCount, const ovix_var_container_t* in, int32_t outCount,
                    ovix_var_container_t* out) override;
  int32_t do_GetVal(const char* member, ovix_var_container_t* value) override;

 private:
  struct Cursor {
    char name[kCursorNameBytes];
    const TraceConfig* config;  // compared only, never followed
    Trace::LiveCursor at;
  };
  int32_t getRecordedDataArray(int32_t inCount, const ovix_var_container_t* in, ovix_var_container_t* out);
  // The cursor of a data point (a fresh one replaces the oldest when all are taken).
  Trace::LiveCursor cursorOf(const TraceConfig* config, const char* point);
  void keepCursor(const TraceConfig* config, const char* point, const Trace::LiveCursor& at);

  KX::Core::Mutex lock_;
  Cursor cursors_[kCursors] = {};
  uint32_t nextCursor_ = 0;
  std::atomic<uint64_t> missed_{0};
  std::atomic<uint64_t> lastMissed_{0};
};

constinit KX::Core::StaticObject<LiveDeclaration> g_declaration;
constinit KX::Core::StaticObject<KX::Core::Mutex> g_objectLock;
constinit KX::Core::StaticObject<LiveObject> g_object;
// The registry's entry while published; changed under g_objectLock.
KX::OvixIfWrapper* g_wrapper = nullptr;

// A name that fits a cursor; longer ones are read without one.
bool FitsCursor(const char* name) { return strlen(name) < kCursorNameBytes; }

Trace::LiveCursor LiveObject::cursorOf(const TraceConfig* config, const char* point) {
  if (!FitsCursor(point)) return {};
  KX::Core::MutexLock lock(lock_);
  for (const Cursor& c : cursors_)
    if (c.config == config && strcmp(c.name, point) == 0) return c.at;
  return {};
}

void LiveObject::keepCursor(const TraceConfig* config, const char* point, const Trace::LiveCursor& at) {
  if (!FitsCursor(point)) return;
  KX::Core::MutexLock lock(lock_);
  Cursor* slot = nullptr;
  for (Cursor& c : cursors_)
    if (c.config == config && strcmp(c.name, point) == 0) slot = &c;
  if (slot == nullptr) {
    slot = &cursors_[nextCursor_];
    nextCursor_ = (nextCursor_ + 1) % kCursors;
    strcpy(slot->name, point);
    slot->config = config;
  }
  slot->at = at;
}

int32_t LiveObject::do_GetVal(const char* member, ovix_var_container_t* value) {
  const bool total = strcmp(member, kMissedCount) == 0;
  if (total || strcmp(member, kLastMissedCount) == 0) {
    OvixApi::VarSetInt64(value, OVIX_TYPE_ULINT, static_cast<int64_t>(total ? missed_.load() : lastMissed_.load()));
    return OVTRACE_S_OK;
  }
  OvixApi::InitVariable(value);
  return OVTRACE_E_HOST_UNKNOWN_MEMBER;
}

int32_t LiveObject::do_Invoke(const char* method, int32_t inCount, const ovix_var_container_t* in, int32_t outCount,
                              ovix_var_container_t* out) {
  const int32_t check = CheckInvokeArgs(method, inCount, in, outCount, out);
  if (check != 0) return check;
  if (strcmp(method, kGetRecordedDataArray) != 0) return OVTRACE_E_HOST_UNKNOWN_METHOD;
  if (outCount != 2 || inCount < 3) return OVTRACE_E_HOST_ARGUMENTS;
  return getRecordedDataArray(inCount, in, out);
}

// As the records object's method: the rows after AboveTimestamp, at most MaxReadCount; 0x81600102
// with empty arrays when there is none newer.
int32_t LiveObject::getRecordedDataArray(int32_t, const ovix_var_container_t* in, ovix_var_container_t* out) {
  const ovix_var_container_t& maxReadCount = in[1];
  if (maxReadCount.type >= 256 || (maxReadCount.flags & OVIX_FLAG_ARRAY) != 0) return OVTRACE_E_HOST_ARGUMENTS;
  const int64_t requested = maxReadCount.value.i64;
  if (requested < 1 || requested > kMaxReadCountLimit) return OVTRACE_E_HOST_ARGUMENTS;
  const uint32_t count = static_cast<uint32_t>(requested);
  const char* point = OvixApi::ArgText(&in[0]);
  if (point == nullptr || point[0] == '\0') return OVTRACE_E_HOST_ARGUMENTS;

  // The recording the records object shows, with a reference for this call.
  TraceConfig* config = OvHdaRecs::AcquireTraceObject();
  if (config == nullptr) return OVTRACE_E_HOST_NO_VALUE;
  ovix_var_container_t& dataValues = out[0];
  ovix_var_container_t& timeValues = out[1];
  int32_t status = OVTRACE_S_OK;
  if (OvixApi::InitTypeArrayVar(&dataValues, OVIX_TYPE_LREAL, count) == 0 ||
      OvixApi::InitTypeArrayVar(&timeValues, OVIX_TYPE_ULINT, count) == 0 || dataValues.value.elements == nullptr ||
      timeValues.value.elements == nullptr) {
    OvixApi::FreeVariable(&dataValues);
    OvixApi::FreeVariable(&timeValues);
    status = OVTRACE_E_HOST_RESULT;
  } else {
    Trace::LiveCursor cursor = cursorOf(config, point);
    Trace::LiveRequest request;
    request.dataPoint = point;
    request.aboveTime = in[2].value.u64;
    request.maxCount = count;
    Trace::LiveResult result;
    const Status read = Trace::LiveReader::Read(*config, request, static_cast<double*>(dataValues.value.elements),
                                                static_cast<uint64_t*>(timeValues.value.elements), result, &cursor);
    if (read == OVTRACE_E_NOT_FOUND) {
      status = OVTRACE_E_HOST_UNKNOWN_MEMBER;
    } else if (read < 0) {
      status = read;
    } else {
      keepCursor(config, point, cursor);
      missed_.fetch_add(result.missed);
      lastMissed_.store(result.missed);
      dataValues.count = static_cast<uint16_t>(result.rows);
      timeValues.count = static_cast<uint16_t>(result.rows);
      status = result.rows > 0 ? OVTRACE_S_OK : OVTRACE_E_HOST_NO_VALUE;
    }
    if (status < 0 && status != OVTRACE_E_HOST_NO_VALUE) {
      OvixApi::FreeVariable(&dataValues);
      OvixApi::FreeVariable(&timeValues);
    }
  }
  config->release();
  return status;
}

}  // namespace

namespace OvTraceLive {

ovix_instance_base_t* GetSingleton() noexcept {
  if (!g_declaration.constructed() || !g_objectLock.constructed()) return nullptr;
  KX::Core::MutexLock lock(g_objectLock.get());
  if (!g_object.constructed()) g_object.construct(g_declaration.get().interface_.record());
  return g_object.get().record();
}

int32_t Publish(bool on) {
  if (!g_objectLock.constructed()) return OVTRACE_E_WRONG_STATE;
  KX::IServiceRegistry* registry = GetServiceRegistry();
  if (!on) {
    KX::OvixIfWrapper* wrapper;
    {
      KX::Core::MutexLock lock(g_objectLock.get());
      wrapper = g_wrapper;
      g_wrapper = nullptr;
    }
    delete wrapper;  // leaves the registry
    return OVTRACE_S_OK;
  }
  if (registry == nullptr) return OVTRACE_E_WRONG_STATE;
  if (GetSingleton() == nullptr) return OVTRACE_E_NO_MEMORY;
  KX::Core::MutexLock lock(g_objectLock.get());
  if (g_wrapper != nullptr) return OVTRACE_S_OK;
  KX::OvixIfWrapper* wrapper = CreateIfWrapperInstance(&GetSingleton);
  if (wrapper == nullptr) return OVTRACE_E_NO_MEMORY;
  g_wrapper = wrapper;
  wrapper->acquire();
  registry->addService(*wrapper, 0);
  wrapper->release();
  return OVTRACE_S_OK;
}

bool IsPublished() {
  if (!g_objectLock.constructed()) return false;
  KX::Core::MutexLock lock(g_objectLock.get());
  return g_wrapper != nullptr;
}

}  // namespace OvTraceLive

// Publishing waits for the object's lock and allocates: not from a cyclic task.
extern "C" DINT OvTraceLivePublish(BOOL on) {
  if (TcIsCyclicContext(0) != 0) return OVTRACE_E_WRONG_STATE;
  return OvTraceLive::Publish(on != 0);
}

namespace ovtrace {

void OvTraceLiveStaticConstruct() {
  g_object.destroy();
  g_declaration.destroy();
  g_wrapper = nullptr;
  if (!g_objectLock.constructed()) g_objectLock.construct("OvTraceLiveObject");
  try {
    g_declaration.construct();
  } catch (const std::bad_alloc&) {
    g_declaration.destroy();
  }
}

void OvTraceLiveStaticDestroy() {
  OvTraceLive::Publish(false);
  g_object.destroy();
  g_declaration.destroy();
  g_objectLock.destroy();
}

}  // namespace ovtrace
