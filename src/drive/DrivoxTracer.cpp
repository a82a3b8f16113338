#include "drive/DrivoxTracer.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include <rtapi/rt_api.h>
#include "engine/ColumnLayout.h"
#include "engine/Completeness.h"
#include "engine/ProviderRegistry.h"
#include "engine/SampleBlock.h"
#include "engine/SampleBlockBuilder.h"
#include "engine/TimeBase.h"
#include "engine/Trigger.h"
#include "platform/EventLog.h"
#include "platform/KxCore.h"
#include "rtapi/IecTypes.h"

namespace {

constexpr const char* kObjectName = "DrivoxTracer";
constexpr const char* kPrefix = "*DVX:";
// splitDataPoint cuts longer names to this many characters.
constexpr size_t kCopyMax = 260;
constexpr uint32_t kRecordBytes = sizeof(DVXDRV_PAR_TRACE);
constexpr uint8_t kWaitForeverCondition = 40;  // ABOVE_THRESHOLD

// Null while no driver is known; CallDvxDrvAction then searches again at each call.
qvtDvxDrv_action_t pfn_qvtDvxDrv_action = nullptr;
// -1 until the driver was asked; reset whenever another entry is found.
int32_t CachedDvxVersion = -1;
// Belongs to CachedDvxVersion and is replaced only by a successful query.
DVXDRV_VERSION_INFO VersionInfo = {};

// The recording's record: the shared head only; the trace record lives in the tracer.
struct DriveRecording : CyclicRecorder::Record {};

template <class T>
T LoadField(const T& field) {
  // The driver changes these fields while the trace runs, so they are read atomically, and acquire
  // makes what it wrote before them visible. The const_cast only satisfies atomic_ref; nothing is
  // written.
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}

bool SameItem(const DVXDRV_PAR_TRACE_PARID& a, const DVXDRV_PAR_TRACE_PARID& b) {
  return a.driveHandle == b.driveHandle && a.axisIndex == b.axisIndex && a.parId == b.parId;
}

// The window is not compared, so a trigger that differs only there counts as already present. The
// threshold must match exactly.
bool SameTrigger(const DVXDRV_PAR_TRACE_TRIGGER& a, const DVXDRV_PAR_TRACE_TRIGGER& b) {
  return a.driveHandle == b.driveHandle && a.axisIndex == b.axisIndex && a.parId == b.parId &&
         a.condition == b.condition && a.threshold == b.threshold;
}

// Cuts text at its next ':' and returns what follows it; null when there is none.
char* get_next_part(char* text) {
  // Writes into the text, so callers must pass a copy they own.
  char* colon = strchr(text, ':');
  if (colon == nullptr) return nullptr;
  *colon = '\0';
  return colon + 1;
}

// Grows an item array by one item; the new array or null (the old one stays).
template <class Item>
Item* GrowItems(Item* items, uint16_t count) {
  // The count is widened before the addition so that it cannot wrap at 16 bits. Items are moved as
  // raw bytes and must therefore be plain data.
  return static_cast<Item*>(KX::Core::HeapRealloc(items, (static_cast<size_t>(count) + 1) * sizeof(Item) + 15));
}

int _FindTriggerItem(const DVXDRV_PAR_TRACE& trace, const DVXDRV_PAR_TRACE_TRIGGER& item) {
  for (uint16_t i = 0; i < trace.triggerCount; ++i)
    if (SameTrigger(trace.triggers[i], item)) return i;
  return -1;
}

// Drive data type → IEC type code, element size (the runtime's), slot width.
struct DriveType {
  uint16_t iec;
  uint8_t size;
  uint8_t slot;
};

DriveType DriveTypeOf(uint8_t dataType) {
  uint16_t iec = IEC_TYPE_UNKNOWN;
  if (dataType >= DVXDRV_TYPE_BOOL && dataType <= DVXDRV_TYPE_REAL) iec = dataType;  // the same codes
  if (dataType == DVXDRV_TYPE_LREAL) iec = IEC_TYPE_LREAL;
  const uint8_t size = rtapi::IecSize(iec);
  return {iec, size, static_cast<uint8_t>(Trace::ColumnLayout::SlotWidth(size))};
}

// A data module that does not hold what it claims: the collection ends, with an entry.
int32_t _Corrupt(const char* what) {
  // Returns the code it logs, so a caller can report and leave in one statement.
  LogTraceEvent(OVTRACE_E_NOT_AVAILABLE, "Drive result data unusable: %s", what);
  return OVTRACE_E_NOT_AVAILABLE;
}

// Sample times a drive can have: up to an hour between samples, and at least the 5 us to which
// the step is rounded (a shorter one would put every row at the same time).
bool _UsableSampleTime(float sampleTime) { return sampleTime >= 2.5e-6f && sampleTime <= 3600.0f; }

// A usable sample time rounded to 5 us: the step between a drive's rows.
uint32_t StepUsec(float sampleTime) {
  return 5 * static_cast<uint32_t>(llround(static_cast<double>(sampleTime) * 200000.0));
}

// A channel name of a result for a logbook text: the driver wrote it, so bytes that are not
// printable ASCII are shown as '?'.
struct ShownName {
  explicit ShownName(const char* name) {
    size_t i = 0;
    for (; name != nullptr && name[i] != '\0' && i + 1 < sizeof text; ++i)
      text[i] = name[i] >= 0x20 && name[i] <= 0x7E ? name[i] : '?';
    text[i] = '\0';
  }
  char text[DVXDRV_RESULT_NAME_SIZE];
};

// Offsets from the trigger to the first row beyond a day (or not a number) are no drive's: the
// rows would be placed at times the 64-bit arithmetic of the row times cannot reach.
constexpr float kMaxStartOffset = 86400.0f;

}  // namespace

