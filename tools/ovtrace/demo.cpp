#include "demo.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <iterator>
#include <ostream>
#include <sstream>
#include <utility>

#include "ovtrace/OvTrace.h"
#include "ovtrace/OvTraceCompleteness.h"
#include "rtapi/IecValues.h"
#include "rtapi/evdesc.h"
#include "sim/Config.h"
#include "sim/Controller.h"
#include "sim/DriveBus.h"
#include "sim/FileSystem.h"
#include "sim/Logbooks.h"
#include "sim/ObjectHost.h"
#include "sim/Variables.h"

#ifdef OVTRACE_TOOL_LIBARCHIVE
#include <archive.h>
#include <archive_entry.h>
#endif

namespace demo {
namespace {

// ---- The plant: a tank filled through a valve under level control, emptied by a pump ----------

enum TankMode : int32_t { FILLING = 0, HOLDING = 1, DRAINING = 2 };

struct TankStatus {  // matches the structure declared to the runtime below
  int16_t alarms;
  uint8_t highLevel;
};

struct Plant {
  float* level = nullptr;     // m
  float* valvePos = nullptr;  // % open
  double* inflow = nullptr;   // m3/s
  double* outflow = nullptr;  // m3/s
  float* setpoint = nullptr;  // m
  uint8_t* pumpOn = nullptr;
  uint8_t* start = nullptr;  // the operator's fill command
  uint32_t* cycles = nullptr;
  int32_t* mode = nullptr;
  TankStatus* status = nullptr;
  float integral = 0;

  void declare(sim::Variables& vars) {
    sim::TypeRef modeType = vars.declareEnum("TankMode", {"FILLING", "HOLDING", "DRAINING"});
    sim::TypeRef statusType =
        vars.declareStruct("TankStatus", {{"alarms", sim::Iec::INT}, {"highLevel", sim::Iec::BOOL}});
    level = vars.declareAs<float>("Tank:level", sim::Iec::REAL);
    valvePos = vars.declareAs<float>("Tank:valvePos", sim::Iec::REAL);
    inflow = vars.declareAs<double>("Tank:inflow", sim::Iec::LREAL);
    outflow = vars.declareAs<double>("Tank:outflow", sim::Iec::LREAL);
    setpoint = vars.declareAs<float>("gSetpoint", sim::Iec::REAL);
    pumpOn = vars.declareAs<uint8_t>("Tank:pumpOn", sim::Iec::BOOL);
    start = vars.declareAs<uint8_t>("gStartFill", sim::Iec::BOOL);
    cycles = vars.declareAs<uint32_t>("Tank:cycles", sim::Iec::UDINT);
    mode = vars.declareAs<int32_t>("Tank:mode", modeType);
    status = vars.declareAs<TankStatus>("Tank:status", statusType);
    *level = 0.2f;
    *setpoint = 1.5f;
  }

  // One cycle of 1 ms: PI level control of the inflow valve, a pump with hysteresis.
  void step(double dt) {
    ++*cycles;
    if (!*start) return;
    const float error = *setpoint - *level;
    integral = std::clamp(integral + error * static_cast<float>(dt), -5.0f, 5.0f);
    *valvePos = std::clamp(150.0f * error + 40.0f * integral, 0.0f, 100.0f);
    *inflow = 1.2 * *valvePos / 100.0;
    if (*level > 1.55f) *pumpOn = 1;
    if (*level < 1.45f) *pumpOn = 0;
    *outflow = 0.15 * std::sqrt(std::max(0.0f, *level)) + (*pumpOn ? 0.5 : 0.0);
    *level = std::max(0.0f, *level + static_cast<float>((*inflow - *outflow) * dt));
    *mode = std::fabs(error) < 0.05f ? HOLDING : (error > 0 ? FILLING : DRAINING);
    const bool high = *level > 1.55f;
    if (high && !status->highLevel) status->alarms = static_cast<int16_t>(status->alarms + 1);
    status->highLevel = high;
  }
};

// ---- The conveyor: a servo axis on the simulated drive bus ------------------------------------

// Carries the filled containers away as a shuttle conveyor: out 200 mm and back, resting between
// the moves. Its drive runs on its own; the PLC program only records it.
constexpr const char* kDrive = "Conveyor";
// ParIDs of the servo axis: actual speed (mm/s), motor current (A), actual position (mm).
constexpr const char* kDrivePoints[] = {"*DVX:Conveyor:111", "*DVX:Conveyor:120", "*DVX:Conveyor:101"};
constexpr float kDriveSampleTime = 0.002f;  // s; the drives sample in their own cycle

void declareConveyor(sim::DriveBus& bus) {
  sim::ServoProfile profile;
  profile.distance = 200.0;       // mm
  profile.speed = 400.0;          // mm/s
  profile.acceleration = 2000.0;  // mm/s^2
  profile.dwell = 0.3;            // s
  bus.addDrive(kDrive, {sim::DriveAxis::servoAxis(profile)});
}

const char* const kDriveDescriptions[] = {"actual speed, mm/s", "motor current, A", "actual position, mm"};

// Microseconds as milliseconds, "10 ms", "0.4 ms".
std::string milliseconds(uint32_t usec) {
  std::ostringstream s;
  s << static_cast<double>(usec) / 1000.0 << " ms";
  return s.str();
}

// ---- The recording program: what a PLC programmer writes with the function blocks ------------

template <class Inst>
using Block = void (*)(Inst*);

template <class Inst>
Block<Inst> bind(sim::Controller& ctl, const char* name) {
  return reinterpret_cast<Block<Inst>>(ctl.findSymbol(name));
}

void copyName(char* dst, size_t size, const std::string& src) {
  std::memset(dst, 0, size);
  std::memcpy(dst, src.data(), std::min(src.size(), size - 1));
}

struct Sample {
  double relative = 0;
  uint32_t seconds = 0;
  uint32_t nanoseconds = 0;
};

struct Recorder {
  enum Step { Create, Timing, Parameters, AddPoint, AddTrigger, Record, Read, Save, Release, Finished, Failed };

