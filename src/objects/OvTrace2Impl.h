// The trace object's class. The object drives the engine the way a PLC program does, through its
// own create and recorder block instances, and keeps its own copy of the settings that the
// properties show and that are stored.
#ifndef OVTRACE_OBJECTS_OVTRACE2IMPL_H
#define OVTRACE_OBJECTS_OVTRACE2IMPL_H

#include <stdarg.h>
#include <stdint.h>

#include <array>
#include <atomic>

#include <rtapi/cosy.h>

#include "objects/OvixObject.h"
#include "ovtrace/OvTrace.h"
#include "persistence/Export.h"
#include "persistence/OvixTraceConfig.h"
#include "persistence/SettingsSchema.h"
#include "platform/KxCore.h"
#include "platform/Status.h"
#include "platform/ThreadSafety.h"

namespace OvTrace2 {

using OvixTraceConfig = Trace::OvixTraceConfig;
using Setting = Trace::SettingsSchema::Setting;
using ovtrace::Status;

// False when the stored name is empty or text is null; otherwise equal after an optional
// leading "::" on either side, byte for byte.
bool _IsEqualVarName(const char* stored, const char* text);

// Logbook entries of the list and trigger methods: a code of 0 or above with the name as a coded
// text, a negative one as "<operation>('<name>') failed (see EventID).". The two are one; each
// names what it logs about.
void _LogSimpleDpIssue(Status code, const char* operation, const char* name);
void _LogSimpleTrIssue(Status code, const char* operation, const char* name);
// Logs code with value as a coded 32-bit integer; returns code.
Status _LogIssueWithArg(Status code, int32_t value);

class OvixImpl : public AbstractBaseOvixInstance {
 public:
  using Getter = int32_t (OvixImpl::*)(ovix_var_container_t* value);
  using Setter = int32_t (OvixImpl::*)(const ovix_var_container_t* value);
  using Method = int32_t (OvixImpl::*)(int32_t inCount, const ovix_var_container_t* in, int32_t outCount,
                                       ovix_var_container_t* out);

  // The longest name that the data-point blocks carry.
  static constexpr size_t kMaxDataPointName = 767;
  // The longest recorded data name: the export writes its CSV files under "tmp/N/N", a name the
  // Save-CSV block carries in 128 characters with room for "_001.csv".
  static constexpr size_t kMaxRecordedDataName = 61;

  // Loads the stored settings and applies them to the engine. Throws KX::RuntimeException when
  // the object's lock cannot be created.
  explicit OvixImpl(const char* instanceName);
  // Gives the engine configuration up, as a PLC program does by dropping Execute.
  ~OvixImpl() override;

  // Every host call runs under the object's lock, taken before the trace mutex.
  int32_t do_InternalCmd(uint32_t command, va_list* args) override EXCLUDES(lock_);
  int32_t do_Invoke(const char* member, int32_t inCount, const ovix_var_container_t* in, int32_t outCount,
                    ovix_var_container_t* out) override EXCLUDES(lock_);
  int32_t do_GetVal(const char* member, ovix_var_container_t* value) override EXCLUDES(lock_);
  int32_t do_SetVal(const char* member, const ovix_var_container_t* value) override EXCLUDES(lock_);