// ---- Driver wrapper ---------------------------------------------------------------------------

Status InitDvxDrvWrapper() {
  void* address = nullptr;
  void* unused = nullptr;
  if (SystemGotSearch("qvtDvxDrv_action", &address, &unused) == 0 && address != nullptr) {
    const auto entry = reinterpret_cast<qvtDvxDrv_action_t>(address);
    // The cached version describes the old entry. Without this reset GetDvxDrvVersion would answer
    // for a driver that is no longer called.
    if (entry != pfn_qvtDvxDrv_action) CachedDvxVersion = -1;  // another driver
    pfn_qvtDvxDrv_action = entry;
    return OVTRACE_S_OK;
  }
  pfn_qvtDvxDrv_action = nullptr;
  CachedDvxVersion = -1;
  return OVTRACE_E_NO_DRIVE_TRACER;
}

qvtDvxDrv_action_t DvxDrvActionEntry() { return pfn_qvtDvxDrv_action; }

// Looks for the driver first when none is known, so one that appears later is found at the next
// call. A negative result is an error; callers treat a positive one as a refusal by the driver.
int32_t CallDvxDrvAction(uint32_t action, void* param, uint32_t size) {
  if (pfn_qvtDvxDrv_action == nullptr) {
    const int32_t found = InitDvxDrvWrapper();
    if (found != OVTRACE_S_OK) return found;
  }
  return pfn_qvtDvxDrv_action(action, param, size);
}

int32_t GetDvxDrvVersion(DVXDRV_VERSION_INFO* out) {
  // Answers from the cache as long as an entry is known, so the driver is asked once per entry
  // after a usable reply.
  if (CachedDvxVersion >= 0 && pfn_qvtDvxDrv_action != nullptr) {
    if (out != nullptr) *out = VersionInfo;
    return CachedDvxVersion;
  }
  DVXDRV_VERSION_INFO info = {};
  const int32_t result = CallDvxDrvAction(DVXDRV_ACTION_VERSION, &info, sizeof info);
  if (result == 0) {
    VersionInfo = info;
    // The limits keep the packed number non-negative and stop minor from spilling into major.
    // Version 2.5 becomes 2 * 65536 + 5 = 131077.
    const uint32_t major = info.major < 0x7FFFu ? info.major : 0x7FFFu;
    const uint32_t minor = info.minor < 0xFFFFu ? info.minor : 0xFFFFu;
    CachedDvxVersion = static_cast<int32_t>((major << 16) + minor);
  } else {
    // A negative reply stays -1 and is asked again next time. A positive one is cached as 0, which
    // cancelAction and do_signalState handle like an older driver.
    CachedDvxVersion = result < 0 ? -1 : 0;
  }
  if (out != nullptr) *out = VersionInfo;
  return CachedDvxVersion;
}

// ---- Registration and life --------------------------------------------------------------------

TraceConfig::IProvider* TraceConfig::IProvider::CreateDrivoxTracer(TraceConfig& owner) {
  return CreateTraceItem<DrivoxTracer>(owner);
}

namespace {

// "*DVX:" names, whatever follows.
bool TakesDriveName(const char* name) { return TraceConfig::HasDrivoxPrefix(name); }

}  // namespace

OVTRACE_REGISTER_PROVIDER("DrivoxTracer", &TakesDriveName, DrivoxTracer::kSlot,
                          &TraceConfig::IProvider::CreateDrivoxTracer, DrivoxTracer::kBlockPlacement);

// The channel owns its reference to the interned name. A constructor cannot return a failure, so
// determineChannel checks the name for null.
DrivoxTracer::Channel::Channel(const char* n, uint32_t handle, int a)
    : name(AddHashedString(n)), driveHandle(handle), axis(a) {}

// Each noted parameter name holds a reference of its own, released here along with the channel's.
DrivoxTracer::Channel::~Channel() {
  for (auto& entry : parIdNames) FreeHashedString(entry.second);
  FreeHashedString(name);
}

const char* DrivoxTracer::Channel::findParIdEntry(unsigned short parId) const {
  const auto it = parIdNames.find(parId);
  return it == parIdNames.end() ? nullptr : it->second;
}

Status DrivoxTracer::Channel::addParIdToList(unsigned short parId) {
  // Must come before AddHashedString: a second emplace would not insert, and the extra reference
  // to the string would never be given back.
  if (findParIdEntry(parId) != nullptr) return OVTRACE_I_ALREADY_DONE;
  char text[kNameMax + 1];
  // Builds the full data point name. Channel "Drive1_Axis2" with parameter 40 gives
  // "*DVX:Drive1_Axis2:40"; a name that already starts with '*' gets no prefix.
  snprintf(text, sizeof text, "%s%s:%u", (name != nullptr && name[0] == '*') ? "" : kPrefix,
           name != nullptr ? name : "", static_cast<unsigned>(parId));
  const char* interned = AddHashedString(text);
  if (interned == nullptr) return OVTRACE_E_NO_MEMORY;
  try {
    parIdNames.emplace(parId, interned);
  } catch (const std::bad_alloc&) {
    // The map did not take the string, so its reference is returned here.
    FreeHashedString(interned);
    return OVTRACE_E_NO_MEMORY;
  }
  return OVTRACE_S_OK;
}