  Block<struct OvTraceConfigCreate> create = nullptr;
  Block<struct OvTraceConfigSetTiming> setTiming = nullptr;
  Block<struct OvTraceConfigOptionalParameter> optional = nullptr;
  Block<struct OvTraceConfigAddDataPoint> addPoint = nullptr;
  Block<struct OvTraceConfigAddStartTrigger> addTrigger = nullptr;
  Block<struct OvTraceRecorder> recorder = nullptr;
  Block<struct OvTraceDataReadRecords> read = nullptr;
  Block<struct OvTraceDataSaveCsv> save = nullptr;
  DINT (*completeness)(UDINT, UDINT, OvTraceCompletenessType*) = nullptr;

  struct OvTraceConfigCreate createFb {};
  struct OvTraceConfigSetTiming timingFb {};
  struct OvTraceConfigOptionalParameter optionalFb {};
  struct OvTraceConfigAddDataPoint pointFb {};
  struct OvTraceConfigAddStartTrigger triggerFb {};
  struct OvTraceRecorder recorderFb {};
  struct OvTraceDataReadRecords readFb {};
  struct OvTraceDataSaveCsv saveFb {};

  std::vector<std::string> points;
  size_t nextPoint = 0;
  // Optional parameters, set one after the other.
  std::vector<std::pair<OvTraceConfigParamEnum, float>> parameters;
  size_t nextParameter = 0;
  std::string fileName;
  char separator = ';';
  char decimalMark = '.';
  Step step = Create;
  std::string failure;
  Result* result = nullptr;
  uint8_t* startFill = nullptr;
  uint32_t waitingCycles = 0;
  bool sampleStarts = true;  // the next read request starts a sample
  static constexpr int kReadsPerCycle = 20;

  void fail(const char* what, int32_t status) {
    std::ostringstream s;
    s << what << " failed with status 0x" << std::hex << std::uppercase << static_cast<uint32_t>(status);
    failure = s.str();
    step = Failed;
  }

  // A request block: Execute high until Done or Error, then low for one call so that the next
  // request sees a rising edge again. Returns true once the request has finished.
  template <class Inst>
  bool request(Block<Inst> fb, Inst& inst, const char* what) {
    inst.Execute = 1;
    fb(&inst);
    if (!inst.Done && !inst.Error) return false;
    const bool ok = inst.Done;
    const int32_t status = inst.Status;
    inst.Execute = 0;
    fb(&inst);
    if (!ok) fail(what, status);
    return ok;
  }

  // The block a sample belongs to. A sample starts the next block when its first data point is
  // another than that of the block so far, or when its time does not come after the block's last.
  RecordedBlock& blockOf(const char* firstName, double relative) {
    auto& blocks = result->blocks;
    if (blocks.empty() || blocks.back().points.empty() || blocks.back().points.front().name != firstName ||
        relative <= blocks.back().lastRelative) {
      blocks.emplace_back();
      const std::string name = firstName;
      // "*DVX:<drive>_Axis<n>:<ParID>": the block is that axis's.
      blocks.back().drive = name.rfind("*DVX:", 0) == 0;
      blocks.back().what =
          blocks.back().drive ? "the drive axis " + name.substr(5, name.rfind(':') - 5) : "the variables";
    }
    return blocks.back();
  }

  void collect(RecordedBlock& block) {
    // One request delivers up to 10 records of one sample.
    for (const auto& rec : readFb.Records) {
      if (rec.Name[0] == 0) break;
      RecordedPoint* p = nullptr;
      for (auto& q : block.points)
        if (q.name == rec.Name) p = &q;
      if (!p) {
        block.points.push_back({rec.Name, rec.Type});
        p = &block.points.back();
      }
      // The value as the records object gives it, by the same rule of the type table.
      const double v =
          rec.Value != 0
              ? rtapi::IecValueAsLReal(rec.Type, reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(rec.Value)))
              : 0.0;
      if (p->rows == 0) {
        p->first = p->min = p->max = v;
      }
      p->last = v;
      p->min = std::min(p->min, v);
      p->max = std::max(p->max, v);
      ++p->rows;
    }
  }

  // One request of the read block: up to 10 records of one sample.
  void readRequest() {
    readFb.Ident = createFb.Ident;
    readFb.Execute = 1;
    read(&readFb);
    if (readFb.Error) {
      fail("OvTraceDataReadRecords", readFb.Status);
      return;
    }
    if (readFb.Done && readFb.Records[0].Name[0] == 0) {
      // Nothing recorded: no sample to count.
      readFb.Execute = 0;
      read(&readFb);
      step = Save;
    } else if (readFb.Done) {
      RecordedBlock& block =
          sampleStarts ? blockOf(readFb.Records[0].Name, readFb.RelativeTime) : result->blocks.back();
      sampleStarts = (readFb.Position & 0x3FF) == 0 || readFb.EndOfData;
      if (sampleStarts) {
        // This request finished a sample.
        if (block.samples == 0) block.firstRelative = readFb.RelativeTime;
        block.lastRelative = readFb.RelativeTime;
        ++block.samples;
        if (readFb.RelativeTime < 0) ++block.samplesBeforeTrigger;
        if (std::fabs(readFb.RelativeTime) < 1e-9 || result->triggerEpochUs == 0) {
          const int64_t epoch = int64_t(readFb.Seconds) * 1000000 + readFb.Nanoseconds / 1000;
          result->triggerEpochUs = epoch - std::llround(readFb.RelativeTime * 1e6);
        }
      }
      collect(block);
      const bool end = readFb.EndOfData;
      readFb.Execute = 0;
      read(&readFb);
      if (end) {
        readCompleteness();
        step = Save;
      }
    }
  }

  // The figures of every provider, as a PLC program reads them, one call per provider.
  void readCompleteness() {
    if (completeness == nullptr) return;
    OvTraceCompletenessType f{};
    for (UDINT i = 0; completeness(createFb.Ident, i, &f) == OVTRACE_S_OK && i < f.Providers; ++i)
      result->completeness.push_back(
          {f.Provider, f.ExpectedRows, f.RecordedRows, f.MissedCycles, f.LargestGapUsec, f.SampleTimeUsec});
  }