  // Runs both embedded blocks once with the create block's Execute set to execute; never sets
  // the recorder's Execute.
  void updateFunctionBlocks(BOOL execute) REQUIRES(lock_);
  // Applies one parameter and leaves in value what the engine holds afterwards; returns the
  // parameter block's status. When no engine configuration can be had, returns why and leaves
  // value as it was.
  Status setConfigParameter(OvTraceConfigParamEnum parameter, float& value) REQUIRES(lock_);
  // One engine request each, through a block on the stack.
  Status addDataPoint(const char* dataPoint) REQUIRES(lock_);
  Status setStartTrigger(int32_t condition, const char* dataPoint, float threshold, float window) REQUIRES(lock_);
  // Applies the whole settings record: timing, data points, start triggers. A data point or
  // trigger the engine refuses is logged and leaves the settings. When the engine cannot take
  // the settings for want of resources (no memory), the failure is logged and returned, the
  // engine configuration is dropped and the settings stay whole, to be applied when the engine is
  // next needed: the object never records other settings than those it shows.
  Status setConfiguration() REQUIRES(lock_);
  // Removes the trigger from the engine and empties every slot that holds it (the window does
  // not count); the slots change whatever the engine answers. wrongArgument is the position of a
  // method argument of a wrong type (0: none), refused once the checks before it pass.
  Status removeStartTrigger(int32_t condition, const char* dataPoint, float threshold, float window,
                            int32_t wrongArgument = 0) REQUIRES(lock_);
  // The same with the trigger held in slot 0 or 1.
  Status removeStartTrigger(unsigned slot) REQUIRES(lock_);
  // Drops the engine configuration and builds a new one from the stored settings; refused while
  // an export runs.
  Status reset() REQUIRES(lock_);
  Status saveData(const char* separator, const char* decimalMark) REQUIRES(lock_);
  Status saveTraceConfig() REQUIRES(lock_);

  // The configuration-load notification: a stored trace configuration loaded anew resets the
  // object to it.
  uint32_t addLoadConfigHook();
  static void remLoadConfigHook(uint32_t handle);
  static int32_t yrnotConfigLoad(const yrnot_info_t* info, void* object);

  // ---- Property handlers ----
  int32_t setVarIsDenied(const ovix_var_container_t* value);
  int32_t getEventSeverity(ovix_var_container_t* value);
  int32_t getEventId(ovix_var_container_t* value);
  int32_t getEventText(ovix_var_container_t* value);
  int32_t getEventTime(ovix_var_container_t* value);
  int32_t getTraceStatus(ovix_var_container_t* value) REQUIRES(lock_);
  int32_t getTriggerTime(ovix_var_container_t* value) REQUIRES(lock_);
  int32_t getConfiguredPlcCycleTime(ovix_var_container_t* value) REQUIRES(lock_);
  // The properties of the stored settings, read and written by the kind of their row (index: a
  // list's entry). A write the engine has a parameter for goes through the engine and leaves
  // the field what the engine holds afterwards; one the engine could not take now (no memory)
  // keeps the field. Only a write that changes the settings is an edit (the recorded data name:
  // every write that is taken).
  int32_t getStored(const Setting& row, uint32_t index, ovix_var_container_t* value) REQUIRES(lock_);
  int32_t setStored(const Setting& row, const ovix_var_container_t* value) REQUIRES(lock_);

  // ---- Method handlers ----
  int32_t AddDataPoint(int32_t inCount, const ovix_var_container_t* in, int32_t outCount, ovix_var_container_t* out)
      REQUIRES(lock_);
  int32_t RemoveDataPoint(int32_t inCount, const ovix_var_container_t* in, int32_t outCount, ovix_var_container_t* out)
      REQUIRES(lock_);
  int32_t Activate(int32_t inCount, const ovix_var_container_t* in, int32_t outCount, ovix_var_container_t* out)
      REQUIRES(lock_);
  int32_t ForceStart(int32_t inCount, const ovix_var_container_t* in, int32_t outCount, ovix_var_container_t* out)
      REQUIRES(lock_);
  int32_t ForceStop(int32_t inCount, const ovix_var_container_t* in, int32_t outCount, ovix_var_container_t* out)
      REQUIRES(lock_);
  int32_t Reset(int32_t inCount, const ovix_var_container_t* in, int32_t outCount, ovix_var_container_t* out)
      REQUIRES(lock_);
  int32_t SetStartTrigger(int32_t inCount, const ovix_var_container_t* in, int32_t outCount, ovix_var_container_t* out)
      REQUIRES(lock_);
  int32_t RemoveStartTrigger(int32_t inCount, const ovix_var_container_t* in, int32_t outCount,
                             ovix_var_container_t* out) REQUIRES(lock_);
  int32_t SaveData(int32_t inCount, const ovix_var_container_t* in, int32_t outCount, ovix_var_container_t* out)
      REQUIRES(lock_);
  int32_t SaveTraceConfig(int32_t inCount, const ovix_var_container_t* in, int32_t outCount, ovix_var_container_t* out)
      REQUIRES(lock_);
  int32_t RemoveStartTrigger1(int32_t inCount, const ovix_var_container_t* in, int32_t outCount,
                              ovix_var_container_t* out) REQUIRES(lock_);
  int32_t RemoveStartTrigger2(int32_t inCount, const ovix_var_container_t* in, int32_t outCount,
                              ovix_var_container_t* out) REQUIRES(lock_);