// Zeroing trace_ gives empty item arrays with null pointers, which GrowItems then grows from
// nothing. A missing driver does not stop the construction; the flag just stays unset, and names
// and applyConfig are refused.
DrivoxTracer::DrivoxTracer(TraceConfig& owner)
    : CyclicRecorder(owner, kObjectName), trace_{}, siosRef_(0), epochRef_(0), driveFlags_(0) {
  if (InitDvxDrvWrapper() == OVTRACE_S_OK) setDriveFlags(kDriverPresent, true);
}

DrivoxTracer::~DrivoxTracer() {
  // Has to come first: a trace still running is cancelled with trace_, whose item arrays are freed
  // only at the end.
  cleanupTraceHelper(false);
  // The map's keys are the names owned by the channels, so they are invalid after this loop and
  // the map is cleared at once.
  for (auto& entry : channels_) delete entry.second;
  channels_.clear();
  KX::Core::HeapFree(trace_.parIds);
  KX::Core::HeapFree(trace_.triggers);
}

// ---- Names ------------------------------------------------------------------------------------

DrivoxTracer::Channel* DrivoxTracer::findChannel(const char* name) const {
  if (name == nullptr || name[0] == '\0') return nullptr;
  // Every key is an interned string, so a text missing from the string table cannot belong to a
  // channel.
  const char* interned = _FindHashedString(name);
  if (interned == nullptr) return nullptr;
  const auto it = channels_.find(interned);
  return it == channels_.end() ? nullptr : it->second;
}

Status DrivoxTracer::determineChannel(Channel*& channel, const char* drive, int axis) {
  channel = nullptr;
  if (drive == nullptr || drive[0] == '\0' || axis < 0) return OVTRACE_E_INVALID_ARGUMENT;
  char name[kNameMax + 1];
  // All spellings of one axis are brought to this form, so "Drive1" and "Drive1_2" lead to
  // "Drive1_Axis1" and "Drive1_Axis2", and each axis has one channel.
  snprintf(name, sizeof name, "%s_Axis%d", drive, axis);
  if ((channel = findChannel(name)) != nullptr) return OVTRACE_S_OK;
  // The driver is asked only for a channel not seen before; its handle is then kept for the
  // channel's life.
  DVXDRV_PAR_FIND_DRIVE find = {drive, 0, 0};
  const int32_t found = CallDvxDrvAction(DVXDRV_ACTION_FIND_DRIVE, &find, sizeof find);
  if (found < 0) return found;
  if (found > 0 || find.driveHandle == 0) return OVTRACE_E_NOT_FOUND;
  Channel* created = new (std::nothrow) Channel(name, find.driveHandle, axis);
  if (created == nullptr) return OVTRACE_E_NO_MEMORY;
  // Deleting the channel also releases its name. The count guards against a key that findChannel
  // missed.
  if (created->name == nullptr || channels_.count(created->name) != 0) {
    delete created;
    LogTraceEvent(OVTRACE_E_INTERNAL, "Unexcpected error in 'DrivoxTracer::determineChannel'");
    return OVTRACE_E_INTERNAL;
  }
  try {
    // The key is the channel's own string, so an entry must not outlive its channel.
    channels_.emplace(created->name, created);
  } catch (const std::bad_alloc&) {
    delete created;
    return OVTRACE_E_NO_MEMORY;
  }
  channel = created;
  return OVTRACE_S_OK;
}

Status DrivoxTracer::splitDataPoint(const char* name, Channel*& channel, unsigned short& parId) {
  channel = nullptr;
  parId = 0;
  if (name == nullptr || name[0] == '\0') return OVTRACE_E_INVALID_ARGUMENT;
  if (!driverPresent()) return OVTRACE_E_NO_DRIVE_TRACER;
  // The driver works with the item arrays during a recording, and growing one could move it.
  if (recording()) return OVTRACE_E_RECORDER_STATE;
  char copy[kCopyMax + 1];
  // strncpy leaves no terminator when the name fills the buffer, so the next line sets one.
  strncpy(copy, name, kCopyMax);
  copy[kCopyMax] = '\0';
  char* rest = copy;
  if (rest[0] == '*') {
    // For "*DVX:Drive1_Axis2:40" this leaves "Drive1_Axis2:40"; the next split gives
    // "Drive1_Axis2" and "40". The prefix itself is not compared here.
    rest = get_next_part(rest);
    if (rest == nullptr) return OVTRACE_E_UNKNOWN_DATAPOINT;
  }
  while (*rest == ':') ++rest;
  char* parIdText = get_next_part(rest);
  if (parIdText == nullptr || parIdText[0] == '\0') return OVTRACE_E_UNKNOWN_DATAPOINT;
  const int id = atoi(parIdText);
  // The number must fit an unsigned short. Zero is kept out as well, because it marks an empty
  // entry in the results.
  if (id < 1 || id > 65535) return OVTRACE_E_UNKNOWN_DATAPOINT;
  int axis = 1;
  // The last underscore counts, so "My_Drive_Axis2" is drive "My_Drive", axis 2. Without an
  // underscore the axis stays 1. If no digit follows the underscore, atoi gives 0 and the name is
  // refused.
  if (char* underscore = strrchr(rest, '_')) {
    *underscore = '\0';
    const char* digits = underscore + 1;
    while (*digits != '\0' && (*digits < '0' || *digits > '9')) ++digits;
    axis = atoi(digits);
    if (axis < 1 || axis > 99) return OVTRACE_E_UNKNOWN_DATAPOINT;
  }
  const int32_t result = determineChannel(channel, rest, axis);
  if (result < 0) return result;
  parId = static_cast<unsigned short>(id);
  return OVTRACE_S_OK;
}