  void cycle() {
    // The create block holds the configuration for as long as its Execute stays high.
    if (step != Finished && step != Failed && step != Release) {
      createFb.Execute = 1;
      create(&createFb);
    }
    switch (step) {
      case Create:
        if (createFb.Error)
          fail("OvTraceConfigCreate", createFb.Status);
        else if (createFb.Done)
          step = Timing;
        break;
      case Timing:
        timingFb.Ident = createFb.Ident;
        timingFb.TotalRecordingTime = 3.0f;  // seconds
        timingFb.TriggerOffsetTime = -1.0f;  // keep one second from before the trigger
        if (request(setTiming, timingFb, "OvTraceConfigSetTiming")) step = Parameters;
        break;
      case Parameters:
        optionalFb.Ident = createFb.Ident;
        optionalFb.Parameter = parameters[nextParameter].first;
        optionalFb.Value = parameters[nextParameter].second;
        if (request(optional, optionalFb, "OvTraceConfigOptionalParameter") && ++nextParameter == parameters.size())
          step = AddPoint;
        break;
      case AddPoint:
        pointFb.Ident = createFb.Ident;
        copyName(pointFb.DataPoint, sizeof pointFb.DataPoint, points[nextPoint]);
        if (request(addPoint, pointFb, "OvTraceConfigAddDataPoint") && ++nextPoint == points.size()) step = AddTrigger;
        break;
      case AddTrigger:
        triggerFb.Ident = createFb.Ident;
        copyName(triggerFb.DataPoint, sizeof triggerFb.DataPoint, "Tank:level");
        triggerFb.Condition = GOES_ABOVE_WINDOW;  // the level rises past 1.0 m
        triggerFb.Threshold = 1.0f;
        triggerFb.Window = 0.0f;
        if (request(addTrigger, triggerFb, "OvTraceConfigAddStartTrigger")) step = Record;
        break;
      case Record:
        recorderFb.Ident = createFb.Ident;
        recorderFb.Execute = 1;
        recorder(&recorderFb);
        // The operator opens the fill a second after the recorder has armed, so the recording
        // shows the full second before the trigger.
        if (recorderFb.WaitTrigger && ++waitingCycles == 100) *startFill = 1;
        if (recorderFb.Error)
          fail("OvTraceRecorder", recorderFb.Status);
        else if (recorderFb.DataAvailable)
          step = Read;
        break;
      case Read:
        recorder(&recorderFb);  // keeps the recording (and its data) while we read
        // The block reads within the call, so one cycle can take several requests.
        for (int n = 0; n < kReadsPerCycle && step == Read; ++n) readRequest();
        break;
      case Save:
        recorder(&recorderFb);
        saveFb.Ident = createFb.Ident;
        copyName(saveFb.FileDevice, sizeof saveFb.FileDevice, "USER");
        copyName(saveFb.FileName, sizeof saveFb.FileName, fileName);
        copyName(saveFb.ColumnSeparator, sizeof saveFb.ColumnSeparator, std::string(1, separator));
        copyName(saveFb.DecimalMark, sizeof saveFb.DecimalMark, std::string(1, decimalMark));
        if (request(save, saveFb, "OvTraceDataSaveCsv")) step = Release;
        break;
      case Release:
        // Execute low gives the configuration back: recorder first, then the create block.
        recorderFb.Execute = 0;
        recorder(&recorderFb);
        createFb.Execute = 0;
        create(&createFb);
        step = Finished;
        break;
      case Finished:
      case Failed:
        break;
    }
  }
};

namespace fs = std::filesystem;

// ---- The front end: the same kind of recording through the object host ----------------------

// The front end's file device: the trace object's export writes to the device this element names.
constexpr const char* kFrontEndSettings =
    "<?xml version=\"1.0\"?>\n"
    "<element name=\"pavoOrvane\" instance=\"Settings\" type=\"ovzcfg\" owner=\"pavoOrvane\" version=\"1.0\">\n"
    "  <property path=\"FileDeviceName\" type=\"STRING\">USER</property>\n"
    "</element>\n";

constexpr const char* kCategory = "pavo/Orvane/Trace";
constexpr int32_t kPending = static_cast<int32_t>(0x9000FFFFu);

std::string hexWord(int32_t status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(status));
  return text;
}

// A client of the object host: every container it makes or gets back is freed before it returns.
struct FrontEnd {
  sim::ObjectHost& host;
  ovix_instance_base_t* trace = nullptr;
  ovix_instance_base_t* records = nullptr;
  std::ostream& log;
  std::string failure;

  bool check(const std::string& what, int32_t status, bool pendingIsOk = false) {
    log << "  " << what << " -> " << hexWord(status) << "\n";
    if (status >= 0 || (pendingIsOk && status == kPending)) return true;
    if (failure.empty()) failure = what + " failed with status " + hexWord(status);
    return false;
  }

  bool set(const char* property, ovix_var_container_t value, const std::string& shown) {
    const int32_t status = sim::ObjectHost::setVal(trace, property, value);
    host.free(value);
    return check(std::string(property) + " := " + shown, status);
  }

  int32_t invoke(ovix_instance_base_t* object, const char* method, std::vector<ovix_var_container_t> in,
                 std::vector<ovix_var_container_t>& out, size_t outCount) {
    const int32_t status = sim::ObjectHost::invoke(object, method, in, out, outCount);
    host.free(in);
    return status;
  }

  int32_t call(const char* method, std::vector<ovix_var_container_t> in = {}) {
    std::vector<ovix_var_container_t> out;
    const int32_t status = invoke(trace, method, std::move(in), out, 0);
    host.free(out);
    return status;
  }

  std::string text(ovix_instance_base_t* object, const std::string& property) {
    ovix_var_container_t v = sim::ObjectHost::empty();
    std::string result;
    if (sim::ObjectHost::getVal(object, property.c_str(), v) == 0) result = sim::ObjectHost::readString(v).value_or("");
    host.free(v);
    return result;
  }

  int64_t integer(ovix_instance_base_t* object, const char* property) {
    ovix_var_container_t v = sim::ObjectHost::empty();
    int64_t result = 0;
    if (sim::ObjectHost::getVal(object, property, v) == 0) result = sim::ObjectHost::readInteger(v).value_or(0);
    host.free(v);
    return result;
  }