 private:
  // The export task's view of the object. The task calls it from its own task after SaveData
  // has returned, so every call takes the object's lock.
  class ExportSource final : public Trace::IExportSource {
   public:
    explicit ExportSource(OvixImpl& owner) : owner_(owner) {}
    Trace::HeapText recordedDataName() override;
    uint32_t availableData() override;
    std::atomic<uint8_t>& exportRunning() override;

   private:
    OvixImpl& owner_;
  };

  // Creates the engine configuration when none is held or the recorder's activation is not in
  // step with its Execute, and applies settings a failure left out of the engine. Returns why
  // there is no configuration when none can be had.
  Status ensureConfiguration() REQUIRES(lock_);
  // Gives the engine value for row's parameter and keeps in row's field what the engine holds
  // afterwards, unless the engine could not take it now; changed tells whether the field changed.
  Status applyStored(const Setting& row, float value, bool& changed) REQUIRES(lock_);
  Status setStoredText(const Setting& row, const ovix_var_container_t* value) REQUIRES(lock_);
  // A change of the settings by the front end: from now on they are the user's to save.
  void noteEdit() REQUIRES(lock_) { storedUnread_ = false; }
  // Takes a refused stored data point out of unresolved_; whether it was there.
  bool dropUnresolved(const char* dataPoint) REQUIRES(lock_);

  struct OvTraceConfigCreate create_ GUARDED_BY(lock_) = {};
  struct OvTraceRecorder recorder_ GUARDED_BY(lock_) = {};
  // 1 while a SaveData export runs; the export task clears it without the object's lock.
  std::atomic<uint8_t> exportRunning_{0};
  // The first that many data-point names of the settings are the object's list (0 to 32).
  uint32_t dataPointCount_ GUARDED_BY(lock_) = 0;
  OvixTraceConfig settings_ GUARDED_BY(lock_);
  // Stored data points the engine refused (a renamed variable, a dynamic data point that is not
  // registered yet): neither recorded nor listed, but kept for the stored element, so that a save
  // does not lose them, and offered to the engine again whenever the settings are applied.
  std::array<Trace::HeapText, OvixTraceConfig::kDataPoints> unresolved_ GUARDED_BY(lock_);
  uint32_t unresolvedCount_ GUARDED_BY(lock_) = 0;
  // Set when the stored settings could not be read (the store failed, or memory ran short) and
  // the settings have not been edited since: saving them would replace the stored element with
  // settings that never came from it, so SaveTraceConfig refuses.
  bool storedUnread_ GUARDED_BY(lock_) = false;
  // Set while the settings are not in the engine because applying them failed; the engine then
  // holds no configuration.
  bool applyPending_ GUARDED_BY(lock_) = false;
  // The configuration-load notification; 0 while none is registered.
  uint32_t loadHook_ GUARDED_BY(lock_) = 0;
  // Serialises the host's calls, which come from several host tasks.
  KX::Core::Mutex lock_;
  ExportSource exportSource_{*this};
};

}  // namespace OvTrace2

#endif