// ---- Items ------------------------------------------------------------------------------------

namespace {

// Appends one item to an array grown by one item at a time.
template <class Item>
Status AppendItem(Item*& items, uint16_t& count, const Item& item) {
  // The pointer and the count change only after the array has grown, so a failure leaves the
  // existing items usable.
  Item* grown = GrowItems(items, count);
  if (grown == nullptr) return OVTRACE_E_NO_MEMORY;
  items = grown;
  grown[count++] = item;
  return OVTRACE_S_OK;
}

}  // namespace

namespace {

// The items of a ParID of a channel, as the driver compares them.
DVXDRV_PAR_TRACE_PARID ParIdItem(const DrivoxTracer::Channel& channel, unsigned short parId) {
  // Names count axes from 1, the driver from 0: axis 2 becomes index 1.
  return {channel.driveHandle, static_cast<uint8_t>(channel.axis - 1), 0, parId};
}

DVXDRV_PAR_TRACE_TRIGGER TriggerItem(const DrivoxTracer::Channel& channel, unsigned short parId,
                                     const Trace::Trigger& trigger) {
  // Zeroed first so that fields not set below have a defined value.
  DVXDRV_PAR_TRACE_TRIGGER item = {};
  item.driveHandle = channel.driveHandle;
  item.axisIndex = static_cast<uint8_t>(channel.axis - 1);
  item.parId = parId;
  item.condition = static_cast<uint8_t>(trigger.condition & 0xFF);
  item.threshold = trigger.threshold;
  item.window = trigger.window;
  return item;
}

}  // namespace

Status DrivoxTracer::addDataPoint(const char* name) {
  TraceMutexLock lock;
  Channel* channel = nullptr;
  unsigned short parId = 0;
  int32_t result = splitDataPoint(name, channel, parId);
  if (result < 0) return result;
  // Notes the name before the item is added, so takeTraceResult can later find it by parameter
  // number. An entry already noted is no failure, hence the test for negative values only.
  if ((result = channel->addParIdToList(parId)) < 0) return result;
  const DVXDRV_PAR_TRACE_PARID item = ParIdItem(*channel, parId);
  for (uint16_t i = 0; i < trace_.parIdCount; ++i)
    if (SameItem(trace_.parIds[i], item)) return OVTRACE_I_ALREADY_DONE;
  if ((result = AppendItem(trace_.parIds, trace_.parIdCount, item)) < 0) return result;
  // Reported only when the set of items has really grown.
  reportState(READY_TO_APPLY);
  return OVTRACE_S_OK;
}

Status DrivoxTracer::removeDataPoint(const char* name) {
  TraceMutexLock lock;
  Channel* channel = nullptr;
  unsigned short parId = 0;
  const int32_t result = splitDataPoint(name, channel, parId);
  if (result < 0) return result;
  const DVXDRV_PAR_TRACE_PARID item = ParIdItem(*channel, parId);
  for (uint16_t i = 0; i < trace_.parIdCount; ++i) {
    if (!SameItem(trace_.parIds[i], item)) continue;
    // Closes the gap and keeps the order: removing the first of three items moves two. The array
    // keeps its size, and the name stays noted in the channel.
    memmove(&trace_.parIds[i], &trace_.parIds[i + 1], (trace_.parIdCount - i - 1u) * sizeof item);
    --trace_.parIdCount;
    return OVTRACE_S_OK;
  }
  return OVTRACE_E_NOT_FOUND;
}

Status DrivoxTracer::addStartTrigger(const char* name, const Trace::Trigger& trigger) {
  TraceMutexLock lock;
  Channel* channel = nullptr;
  unsigned short parId = 0;
  int32_t result = splitDataPoint(name, channel, parId);
  if (result < 0) return result;
  // A trigger's parameter is noted in the channel as well, even if it is not a data point.
  if ((result = channel->addParIdToList(parId)) < 0) return result;
  const DVXDRV_PAR_TRACE_TRIGGER item = TriggerItem(*channel, parId, trigger);
  if (_FindTriggerItem(trace_, item) >= 0) return OVTRACE_I_ALREADY_DONE;
  return AppendItem(trace_.triggers, trace_.triggerCount, item);
}

Status DrivoxTracer::removeStartTrigger(const char* name, const Trace::Trigger& trigger) {
  TraceMutexLock lock;
  Channel* channel = nullptr;
  unsigned short parId = 0;
  const int32_t result = splitDataPoint(name, channel, parId);
  if (result < 0) return result;
  // The trigger is found by its contents, so condition and threshold must be those given to
  // addStartTrigger; the window may differ.
  const DVXDRV_PAR_TRACE_TRIGGER item = TriggerItem(*channel, parId, trigger);
  const int i = _FindTriggerItem(trace_, item);
  if (i < 0) return OVTRACE_E_NOT_FOUND;
  memmove(&trace_.triggers[i], &trace_.triggers[i + 1], (trace_.triggerCount - i - 1u) * sizeof item);
  --trace_.triggerCount;
  return OVTRACE_S_OK;
}