  std::vector<std::string> texts(const char* property) {
    ovix_var_container_t v = sim::ObjectHost::empty();
    std::vector<std::string> result;
    if (sim::ObjectHost::getVal(trace, property, v) == 0)
      result = sim::ObjectHost::readStringArray(v).value_or(std::vector<std::string>{});
    host.free(v);
    return result;
  }
};

// The names of the entries of a .tar.gz; "" in error or why they cannot be read.
std::vector<std::string> archiveEntries(const fs::path& file, std::string& error) {
  std::vector<std::string> names;
#ifdef OVTRACE_TOOL_LIBARCHIVE
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, file.c_str(), 16384) != ARCHIVE_OK) {
    error = archive_error_string(a) ? archive_error_string(a) : "not a gzip-compressed tar file";
  } else {
    struct archive_entry* entry = nullptr;
    int r = ARCHIVE_OK;
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
      names.push_back(archive_entry_pathname(entry));
      archive_read_data_skip(a);
    }
    if (r != ARCHIVE_EOF) error = archive_error_string(a) ? archive_error_string(a) : "damaged archive";
  }
  archive_read_free(a);
#else
  // Without libarchive, tar lists it.
  std::string quoted = "'";
  for (const char c : file.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  FILE* pipe = ::popen(("tar -tzf " + quoted + " 2>/dev/null").c_str(), "r");
  if (!pipe) {
    error = std::strerror(errno);
    return names;
  }
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string name = line;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    names.push_back(name);
  }
  if (::pclose(pipe) != 0) error = "tar cannot list it";
#endif
  return names;
}