// Supplies a trigger when none was configured. Drive and axis are borrowed from the first data
// point, so there must be one. It takes no lock itself; applyConfig calls it with the trace mutex
// held.
Status DrivoxTracer::addWaitForEverTrigger() {
  if (trace_.parIdCount == 0) return OVTRACE_E_NOTHING_TO_RECORD;
  DVXDRV_PAR_TRACE_TRIGGER item = {};
  item.driveHandle = trace_.parIds[0].driveHandle;
  item.axisIndex = trace_.parIds[0].axisIndex;
  item.parId = kWaitForeverParId;
  item.condition = kWaitForeverCondition;
  item.threshold = 1.0f;
  item.window = 1.0f;
  if (_FindTriggerItem(trace_, item) >= 0) return OVTRACE_I_ALREADY_DONE;
  return AppendItem(trace_.triggers, trace_.triggerCount, item);
}

// ---- Activation -------------------------------------------------------------------------------

float DrivoxTracer::deriveSampleTime(const TraceConfig& config, float total) const {
  float requested = 0.0f;
  // A positive sample time in the configuration wins over everything computed below.
  if (config.getConfigParam(ovTRACE_DRIVOX_SAMPLE_TIME, requested) != 0 && requested > 0.0f) return requested;
  uint32_t cycle = kBaseCycleUsec;
  if (KX::Core::IsYrSim()) {
    // In the simulator the cycle of the task class replaces the fixed one, unless it reads as 0.
    uint32_t c = kBaseCycleUsec;
    GetTaskclassCycleTime(kTaskClass, &c);
    if (c != 0) cycle = c;
  }
  const float base = static_cast<float>(static_cast<double>(cycle) / 1e6);
  // Finds the largest number of noted parameters on one channel, since that channel needs the
  // longest sample time. Parameters used only by triggers count too.
  size_t m = 0;
  for (const auto& entry : channels_) {
    if (entry.second->driveHandle != 0 && entry.second->parIdNames.size() > m) m = entry.second->parIdNames.size();
  }
  float factor = 32.0f;
  config.getConfigParam(ovTRACE_DRIVOX_SAMPLE_FACTOR, factor);
  // Written as a negated comparison so that a factor that is not a number also ends here.
  if (m == 0 || !(factor >= 1.0f)) return base;
  // The wanted sample time grows with parameters and duration. Four parameters over 8 s with
  // factor 32 give 4 * 8 / (32 * 256) = 0.00390625 s.
  const float quotient = static_cast<float>(m) * total / (factor * 256.0f);
  if (!(static_cast<double>(base) < static_cast<double>(quotient))) return base;
  // Rounds up to a whole number of base cycles, never down. With a base of 1 ms, 3.90625 cycles
  // become 4, so 4 ms.
  return base * static_cast<float>(ceil(static_cast<double>(quotient) / static_cast<double>(base)));
}

Status DrivoxTracer::createRecording(Record*& made, CyclicProgram& program) {
  if (!driverPresent() || recording()) return OVTRACE_E_CONFLICT;
  TraceConfig* config = owner();
  float total = 0.0f;
  if (trace_.parIdCount == 0 || config == nullptr || config->getConfigParam(ovTRACE_TOTAL_RECORDING_TIME, total) == 0 ||
      !(total >= 0.001f))
    return OVTRACE_E_NOTHING_TO_RECORD;

  memset(reinterpret_cast<uint8_t*>(&trace_) + offsetof(DVXDRV_PAR_TRACE, phase), 0,
         kRecordBytes - offsetof(DVXDRV_PAR_TRACE, phase));
  trace_.totalTime = total;
  float offset = 0.0f;
  config->getConfigParam(ovTRACE_TRIGGER_OFFSET_TIME, offset);
  trace_.triggerOffset = offset;
  trace_.resultModule = kResultModule;
  trace_.sampleTime = deriveSampleTime(*config, total);
  if (trace_.triggerCount == 0) {
    const int32_t added = addWaitForEverTrigger();
    if (added < 0) return added;
  }

  // Made before the hand-over, so that no memory shortage can leave the drives recording.
  auto* record = new (std::nothrow) DriveRecording();
  if (record == nullptr) return OVTRACE_E_NO_MEMORY;
  record->program.store(0, std::memory_order_relaxed);
  record->flags.store(0, std::memory_order_relaxed);
  record->requests.store(0, std::memory_order_relaxed);
  record->stopRetrying = 0;
  record->stopRetryStart = 0;

  const int32_t handedOver = CallDvxDrvAction(DVXDRV_ACTION_TRACE_START, &trace_, kRecordBytes);
  if (handedOver != 0) {
    delete record;
    const int32_t status = handedOver < 0 ? handedOver : OVTRACE_E_CONFLICT;
    LogTraceEvent(status, "Applying DRIVOX trace-configuration failed");
    return status;
  }
  made = record;
  program.entry = &CyclicRecorder::Processor<DrivoxTracer, &DrivoxTracer::processTraceHelper>;
  program.taskClass = kTaskClass;
  program.priority = kProgramPriority;
  program.startFailed = "Starting DRIVOX trace-processing failed";
  return OVTRACE_S_OK;
}