// The front end's session on the live controller: timing, data points and a trigger set through
// the trace object, Activate, the operator's setpoint change that fires the trigger, values read
// back through the records object, SaveData and its outcome. What it does goes to log.
void runFrontEnd(sim::Controller& ctl, Plant& plant, const fs::path& userFolder, FrontEndResult& result,
                 std::ostream& log, std::string& failure) {
  FrontEnd fe{ctl.objectHost(),
              ctl.objectHost().find(kCategory, "NewTraceConfig"),
              ctl.objectHost().find(kCategory, "NewTraceRecord"),
              log,
              {}};
  if (!fe.trace || !fe.records) {
    failure = "the module did not publish the objects \"NewTraceConfig\" and \"NewTraceRecord\"";
    return;
  }
  sim::ObjectHost& host = ctl.objectHost();
  // Data points and triggers stored by an earlier session are taken out: this recording has its own.
  for (int n = 32; n >= 1; --n) {
    const std::string stored = fe.text(fe.trace, "DataPoint" + std::to_string(n));
    if (!stored.empty()) fe.call("RemoveDataPoint", {host.makeString(stored)});
  }
  for (int n = 0; n < 2 && !fe.text(fe.trace, "StartTrigger1_DataPoint").empty(); ++n) fe.call("RemoveStartTrigger1");

  bool ok = fe.set("Timing_TotalRecordingTime", host.makeReal(2.0f), "2") &&
            fe.set("Timing_TriggerOffsetTime", host.makeReal(-0.5f), "-0.5") &&
            fe.set("Timing_PlcTaskClass", host.makeInteger(OVIX_TYPE_INT, 1), "1") &&
            fe.set("Timing_PlcSampleTime", host.makeReal(0.01f), "0.01") &&
            fe.set("Timing_DrivoxSampleTime", host.makeReal(kDriveSampleTime), "0.002");
  const char* points[] = {"Tank:level", "Tank:valvePos", "Tank:pumpOn", kDrivePoints[0]};
  for (const char* point : points)
    ok = ok &&
         fe.check(std::string("AddDataPoint(\"") + point + "\")", fe.call("AddDataPoint", {host.makeString(point)}));
  ok = ok && fe.check("SetStartTrigger(GOES_ABOVE_WINDOW, \"Tank:level\", 1.6, 0)",
                      fe.call("SetStartTrigger", {host.makeDint(GOES_ABOVE_WINDOW), host.makeString("Tank:level"),
                                                  host.makeReal(1.6f), host.makeReal(0.0f)}));
  ok = ok && fe.check("Activate", fe.call("Activate"));
  if (!ok) {
    failure = fe.failure;
    return;
  }
  const uint64_t armedAt = ctl.now();
  if (!ctl.runUntil([&] { return fe.integer(fe.trace, "TraceStatus") == WAIT_START_TRIGGER; }, 5'000'000)) {
    failure = "the trace object's recording did not arm within 5 s (TraceStatus " +
              std::to_string(fe.integer(fe.trace, "TraceStatus")) + ")";
    return;
  }
  // Half a second later the operator raises the setpoint; the level rises past 1.6 m.
  ctl.advance(500'000);
  *plant.setpoint = 1.8f;
  log << "  (the operator raises the setpoint to 1.8 m)\n";
  if (!ctl.runUntil([&] { return fe.integer(fe.trace, "TraceStatus") == DATA_AVAILABLE; }, 30'000'000)) {
    failure = "the trace object's recording delivered no data within 30 s (TraceStatus " +
              std::to_string(fe.integer(fe.trace, "TraceStatus")) + ")";
    return;
  }
  log << "  TraceStatus = 23 (DATA_AVAILABLE), " << std::fixed << std::setprecision(2)
      << static_cast<double>(ctl.now() - armedAt) / 1e6 << " s after Activate\n";

  for (int n = 1; n <= 32; ++n) {
    const std::string name = fe.text(fe.records, "RecordedDataPointName" + std::to_string(n));
    if (name.empty()) break;
    result.recordedNames.push_back(name);
  }
  std::vector<ovix_var_container_t> out;
  const int32_t read = fe.invoke(
      fe.records, "GetRecordedDataArray",
      {host.makeString("Tank:level"), host.makeInteger(OVIX_TYPE_UINT, 5), host.makeInteger(OVIX_TYPE_LINT, 0)}, out,
      2);
  if (read == 0 && out.size() == 2) {
    const auto values = sim::ObjectHost::readLRealArray(out[0]).value_or(std::vector<double>{});
    const auto* times = static_cast<const uint64_t*>(out[1].value.elements);
    for (size_t k = 0; k < values.size() && times && k < out[1].count; ++k)
      result.levelSamples.emplace_back(times[k], values[k]);
  }
  host.free(out);
  if (!fe.check("GetRecordedDataArray(\"Tank:level\", 5, 0)", read)) {
    failure = fe.failure;
    return;
  }
  log << "  NewTraceRecord holds:";
  for (const auto& name : result.recordedNames) log << " " << name;
  log << "\n  the first samples of Tank:level (time stamp in microseconds since 1970, value in m):\n";
  for (const auto& [time, value] : result.levelSamples)
    log << "    " << time << "  " << std::setprecision(4) << value << "\n";

  const size_t entriesBefore = ctl.logbooks().entries("$diag").size();
  result.saveStatus = fe.call("SaveData", {host.makeString(";"), host.makeString(".")});
  if (!fe.check("SaveData(\";\", \".\")", result.saveStatus, true)) {
    failure = fe.failure;
    return;
  }
  // The export runs in a task of the module; its outcome is an entry "SaveData: ...".
  const auto outcome = [&] {
    const auto entries = ctl.logbooks().entries("$diag");
    for (size_t k = entriesBefore; k < entries.size(); ++k)
      if (entries[k].text().rfind("SaveData: ", 0) == 0) return entries[k].text();
    return std::string();
  };
  ctl.runUntil([&] { return !outcome().empty(); }, 30'000'000);
  result.outcome = outcome();
  if (result.outcome.empty()) {
    failure = "SaveData's export reported no outcome within 30 s";
    return;
  }
  log << "  the export's outcome: \"" << result.outcome << "\"\n";

  const std::string name = fe.text(fe.trace, "RecordedDataName");
  result.archive = (userFolder / (name + ".tar.gz")).string();
  result.legacyFile = (userFolder / (name + "_qz.csv")).string();
  if (fs::exists(result.archive)) {
    std::string error;
    result.archiveEntries = archiveEntries(result.archive, error);
    if (!error.empty()) failure = "cannot list the archive " + result.archive + ": " + error;
  }
  const auto severity = fe.texts("strArraySeverity");
  const auto ids = fe.texts("strArrayEventID");
  result.eventDescriptions = fe.texts("strArrayDescription");
  const auto times = fe.texts("strArrayTime");
  log << "\nFiles of the export on the file device \"USER\" (the device that \"pavoOrvane/Settings\" names):\n";
  if (fs::exists(result.archive)) {
    log << "  " << result.archive << "  (" << fs::file_size(result.archive) << " bytes), holding:\n";
    for (const auto& entry : result.archiveEntries) log << "    " << entry << "\n";
  } else {
    log << "  no archive " << result.archive << "\n";
  }
  if (fs::exists(result.legacyFile))
    log << "  " << result.legacyFile << "  (" << fs::file_size(result.legacyFile) << " bytes, the chart-data file)\n";
  else
    log << "  no chart-data file " << result.legacyFile << "\n";

  log << "\nEvent list of \"NewTraceConfig\" (strArraySeverity, strArrayEventID, strArrayTime, "
         "strArrayDescription; newest first):\n";
  for (size_t k = 0; k < result.eventDescriptions.size(); ++k) {
    if (result.eventDescriptions[k].empty() && (k >= ids.size() || ids[k].empty())) continue;
    log << "  " << std::left << std::setw(12) << (k < severity.size() ? severity[k] : "") << std::setw(12)
        << (k < ids.size() ? ids[k] : "") << std::setw(28) << (k < times.size() ? times[k] : "") << std::right
        << result.eventDescriptions[k] << "\n";
  }
  if (failure.empty() && result.outcome != "SaveData: succeeded.")
    failure = "SaveData's export failed: \"" + result.outcome + "\"";
  if (failure.empty() && result.archiveEntries.empty()) failure = "SaveData wrote no archive " + result.archive;
}

std::string calendar(int64_t epochUs) {
  const time_t secs = static_cast<time_t>(epochUs / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::ostringstream s;
  s << std::put_time(&tm, "%Y-%m-%d %H:%M:%S") << '.' << std::setw(6) << std::setfill('0') << (epochUs % 1000000)
    << " UTC";
  return s.str();
}

const char* typeName(uint32_t code) {
  switch (code) {
    case 1:
      return "BOOL";
    case 2:
      return "SINT";
    case 3:
      return "INT";
    case 4:
      return "DINT";
    case 5:
      return "USINT";
    case 6:
      return "UINT";
    case 7:
      return "UDINT";
    case 8:
      return "REAL";
    case 14:
      return "LREAL";
    default:
      return "other";
  }
}

// Why a folder cannot take the CSV files (made if missing), or "" when it can.
std::string unusableFolder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return ec.message();
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return {};
}

// The data folder is checked before the controller boots, so that a bad one is reported with its
// path and reason rather than as an exception from the file device.
std::string checkDataFolder(const fs::path& data) {
  const fs::path user = data / "USER";
  const std::string userReason = unusableFolder(user);
  if (userReason.empty()) return {};
  // When USER could not be made, name the folder the user gave if that is at fault.
  std::error_code ec;
  const std::string dataReason = fs::exists(fs::symlink_status(user, ec)) ? "" : unusableFolder(data);
  if (!dataReason.empty()) return "cannot use data folder '" + data.string() + "': " + dataReason;
  return "cannot use data folder '" + user.string() + "': " + userReason;
}

// what: "module" or "drive driver".
std::string checkLoadable(const char* what, const std::string& path) {
  std::error_code ec;
  const std::string cannot = std::string("cannot load ") + what + " '" + path + "': ";
  if (::access(path.c_str(), R_OK) != 0) return cannot + std::strerror(errno);
  if (fs::is_directory(path, ec)) return cannot + std::strerror(EISDIR);
  return {};
}

std::string separatorName(char c) {
  if (c == '\t') return "tab";
  if (c == ' ') return "space";
  return std::string("\"") + c + "\"";
}

// A Python string literal for s.
std::string python(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\t')
      out += "\\t";
    else if (c == '\\' || c == '\'')
      out += std::string("\\") + c;
    else
      out += c;
  }
  return out + "'";
}