// The drives' state right after the hand-over: still running asks for the watching program;
// drives that are done already end the activation here.
Status DrivoxTracer::firstRun() {
  siosRef_ = 0;
  epochRef_ = 0;
  if (triggered() != 0) takeReferencePair();
  const uint16_t s = status();
  setDriveFlags(kDriveRunning, s == DVXDRV_STATUS_RUNNING);
  switch (s) {
    case DVXDRV_STATUS_RUNNING:
      evaluateDriveState(currentRecord());
      if (isStateQueueing() && driveConfigured()) leaveStateQueueing();
      return OVTRACE_E_BUSY;
    case DVXDRV_STATUS_FINISHED:
      setDriveFlags(kDriveConfigured, true);
      reportState(PROCESS_DATA);
      if (triggerUnlock(kResultCode, true) != 0) {
        reportState(RECORD_FAILURE);
        return OVTRACE_E_INTERNAL;
      }
      return OVTRACE_S_OK;
    case DVXDRV_STATUS_IDLE:
      return OVTRACE_E_NOT_AVAILABLE;
    case DVXDRV_STATUS_ABORTED:
      reportState(RECORD_ABORTED);
      return OVTRACE_E_NOT_AVAILABLE;
    default:
      reportState(RECORD_FAILURE);
      checkTrace();
      return OVTRACE_E_INTERNAL;
  }
}

// These three read the driver's current value at every call, so two calls in a row may differ.
uint8_t DrivoxTracer::phase() const { return LoadField(trace_.phase); }
uint8_t DrivoxTracer::triggered() const { return LoadField(trace_.triggered); }
uint16_t DrivoxTracer::status() const { return LoadField(trace_.status); }

// Both clocks come from one call and so describe the same moment. takeTraceResult uses the pair to
// turn a drive's stamp into epoch time.
void DrivoxTracer::takeReferencePair() {
  unsigned long usec = 0;
  epochRef_ = GetCurrentEpochTicks(&usec);
  siosRef_ = static_cast<uint32_t>(usec);
}

void DrivoxTracer::evaluateDriveState(const Record* record) {
  const bool isTriggered = triggered() != 0;
  // The drives count as configured once the phase has moved on or the trigger has been seen,
  // whichever shows first.
  const bool configured = !(phase() == DVXDRV_PHASE_CONFIG && !isTriggered);
  setDriveFlags(kDriveConfigured, configured);
  const OvTraceRecorderStateEnum current = state();
  OvTraceRecorderStateEnum target;
  if (!configured) {
    target = CONFIG_PROCESSING;
  } else if (isTriggered) {
    target = WAIT_STOP_EVENT;
  } else if (current > 19) {
    return;
  } else {
    // Takes two calls to reach WAIT_START_TRIGGER: the first reports CONFIG_APPLIED, the next one
    // the waiting state.
    target = current == CONFIG_APPLIED ? WAIT_START_TRIGGER : CONFIG_APPLIED;
  }
  // States are only ever raised here. Once WAIT_START_TRIGGER is reached, the target
  // CONFIG_APPLIED is lower and nothing is reported.
  if (current < target) reportFor(record, target);
}

// Translates the driver's status into a result code and logs the details when it is an error. A
// trace still being configured counts as busy.
Status DrivoxTracer::checkTrace() const {
  const DVXDRV_PAR_TRACE& t = trace_;
  switch (status()) {
    case DVXDRV_STATUS_ERROR:
      LogTraceEvent(OVTRACE_E_INTERNAL, "DRIVOX trace-error [Num=%u, ParID=%u, Info=%lu] received!",
                    static_cast<unsigned>(LoadField(t.errorNumber)), static_cast<unsigned>(LoadField(t.errorParId)),
                    static_cast<unsigned long>(LoadField(t.errorInfo)));
      return OVTRACE_E_INTERNAL;
    case DVXDRV_STATUS_RUNNING:
      return phase() == DVXDRV_PHASE_CONFIG ? OVTRACE_E_BUSY : OVTRACE_S_OK;
    case DVXDRV_STATUS_FINISHED:
      return OVTRACE_S_OK;
    default:
      return OVTRACE_E_INTERNAL;
  }
}

// ---- The cyclic watch -------------------------------------------------------------------------

Status DrivoxTracer::processTraceHelper() {
  Record* const record = currentRecord();
  // The program may still run after the recording has gone or was marked finished; there is
  // nothing left to do then.
  if (record == nullptr) return OVTRACE_S_OK;
  const uint8_t f = record->flags.load(std::memory_order_acquire);
  if ((f & Record::Finished) != 0) return OVTRACE_S_OK;
  const uint16_t s = status();
  const bool running = s == DVXDRV_STATUS_RUNNING;
  setDriveFlags(kDriveRunning, running);
  // Taken in the first cycle that sees the trigger, so the pair lies close to the moment the
  // drives measure from.
  if (triggered() != 0 && epochRef_ == 0) takeReferencePair();
  if (running) {
    evaluateDriveState(record);
    if (isStateQueueing() && driveConfigured()) leaveStateQueueing();
    return OVTRACE_E_BUSY;
  }
  const uint32_t now = siosGetTimeUsec();
  // The driver has stopped. Only a finished trace passes kResultCode on; the other endings pass 0,
  // and the last two also mark the record as aborted.
  switch (s) {
    case DVXDRV_STATUS_FINISHED:
      setDriveFlags(kDriveConfigured, true);
      return endRecording(record, f, now, PROCESS_DATA, kResultCode);
    case DVXDRV_STATUS_IDLE:
      setDriveFlags(kDriveConfigured, false);
      return endRecording(record, f, now, NOT_CONFIGURED, 0);
    case DVXDRV_STATUS_ABORTED:
      setDriveFlags(kDriveConfigured, false);
      return endRecording(record, f | Record::Aborted, now, RECORD_ABORTED, 0);
    default:
      setDriveFlags(kDriveConfigured, false);
      checkTrace();
      return endRecording(record, f | Record::Aborted, now, RECORD_FAILURE, 0);
  }
}

// ---- Signals and the end ----------------------------------------------------------------------

uint32_t DrivoxTracer::cancelAction() const {
  // Unknown and older versions, reported as -1 or 0, get the plain stop instead of the cancel
  // action.
  return GetDvxDrvVersion(nullptr) > 0 ? DVXDRV_ACTION_TRACE_CANCEL : DVXDRV_ACTION_TRACE_STOP;
}

void DrivoxTracer::sendCancel() { CallDvxDrvAction(cancelAction(), &trace_, kRecordBytes); }

void DrivoxTracer::do_signalState(IProvider* sender, OvTraceRecorderStateEnum state) {
  // Ignores the tracer's own reports, which would otherwise send its state back to the drives, and
  // signals that arrive while it holds no reference to itself.
  if (sender == this || !holdsSelfReference()) return;
  switch (state) {
    case WAIT_STOP_EVENT:
      // Another provider triggered, or the start is forced: the drives trigger too.
      if (triggered() == 0) CallDvxDrvAction(DVXDRV_ACTION_TRACE_TRIGGER, &trace_, kRecordBytes);
      break;
    case CONFIGURE_FAILED:  // the configuration is dead; nobody would take the result
    case RECORD_ABORTED:
    case RECORD_FAILURE:
      sendCancel();
      break;
    case PROCESS_DATA:
      // An older driver cannot stop and keep the data: its trace ends by itself.
      if (GetDvxDrvVersion(nullptr) > 0) CallDvxDrvAction(DVXDRV_ACTION_TRACE_STOP, &trace_, kRecordBytes);
      break;
    default:
      break;
  }
}

void DrivoxTracer::cleanupTraceHelper(bool release) {
  // The status is tested as well because the driver may still be running when no reference is
  // held. The cancel has to precede cleanupRecording, which ends the recording on this side.
  if (holdsSelfReference() || status() == DVXDRV_STATUS_RUNNING) sendCancel();
  cleanupRecording(release);
  setDriveFlags(kDriveRunning | kDriveConfigured, false);
}

void DrivoxTracer::shutdownChild(bool releaseReference) {
  // The driver is told before the base class shuts the recorder down.
  if (holdsSelfReference() || status() == DVXDRV_STATUS_RUNNING) sendCancel();
  CyclicRecorder::shutdownChild(releaseReference);
}

Status DrivoxTracer::collect(Record* /*record*/) { return takeTraceResult(); }

void DrivoxTracer::destroyRecord(Record* record) {
  // The record was created as a DriveRecording in applyConfig and is deleted as that type.
  delete static_cast<DriveRecording*>(record);
  setDriveFlags(kDriveRunning | kDriveConfigured, false);
}

// ---- Results ----------------------------------------------------------------------------------

Status DrivoxTracer::takeTraceResult() {
  const char* name = trace_.resultModule != nullptr && trace_.resultModule[0] != '\0' ? trace_.resultModule : "invalid";
  uint32_t module = 0;
  const bool found = moFindByName(name, &module) == 0 && module != 0;
  const uint32_t type = found ? moGetType(module) : 0;
  if (!found || type != DVXDRV_RESULT_MODULE_TYPE) {
    LogTraceEvent(OVTRACE_E_INTERNAL, "Data-Module '%s' doesn't exist or of wrong type (%u)", name,
                  static_cast<unsigned>(type));
    return OVTRACE_E_INTERNAL;
  }
  TraceConfig* config = acquireOwner();
  if (config == nullptr) return OVTRACE_E_CONFLICT;
  const bool attached = moAttach(module) == 0;
  // Drives that finished before their trigger was seen: the reference is taken now, so that the
  // blocks carry the controller's times rather than times counted from 1970.
  if (epochRef_ == 0) takeReferencePair();
  const auto* base = static_cast<const uint8_t*>(moGetModulePtr(module));
  uint32_t length = 0;
  const uint32_t offset = base != nullptr ? moOffset(module, MO_SECTION_DATA, 0, &length) : 0;
  const uint8_t* data = base != nullptr ? base + offset : nullptr;
  int32_t result = OVTRACE_E_NOT_AVAILABLE;
  DVXDRV_RESULT_HEADER header;
  if (data != nullptr && length > 100) {
    memcpy(&header, data, sizeof header);
    if (header.version == DVXDRV_RESULT_VERSION && memcmp(header.magic, DVXDRV_RESULT_MAGIC, 13) == 0 &&
        header.firstRecord > sizeof header && data[sizeof header] != '\0') {
      if (header.firstRecord > length) {
        result = _Corrupt("name table beyond the data");
      } else {
        const uint8_t* const end = data + length;
        const uint8_t* cursor = data + header.firstRecord;
        for (uint32_t at = sizeof header; at + DVXDRV_RESULT_NAME_SIZE <= header.firstRecord;
             at += DVXDRV_RESULT_NAME_SIZE) {
          const char* channelName = reinterpret_cast<const char*>(data + at);
          if (channelName[0] == '\0') break;
          if (memchr(channelName, '\0', DVXDRV_RESULT_NAME_SIZE) == nullptr) {
            result = _Corrupt("channel name without end");
            break;
          }
          result = takeTraceResult(findChannel(channelName), cursor, end, channelName);
          if (result < 0) break;
        }
      }
    }
  }
  if (attached) moDetach(module);
  config->release();
  return result;
}