constexpr uint32_t kTextFormat = 1;
constexpr int32_t kObjectsPublished = static_cast<int32_t>(0x41600007u);

// The coded items of data filled into the text that fetch gives for eventId, as the module's
// event list does it; "" when fetch has no text for it.
std::string describe(evdesc_fetch_text_fn fetch, int32_t eventId, const std::vector<uint8_t>& data) {
  evdesc_provider_h provider = nullptr;
  if (evdescInitializeProvider(fetch, &provider) != 0 || provider == nullptr) return {};
  char text[512];
  const int32_t length = evdescGetFromEventId(provider, eventId, data.data(), static_cast<uint32_t>(data.size()),
                                              EVDESC_FORMAT_CODED, text, sizeof text);
  evdescDeInitializeProvider(provider);
  return length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}

// The module's version in the items of its entry "objects published": major, minor, patch, build.
RtkStatus versionPattern(const char*, char* buffer, uint32_t size, uint32_t* length) {
  const int n = std::snprintf(buffer, size, "{1}.{2}.{3}, build {4}");
  if (length) *length = n < 0 ? 0 : std::min(static_cast<uint32_t>(n), size - 1);
  return 0;
}

}  // namespace

std::string entryText(int32_t eventId, uint32_t dataFormat, const std::vector<uint8_t>& data) {
  if (dataFormat == kTextFormat) {
    const auto end = std::find(data.begin(), data.end(), uint8_t{0});
    return std::string(data.begin(), end);
  }
  if (dataFormat == EVDESC_FORMAT_CODED) {
    std::string text = describe(&textSysFetchText, eventId, data);
    if (!text.empty()) return text;
  }
  std::string bytes;
  char hex[4];
  for (const uint8_t b : data) {
    std::snprintf(hex, sizeof hex, " %02X", b);
    bytes += hex;
  }
  return "(no text for this event id; data format " + std::to_string(dataFormat) + ", " + std::to_string(data.size()) +
         " bytes" + (bytes.empty() ? "" : ":" + bytes) + ")";
}

std::string moduleVersion(const std::string& modulePath, std::string& error) {
  if (!(error = checkLoadable("module", modulePath)).empty()) return {};
  // A controller of its own with the defaults: its configuration system lives in a temporary
  // folder that goes with it, so nothing is written elsewhere.
  sim::Controller ctl;
  if (!ctl.load(fs::absolute(modulePath).string())) {
    error = "cannot load module '" + modulePath + "': " + ctl.loadError();
    return {};
  }
  // The module publishes its objects, and says so, in its background task.
  std::string version;
  ctl.runUntil(
      [&] {
        for (const sim::LogEntry& e : ctl.logbooks().entries("$diag"))
          if (e.eventId == kObjectsPublished && e.dataFormat == EVDESC_FORMAT_CODED)
            version = describe(&versionPattern, e.eventId, e.data);
        return !version.empty();
      },
      1'000'000);
  ctl.unload();
  if (version.empty()) error = "module '" + modulePath + "' did not report its version";
  return version;
}

std::vector<Symbol> variables() {
  return {{"Tank:level", "REAL", "tank level, m"},
          {"Tank:valvePos", "REAL", "inflow valve, % open"},
          {"Tank:inflow", "LREAL", "inflow, m3/s"},
          {"Tank:outflow", "LREAL", "outflow, m3/s"},
          {"gSetpoint", "REAL", "level setpoint, m"},
          {"Tank:pumpOn", "BOOL", "drain pump on"},
          {"gStartFill", "BOOL", "the operator's fill command"},
          {"Tank:cycles", "UDINT", "plant cycles"},
          {"Tank:mode", "TankMode", "FILLING, HOLDING or DRAINING"},
          {"Tank:status.alarms", "INT", "high-level alarms"}};
}

std::vector<Symbol> driveParameters() {
  std::vector<Symbol> out;
  for (size_t k = 0; k < std::size(kDrivePoints); ++k) out.push_back({kDrivePoints[k], "", kDriveDescriptions[k]});
  return out;
}

void printCompleteness(std::ostream& out, const std::vector<ProviderCompleteness>& figures, const std::string& what) {
  if (figures.empty()) return;
  out << "\nCompleteness" << what << ":\n"
      << "(expected: one row per sample time from the first row to the last; missed: sample times\n"
      << "without a row)\n";
  size_t width = 10;
  for (const auto& f : figures) width = std::max(width, f.provider.size() + 2);
  out << "  " << std::left << std::setw(static_cast<int>(width)) << "provider" << std::right << std::setw(13)
      << "sample time" << std::setw(10) << "expected" << std::setw(10) << "recorded" << std::setw(8) << "missed"
      << std::setw(13) << "largest gap"
      << "\n";
  uint32_t missed = 0;
  for (const auto& f : figures) {
    out << "  " << std::left << std::setw(static_cast<int>(width)) << f.provider << std::right << std::setw(13)
        << milliseconds(f.sampleTimeUsec) << std::setw(10) << f.expectedRows << std::setw(10) << f.recordedRows
        << std::setw(8) << f.missedCycles << std::setw(13) << milliseconds(f.largestGapUsec) << "\n";
    missed += f.missedCycles;
  }
  out << (missed == 0 ? "  (every sample time has its row)\n"
                      : "  (sample times without a row: the logbook names the provider and its largest gap)\n");
}

std::vector<ProviderCompleteness> readCompleteness(sim::Controller& ctl, uint32_t ident) {
  std::vector<ProviderCompleteness> figures;
  using Read = DINT (*)(UDINT, UDINT, OvTraceCompletenessType*);
  const auto read = reinterpret_cast<Read>(ctl.findSymbol("OvTraceDataCompleteness"));
  if (read == nullptr) return figures;
  OvTraceCompletenessType f{};
  for (UDINT i = 0; read(ident, i, &f) == OVTRACE_S_OK && i < f.Providers; ++i)
    figures.push_back({f.Provider, f.ExpectedRows, f.RecordedRows, f.MissedCycles, f.LargestGapUsec, f.SampleTimeUsec});
  return figures;
}

Result run(const Options& options, std::ostream& out) {
  Result result;
  const fs::path userFolder = fs::absolute(fs::path(options.dataFolder) / "USER");
  if (!(result.failure = checkLoadable("module", options.modulePath)).empty()) return result;
  if (!(result.failure = checkLoadable("drive driver", options.driveDriverPath)).empty()) return result;
  if (!(result.failure = checkDataFolder(options.dataFolder)).empty()) return result;

  sim::Options simOptions;
  simOptions.clock = options.realTimeClock && !options.record ? sim::ClockMode::Real : sim::ClockMode::Stepped;
  simOptions.cycleUsec[0] = 1000;   // task class 1: the plant, sampled every cycle
  simOptions.cycleUsec[1] = 10000;  // task class 2: the recording program
  // The configuration system's elements stay in the data folder, where they can be read and
  // edited between runs.
  simOptions.configFolder = fs::absolute(fs::path(options.dataFolder) / "config").string();
  sim::Controller ctl(simOptions);
  ctl.files().addDevice("USER", userFolder);

  // The front end's settings name the file device of its exports.
  if (!ctl.config().putElementText(kFrontEndSettings)) {
    result.failure =
        "cannot store the front end's settings in " + simOptions.configFolder + ": " + ctl.config().lastError();
    return result;
  }

  Plant plant;
  plant.declare(ctl.variables());

  // The drive driver goes first: the trace object applies its stored settings as the module
  // starts, and a stored drive data point is refused while no driver answers for it.
  out << "Booting the simulated controller and loading the drive driver; drive \"" << kDrive
      << "\" has one servo axis, a conveyor that shuttles 200 mm out and back\n";
  // Absolute, so that dlopen does not search the library path for a name without a folder.
  if (!ctl.loadDriveDriver(fs::absolute(options.driveDriverPath).string())) {
    result.failure = "cannot load drive driver '" + options.driveDriverPath + "': " + ctl.driveDriverError();
    return result;
  }
  declareConveyor(ctl.driveBus());
  out << "Loading the trace recorder module\n";
  if (!ctl.load(fs::absolute(options.modulePath).string())) {
    result.failure = "cannot load module '" + options.modulePath + "': " + ctl.loadError();
    return result;
  }

  if (!options.record) {
    // The plant alone; the operator commands the fill a second after boot.
    uint32_t cycles = 0;
    const uint32_t program = ctl.addProgram(1, [&plant, &cycles] {
      if (++cycles == 1000) *plant.start = 1;
      plant.step(0.001);
    });
    ctl.settle();
    const std::string callerFailure = options.whileLoaded ? options.whileLoaded(ctl) : std::string();
    // On the real-time clock the task class runs on by itself: the plant's program goes before
    // what it uses does (a deletion waits for the cycle that runs it).
    ctl.removeProgram(program);
    for (int k = 0; k < 5000 && ctl.programExists(program); ++k) ctl.advance(1000);
    ctl.unload();
    result.failure = callerFailure;
    result.ok = callerFailure.empty();
    return result;
  }

  Recorder rec;
  rec.result = &result;
  rec.fileName = options.fileName;
  rec.separator = options.separator;
  rec.decimalMark = options.decimalMark;
  rec.startFill = plant.start;
  rec.points = {"Tank:level",  "Tank:valvePos", "Tank:inflow", "Tank:outflow",      "gSetpoint",
                "Tank:pumpOn", "Tank:cycles",   "Tank:mode",   "Tank:status.alarms"};
  const size_t variables = rec.points.size();
  // The drive's parameters join the same configuration, so that the one trigger starts both.
  rec.points.insert(rec.points.end(), std::begin(kDrivePoints), std::end(kDrivePoints));
  rec.parameters = {{ovTRACE_PLC_SAMPLE_TIME, 0.01f},  // a variable sample every 10 ms
                    {ovTRACE_DRIVOX_SAMPLE_TIME, kDriveSampleTime}};
  rec.create = bind<struct OvTraceConfigCreate>(ctl, "OvTraceConfigCreate");
  rec.setTiming = bind<struct OvTraceConfigSetTiming>(ctl, "OvTraceConfigSetTiming");
  rec.optional = bind<struct OvTraceConfigOptionalParameter>(ctl, "OvTraceConfigOptionalParameter");
  rec.addPoint = bind<struct OvTraceConfigAddDataPoint>(ctl, "OvTraceConfigAddDataPoint");
  rec.addTrigger = bind<struct OvTraceConfigAddStartTrigger>(ctl, "OvTraceConfigAddStartTrigger");
  rec.recorder = bind<struct OvTraceRecorder>(ctl, "OvTraceRecorder");
  rec.read = bind<struct OvTraceDataReadRecords>(ctl, "OvTraceDataReadRecords");
  rec.save = bind<struct OvTraceDataSaveCsv>(ctl, "OvTraceDataSaveCsv");
  // A module without it records all the same; its recording just shows no figures.
  rec.completeness = reinterpret_cast<decltype(rec.completeness)>(ctl.findSymbol("OvTraceDataCompleteness"));
  if (!rec.create || !rec.setTiming || !rec.optional || !rec.addPoint || !rec.addTrigger || !rec.recorder ||
      !rec.read || !rec.save) {
    result.failure = "cannot load module '" + options.modulePath + "': it does not export all function blocks";
    return result;
  }

  ctl.addProgram(1, [&plant] { plant.step(0.001); });
  ctl.addProgram(2, [&rec] { rec.cycle(); });

  out << "Task class 1 (1 ms) runs the tank plant and the drive cycle; task class 2 (10 ms) runs the"
         " recording program\n"
      << "Recording " << rec.points.size() << " data points in one configuration: " << variables
      << " variables at 10 ms and " << std::size(kDrivePoints) << " drive parameters at "
      << std::lround(kDriveSampleTime * 1000) << " ms,\n3 s, trigger when Tank:level rises above 1.0 m"
      << " (it starts the drive too), 1 s kept from before the trigger\n";
  const bool done =
      ctl.runUntil([&rec] { return rec.step == Recorder::Finished || rec.step == Recorder::Failed; }, 120'000'000);
  result.controllerSeconds = static_cast<double>(ctl.now()) / 1e6;
  if (!done) rec.failure = "the scenario did not finish within 120 s of controller time";
  std::string callerFailure;
  if (rec.step == Recorder::Finished && options.whileLoaded) callerFailure = options.whileLoaded(ctl);
  // The logbook as the function blocks left it; the front end's part adds its own entries.
  const auto entries = ctl.logbooks().entries("$diag");
  std::ostringstream frontEndLog;
  std::string frontEndFailure;
  if (rec.step == Recorder::Finished && options.frontEnd && callerFailure.empty())
    runFrontEnd(ctl, plant, userFolder, result.frontEnd, frontEndLog, frontEndFailure);
  ctl.unload();

  if (rec.step != Recorder::Finished) {
    result.failure = "the demo failed: " + rec.failure;
    return result;
  }
  if (!callerFailure.empty()) {
    result.failure = callerFailure;
    return result;
  }

  out << "\nTrigger time: " << calendar(result.triggerEpochUs) << "\n";
  // One column wide enough for the longest name of either block.
  size_t nameWidth = 22;
  for (const auto& b : result.blocks)
    for (const auto& p : b.points) nameWidth = std::max(nameWidth, p.name.size() + 1);
  for (const auto& b : result.blocks) {
    out << "\nRecorded " << b.samples << " samples of " << b.what << ", " << b.samplesBeforeTrigger
        << " before the trigger, from " << std::fixed << std::setprecision(3) << b.firstRelative << " s to "
        << b.lastRelative << " s around it\n";
    if (!b.drive) {
      out << "(the ring holds the configured span plus a row at each end)\n";
    } else if (b.samples > 1) {
      const double period = (b.lastRelative - b.firstRelative) / (b.samples - 1);
      out << "(the drive samples every " << std::setprecision(0) << period * 1000
          << " ms in its own cycle, the configured span exactly)\n";
    }
    out << "\n  " << std::left << std::setw(static_cast<int>(nameWidth)) << "data point" << std::setw(6) << "type"
        << std::right << std::setw(6) << "rows";
    for (const char* column : {"first", "min", "max"}) out << std::setw(13) << column;
    out << "\n";
    for (const auto& p : b.points) {
      const bool real = p.iecType == 8 || p.iecType == 14;
      out << "  " << std::left << std::setw(static_cast<int>(nameWidth)) << p.name << std::setw(6)
          << typeName(p.iecType) << std::right << std::setw(6) << p.rows << std::setprecision(real ? 4 : 0)
          << std::setw(13) << p.first << std::setw(13) << p.min << std::setw(13) << p.max << "\n";
    }
  }

  printCompleteness(out, result.completeness);

  out << "\nFiles written to the file device \"USER\" (" << userFolder.string() << "):\n";
  // The Save-CSV block writes one data file per block, in the order the blocks are read.
  std::vector<std::string> names{options.fileName + ".csv"};
  for (size_t n = 1; n <= result.blocks.size(); ++n) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%03zu.csv", n);
    names.push_back(options.fileName + suffix);
  }
  for (size_t k = 0; k < names.size(); ++k) {
    const fs::path p = userFolder / names[k];
    if (!fs::exists(p)) break;
    result.files.push_back(p.string());
    out << "  " << p.string() << "  (" << (k == 0 ? "index" : "samples of " + result.blocks[k - 1].what) << ", "
        << fs::file_size(p) << " bytes)\n";
  }
  out << "Columns: EpochTimestamp (seconds since 1970, UTC), SiosTimeUsec (the controller's\n"
         "microsecond counter), RelativeTime (seconds from the trigger), then one per data point;\n"
         "separator "
      << separatorName(options.separator) << ", decimal mark \"" << options.decimalMark
      << "\", lines end with CR LF.\n";

  if (options.printLogbook) {
    if (entries.empty())
      out << "\nLogbook \"$diag\": no entries (the library reports failures and adjusted settings"
             " there)\n";
    else
      out << "\nLogbook \"$diag\": " << entries.size() << (entries.size() == 1 ? " entry\n" : " entries\n");
    for (const auto& e : entries) {
      out << "  0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0')
          << static_cast<uint32_t>(e.eventId) << std::dec << std::setfill(' ') << "  " << e.objectName << "  "
          << entryText(e.eventId, e.dataFormat, e.data) << "\n";
    }
  }
  out << "\nSimulated controller time: " << std::setprecision(2) << result.controllerSeconds
      << " s (the clock is stepped, so the run itself is much shorter)\n";

  bool drive = false;
  result.ok = !result.blocks.empty();
  for (const auto& b : result.blocks) {
    result.ok = result.ok && b.samples > 0;
    drive = drive || b.drive;
  }
  if (!result.ok || result.files.size() != result.blocks.size() + 1) {
    result.failure = "the demo failed: no samples were recorded or not every data file was written";
    result.ok = false;
    return result;
  }
  if (!drive) {
    result.failure = "the demo failed: the drive axis recorded no samples";
    result.ok = false;
    return result;
  }
  out << "\nOpening the files:\n"
      << "  " << names[0] << " is the index: one line per data file, that file's name followed by"
      << " its header.\n";
  for (size_t k = 1; k < result.files.size(); ++k) {
    // The path as the user gave it, so that the example works from the same working directory.
    const std::string dataFile =
        (fs::path(options.dataFolder) / "USER" / fs::path(result.files[k]).filename()).string();
    out << (k == 1 ? "  In Python: " : "         and ") << "pandas.read_csv(" << python(dataFile)
        << ", sep=" << python(std::string(1, options.separator))
        << ", decimal=" << python(std::string(1, options.decimalMark)) << ")\n";
  }
  out << "  SiosTimeUsec is the exact time column: whole microseconds of the controller's counter,\n"
      << "  where the columns in seconds are read as floating-point numbers.\n";
  if (!options.frontEnd) return result;

  out << "\nThe front end's way: a second recording through the object host alone, with the trace\n"
         "object \"NewTraceConfig\" (2 s, 0.5 s before the trigger, when Tank:level rises above 1.6 m),\n"
         "read back through \"NewTraceRecord\" and exported with SaveData:\n"
      << frontEndLog.str();
  if (!frontEndFailure.empty()) {
    result.failure = "the demo failed: " + frontEndFailure;
    result.ok = false;
  }
  return result;
}

}  // namespace demo