Status DrivoxTracer::takeTraceResult(Channel* channel, const uint8_t*& cursor, const uint8_t* end,
                                     const char* channelName) {
  if (cursor > end || static_cast<size_t>(end - cursor) < sizeof(DVXDRV_RESULT_CHANNEL))
    return _Corrupt("channel record beyond the data");
  DVXDRV_RESULT_CHANNEL record;
  memcpy(&record, cursor, sizeof record);
  cursor += sizeof record;

  Trace::DataPointEntry entries[DVXDRV_RESULT_ENTRIES];
  uint32_t used = 0;
  uint32_t rowBytes = 0;
  uint32_t unnamed = 0;
  uint16_t firstUnnamed = 0;
  for (uint32_t k = 0; k < DVXDRV_RESULT_ENTRIES; ++k) {
    const DVXDRV_RESULT_ENTRY& e = record.entries[k];
    if (e.parId == 0) {
      if (used == 0) continue;
      break;
    }
    const DriveType t = DriveTypeOf(e.dataType);
    // Only the ParIDs the recording asked for (data points and triggers) have a name. A name made
    // for each other ParID a result brings would stay in the string pool, which keeps its texts
    // for the module's life: every hostile result would leave its names behind.
    const char* name = channel != nullptr ? channel->findParIdEntry(e.parId) : nullptr;
    if (name == nullptr && unnamed++ == 0) firstUnnamed = e.parId;
    entries[used++] = Trace::DataPointEntry{name, t.iec, t.size, 0};
    rowBytes += t.slot;
  }
  const uint32_t n = record.count;
  if (used == 0) return OVTRACE_S_OK;
  const ShownName shownName(channelName != nullptr ? channelName : (channel != nullptr ? channel->name : nullptr));
  const char* const shown = shownName.text;
  if (n == 0) {
    // No block, but the axis's recording has its figures: nothing recorded, nothing missed.
    if (TraceConfig* config = acquireOwner()) {
      const uint32_t step = _UsableSampleTime(record.sampleTime) ? StepUsec(record.sampleTime) : 0;
      config->addCompleteness(Trace::GapCounter(step).figures(shown));
      config->release();
    }
    return OVTRACE_S_OK;
  }
  // 0, negative, not a number, too short or too long: no sample time of a drive.
  if (!_UsableSampleTime(record.sampleTime)) {
    LogTraceEvent(OVTRACE_E_NOT_AVAILABLE, "Drive result data unusable: sample time out of range ('%s')", shown);
    return OVTRACE_E_NOT_AVAILABLE;
  }
  if (static_cast<size_t>(end - cursor) / rowBytes < n) return _Corrupt("rows beyond the data");
  if (unnamed != 0) {
    if (channel == nullptr) {
      LogTraceEvent(OVTRACE_E_NOT_AVAILABLE, "Drive result '%s': axis not recorded, %u column(s) unnamed", shown,
                    static_cast<unsigned>(unnamed));
    } else {
      LogTraceEvent(OVTRACE_E_NOT_AVAILABLE, "Drive result '%s': %u column(s) unnamed, ParID %u not asked for", shown,
                    static_cast<unsigned>(unnamed), static_cast<unsigned>(firstUnnamed));
    }
  }
  float startOffset = record.startOffset;
  if (!(startOffset >= -kMaxStartOffset && startOffset <= kMaxStartOffset)) {
    LogTraceEvent(OVTRACE_E_NOT_AVAILABLE, "Drive result '%s': unusable start offset dropped, trigger at 1st row",
                  shown);
    startOffset = 0.0f;
  }

  Trace::SampleBlockBuilder builder;
  if (builder.allocate(kBlockPlacement, entries, used, n) != OVTRACE_S_OK) return OVTRACE_E_NO_MEMORY;

  // The sample time rounded to 5 us; the first row's time from its stamp, through the reference
  // pair, as the value congruent to the stamp (mod 2^32) that lies nearest to where the offset
  // from the trigger places it.
  const int64_t step = StepUsec(record.sampleTime);
  int64_t k = 0;
  {
    // In float, as the drives compute it: the x87 unit would otherwise keep a wider quotient.
    volatile float ratio = startOffset / record.sampleTime;
    if (ratio > -2147483648.0f && ratio < 2147483648.0f) k = static_cast<int32_t>(ratio);
  }
  const int64_t x = k * step;
  const uint32_t d = record.firstStamp - siosRef_;
  const int64_t r = x + static_cast<int32_t>(d - static_cast<uint32_t>(x));
  const int64_t t0 = epochRef_ + r;
  // The drive's slots are those of the block: each row's values are copied unchanged, in one run.
  const uint32_t firstStamp = record.firstStamp;
  // Row i lies i steps after the first; the offset is summed row by row.
  cursor = builder.copyRows(n, cursor, rowBytes,
                            [firstStamp, t0, step, at = int64_t{0}](uint32_t, Trace::SampleRow& row) mutable {
                              row.siosTimeUsec = firstStamp + static_cast<uint32_t>(at);
                              row.epochTime = t0 + at;
                              at += step;
                            });
  TraceConfig* config = acquireOwner();
  if (config == nullptr) return OVTRACE_E_CONFLICT;
  Trace::SampleBlock* block = builder.finish(this, n, t0 - x);
  // The drive samples in its own cycle and its rows were placed one step apart above, so its
  // figures need no walk over them: whatever it missed it has not delivered at all.
  config->addCompleteness(Trace::MeasureEven(n, static_cast<uint32_t>(step), shown));
  config->addSampleBlock(block);
  config->release();
  return OVTRACE_S_OK;
}
