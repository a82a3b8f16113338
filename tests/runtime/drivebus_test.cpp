// The simulated drive bus: the driver module loaded next to the library and found only by
// symbol lookup, its actions, drive traces from action 30 to the result module (decoded here
// byte by byte), triggers, stop and cancel, drive errors and the faults of the control API.
//
// On the stepped clock task class 1 runs every 1000 us from t = 1000 us, and the drive cycle is
// that cycle (a simulated target): drive tick k runs at counterStart + 1000 (k + 1), where a
// counter ParID counter(0, 1) holds k. A trace started before the first tick configures in
// ticks 0 to 2 and samples from tick 3 on.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <rtapi/DvxDrv.h>
#include <rtapi/rt_api.h>
#include "sim/Controller.h"
#include "sim/DataModules.h"
#include "sim/DriveBus.h"

namespace {

using sim::DriveType;
using sim::ValueSource;

constexpr uint16_t kCount = 500;  // counter(0, 1): tick k holds k
constexpr uint16_t kDown = 501;   // counter(100, -1)
// Microseconds. Serves both as the length of a task class 1 cycle in finish() and as the distance
// of two drive ticks when time stamps are worked out.
constexpr uint32_t kCycle = 1000;

// ---- The result module, decoded as its format says, without the driver's own structures ----

struct DecodedChannel {
  // One channel holds what was traced on one axis, and its name is the drive name with the axis
  // number, such as Drive1_Axis1.
  std::string name;
  uint32_t count = 0;
  float sampleTime = 0.0f;
  // Seconds from the trigger to the first row. It is negative when rows from before the trigger
  // were kept: -0.005 at a sample time of 0.001 means that the row with index 5 is the trigger
  // row.
  float startOffset = 0.0f;
  // System time in microseconds at the first row, not at the trigger; the two agree only when
  // startOffset is 0.
  uint32_t firstStamp = 0;
  std::vector<std::pair<uint16_t, uint8_t>> entries;  // used ones: ParID, data type
  std::vector<std::vector<uint8_t>> raw;              // row bytes
  // rows[i][e] belongs to entries[e], and raw[i] holds the same row undecoded, so a test can check
  // the stored bytes as well as their meaning.
  std::vector<std::vector<double>> rows;              // values by entry
};

struct Decoded {
  std::string error;  // empty when the bytes decode
  std::string magic;
  uint16_t firstRecord = 0;
  uint16_t version = 0;
  // Filled channel by channel. When an error turns up later in the data, the channels decoded
  // before it stay here, so error has to be looked at first.
  std::vector<DecodedChannel> channels;
};

// Copies with memcpy because a field can lie at any offset, where a cast pointer might be
// misaligned. There is no range check: the caller must know that at + sizeof(T) lies within the
// data.
template <class T>
T At(const std::vector<uint8_t>& d, size_t at) {
  T v;
  memcpy(&v, d.data() + at, sizeof v);
  return v;
}

// A value of type 17 fills a slot of 8 bytes, all others one of 4. Narrow types read only their
// low bytes, so FD 00 00 00 is -3 as type 2. Type 7 and codes not listed fall to the default and
// read as an unsigned 32-bit number.
double ValueOf(uint8_t type, const uint8_t* p) {
  const std::vector<uint8_t> b(p, p + (type == 17 ? 8 : 4));  // the slot
  switch (type) {
    case 1:
      return p[0] != 0 ? 1.0 : 0.0;
    case 2:
      return At<int8_t>(b, 0);
    case 3:
      return At<int16_t>(b, 0);
    case 4:
      return At<int32_t>(b, 0);
    case 5:
      return At<uint8_t>(b, 0);
    case 6:
      return At<uint16_t>(b, 0);
    case 8:
      return At<float>(b, 0);
    case 17:
      return At<double>(b, 0);
    default:
      return At<uint32_t>(b, 0);
  }
}

// Walks the bytes front to back: a header of 48 bytes, names of 48 bytes each up to firstRecord,
// then for each name a channel head of 60 bytes followed by its rows. Nothing in a channel gives
// the position of the next, so the cursor has to add up every head and row exactly. Sizes are
// checked before the bytes are read, and the first problem ends the decoding with its short text
// in error.
Decoded Decode(const std::vector<uint8_t>& d) {
  Decoded r;
  // The header reads below reach only to byte 24, but 100 bytes or fewer are refused as a whole.
  // An empty vector, which is what ReadModule gives for an absent module, ends here too.
  if (d.size() <= 100) {
    r.error = "short";
    return r;
  }
  // Looks at 13 bytes, one more than the expected text has. A longer text without a terminator in
  // its place therefore does not pass as equal.
  r.magic.assign(reinterpret_cast<const char*>(d.data()), strnlen(reinterpret_cast<const char*>(d.data()), 13));
  r.firstRecord = At<uint16_t>(d, 18);
  r.version = At<uint16_t>(d, 22);
  // The names begin at byte 48, so a first record at 48 or before would leave no room for even
  // one.
  if (r.magic != "MTrcBinDat01" || r.version != 2 || r.firstRecord <= 48) {
    r.error = "header";
    return r;
  }
  std::vector<std::string> names;
  // The names end at an empty one or where the records begin. With firstRecord 144 there are two,
  // at 48 and 96; the next would end at 192 and is not read.
  for (size_t at = 48; at + 48 <= r.firstRecord && at + 48 <= d.size() && d[at] != 0; at += 48)
    names.emplace_back(reinterpret_cast<const char*>(&d[at]), strnlen(reinterpret_cast<const char*>(&d[at]), 48));
  if (names.empty()) {
    r.error = "no names";
    return r;
  }
  size_t cursor = r.firstRecord;
  for (const std::string& name : names) {
    // The whole channel head must be there before its fields are read. Its count then decides how
    // many more bytes are needed.
    if (cursor + 60 > d.size()) {
      r.error = "truncated";
      return r;
    }
    DecodedChannel c;
    c.name = name;
    c.count = At<uint32_t>(d, cursor);
    c.sampleTime = At<float>(d, cursor + 4);
    c.startOffset = At<float>(d, cursor + 8);
    c.firstStamp = At<uint32_t>(d, cursor + 12);
    size_t rowSize = 0;
    // The head has ten entry places of 4 bytes from offset 20, which ends at 20 + 4 * 10 = 60.
    // Each begins with the ParID in two bytes, and the data type is the byte after it.
    for (size_t e = 0; e < 10; ++e) {
      const uint16_t parId = At<uint16_t>(d, cursor + 20 + 4 * e);
      // An unused place after a used one ends the list, while unused places in front of the first
      // used one are skipped.
      if (parId == 0 && !c.entries.empty()) break;
      if (parId == 0) continue;
      const uint8_t type = d[cursor + 22 + 4 * e];
      c.entries.emplace_back(parId, type);
      rowSize += type == 17 ? 8 : 4;
    }
    cursor += 60;
    // Checks all rows of the channel at once, so the loop below needs no check of its own. With
    // one name and ten rows of 8 bytes the rows end at 156 + 80 = 236; a module of 196 bytes is
    // reported as truncated.
    if (cursor + c.count * rowSize > d.size()) {
      r.error = "truncated";
      return r;
    }
    // The cursor moves by one row per pass and so stands on the next channel's head after the last
    // one. A count of 0 leaves it right behind the current head.
    for (uint32_t i = 0; i < c.count; ++i, cursor += rowSize) {
      c.raw.emplace_back(d.begin() + cursor, d.begin() + cursor + rowSize);
      std::vector<double> values;
      size_t slot = 0;
      for (const auto& [parId, type] : c.entries) {
        values.push_back(ValueOf(type, &d[cursor + slot]));
        // Must step by the same widths that made up rowSize, or later entries would be read from
        // the wrong place.
        slot += type == 17 ? 8 : 4;
      }
      c.rows.push_back(values);
    }
    r.channels.push_back(c);
  }
  return r;
}

struct Module {
  // The defaults are what a test sees when the module is absent: not found, type 0 and no data,
  // which Decode reports as short.
  bool found = false;
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

// The module as a reader gets it: found by name, attached while copied.
Module ReadModule(const char* name = "DvxTrcDat") {
  Module m;
  uint32_t ident = 0;
  if (moFindByName(name, &ident) != 0) return m;
  m.found = true;
  m.type = moGetType(ident);
  // Attached before the address is asked for, so that replacing or deleting the module cannot take
  // the memory away during the copy. The checks here are EXPECT and not ASSERT because an ASSERT
  // can only leave a function that returns void.
  EXPECT_EQ(moAttach(ident), 0);
  uint32_t length = 0;
  const uint32_t offset = moOffset(ident, MO_SECTION_DATA, 0, &length);
  const auto* base = static_cast<const uint8_t*>(moGetModulePtr(ident));
  m.data.assign(base + offset, base + offset + length);
  EXPECT_EQ(moDetach(ident), 0);
  return m;
}

// ---- A controller with the driver loaded, and trace records ----

struct Request {
  // The driver works on this record itself and writes status, phase and errors into it, so a
  // Request has to stay alive and in place while its trace runs. It also owns the arrays and the
  // module name that the record points to.
  DVXDRV_PAR_TRACE record{};
  std::vector<DVXDRV_PAR_TRACE_PARID> parIds;
  std::vector<DVXDRV_PAR_TRACE_TRIGGER> triggers;
  std::string module = "DvxTrcDat";

  Request(float total, float sample, float offset) {
    record.totalTime = total;
    record.sampleTime = sample;
    record.triggerOffset = offset;
  }
  Request& par(uint32_t drive, uint8_t axis, uint16_t parId) {
    // Tests count axes from 1, the record counts them from 0. Axis 2 is stored as 1, and trigger()
    // converts in the same way.
    parIds.push_back({drive, static_cast<uint8_t>(axis - 1), 0, parId});
    return *this;
  }
  Request& trigger(uint32_t drive, uint8_t axis, uint16_t parId, uint8_t condition, float threshold,
                   float window = 0.0f) {
    triggers.push_back({drive, static_cast<uint8_t>(axis - 1), 0, parId, condition, {}, threshold, window});
    return *this;
  }
  // Enters counts and addresses of the lists into the record. It has to run after the last par()
  // or trigger(), because a growing vector can move its elements and leave an old address behind.
  // start() calls it, so tests need it directly only when they pass the record on by hand.
  DVXDRV_PAR_TRACE* get() {
    record.parIdCount = static_cast<uint16_t>(parIds.size());
    record.parIds = parIds.data();
    record.triggerCount = static_cast<uint16_t>(triggers.size());
    // Without triggers the pointer is null and the count 0. Such a trace is accepted and waits for
    // the trigger action.
    record.triggers = triggers.empty() ? nullptr : triggers.data();
    record.resultModule = module.c_str();
    return &record;
  }
  // An acquire load, since the status can change while a test waits for it. Reads of the other
  // record fields that come after it are not moved ahead of it.
  uint16_t status() const { return __atomic_load_n(&record.status, __ATOMIC_ACQUIRE); }
};

struct Rig {
  explicit Rig(const sim::Options& options = sim::Options()) : ctl(options) {
    // Failures are thrown because the gtest ASSERT macros cannot be used in a constructor. The
    // text from the controller says why the driver did not load.
    if (!ctl.loadDriveDriver(OVDRIVE_MODULE_PATH)) throw std::runtime_error(ctl.driveDriverError());
    bus = &ctl.driveBus();
    void* entry = nullptr;
    // The entry is taken from the symbol lookup, as an application would do it, so every action in
    // these tests goes through the driver's public entry and not through sim::DriveBus.
    if (SystemGotSearch("qvtDvxDrv_action", &entry, nullptr) != 0) throw std::runtime_error("no action entry");
    action = reinterpret_cast<qvtDvxDrv_action_t>(entry);
  }
  // Drive1: axis 1 with the counters, axis 2 a servo axis.
  uint32_t addCounterDrive() {
    // Two axes give two channels in a result. The counters make each row's tick readable from its
    // value: in tick 10 kCount holds 10 and kDown holds 90.
    sim::DriveAxis counters;
    counters.add(kCount, DriveType::Udint, ValueSource::counter(0, 1))
        .add(kDown, DriveType::Dint, ValueSource::counter(100, -1));
    return bus->addDrive("Drive1", {counters, sim::DriveAxis::servoAxis()});
  }
  int32_t start(Request& r) { return action(DVXDRV_ACTION_TRACE_START, r.get(), sizeof(DVXDRV_PAR_TRACE)); }
  // Passes the record as it stands, without get(). Stop, trigger and cancel are meant for the very
  // record that was started, and its lists are already entered.
  int32_t send(uint32_t number, Request& r) { return action(number, &r.record, sizeof(DVXDRV_PAR_TRACE)); }
  // Cycles until the trace has ended; false when it does not within maxCycles.
  bool finish(Request& r, uint32_t maxCycles = 1000) {
    // The limit is simulated time in microseconds, by default 1000 * 1000, which is one second.
    // The 64-bit factor keeps a large maxCycles from overflowing.
    return ctl.runUntil([&r] { return r.status() != DVXDRV_STATUS_RUNNING; }, uint64_t{maxCycles} * kCycle);
  }

  sim::Controller ctl;
  // Points into ctl, so it is valid only while the driver is loaded.
  sim::DriveBus* bus = nullptr;
  qvtDvxDrv_action_t action = nullptr;
};

// ---- Loading ----

TEST(DriveDriverLoading, OnlyTheActionEntryIsOfferedAndItOutlivesTheBus) {
  sim::Controller ctl;
  void* entry = nullptr;
  // These checks must come before the load. They show that the entry found later comes from the
  // loaded module and not from the test program itself.
  EXPECT_EQ(SystemGotSearch("qvtDvxDrv_action", &entry, nullptr), RTK_ERR_NOT_FOUND);
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "qvtDvxDrv_action"), nullptr) << "the driver is linked into the test";
  EXPECT_THROW(ctl.driveBus(), std::logic_error);

  ASSERT_TRUE(ctl.loadDriveDriver(OVDRIVE_MODULE_PATH)) << ctl.driveDriverError();
  EXPECT_TRUE(ctl.driveDriverLoaded());
  ASSERT_EQ(SystemGotSearch("qvtDvxDrv_action", &entry, nullptr), 0);
  EXPECT_NE(entry, nullptr);
  EXPECT_EQ(ctl.findSymbol("ovdrive_open"), nullptr);
  // A second load is refused and leaves the first in place: there is still exactly one drive
  // program below, and its bus goes on counting.
  EXPECT_FALSE(ctl.loadDriveDriver(OVDRIVE_MODULE_PATH));
  EXPECT_EQ(ctl.driveDriverError(), "a drive driver is loaded already");
  // The drive cycle: one program in task class 1, ahead of the others.
  ASSERT_EQ(ctl.programs().size(), 1u);
  EXPECT_EQ(ctl.programs()[0].taskClass, 1u);
  EXPECT_EQ(ctl.programs()[0].priority, 1u);
  // One drive tick per cycle of task class 1, so four cycles make four ticks.
  ctl.runCycles(1, 4);
  EXPECT_EQ(ctl.driveBus().cycles(), 4u);
  EXPECT_EQ(ctl.driveBus().cycleUsec(), kCycle);

  ctl.unloadDriveDriver();
  EXPECT_FALSE(ctl.driveDriverLoaded());
  EXPECT_EQ(ctl.findSymbol("qvtDvxDrv_action"), nullptr);
  EXPECT_TRUE(ctl.programs().empty());
  EXPECT_THROW(ctl.driveBus(), std::logic_error);
  // A caller that kept the entry gets an answer, not unmapped code.
  DVXDRV_VERSION_INFO info{};
  EXPECT_EQ(reinterpret_cast<qvtDvxDrv_action_t>(entry)(DVXDRV_ACTION_VERSION, &info, sizeof info), DVXDRV_E_OFFLINE);

  // Loaded again: a fresh bus.
  ASSERT_TRUE(ctl.loadDriveDriver(OVDRIVE_MODULE_PATH)) << ctl.driveDriverError();
  EXPECT_EQ(ctl.driveBus().cycles(), 0u);
  // 0 is the handle of a drive that is not on the bus.
  EXPECT_EQ(ctl.driveBus().driveHandle("Drive1"), 0u);
}

TEST(DriveDriverLoading, WhatIsNoDriveDriverIsRefused) {
  sim::Controller ctl;
  // Two ways to fail: a file that cannot be opened, and a real library that opens but has no drive
  // driver in it. Only the second is told apart by its error text, and neither leaves a symbol
  // behind.
  EXPECT_FALSE(ctl.loadDriveDriver("/nonexistent/ovdrive.so"));
  EXPECT_FALSE(ctl.driveDriverError().empty());
  EXPECT_FALSE(ctl.loadDriveDriver("libm.so.6"));
  EXPECT_NE(ctl.driveDriverError().find("is no drive driver"), std::string::npos) << ctl.driveDriverError();
  EXPECT_FALSE(ctl.driveDriverLoaded());
  EXPECT_EQ(ctl.findSymbol("qvtDvxDrv_action"), nullptr);
}

// ---- Drives and the plain actions ----

TEST(DriveBus, DrivesAreFoundByTheirExactName) {
  Rig rig;
  const uint32_t handle = rig.addCounterDrive();
  const uint32_t other = rig.bus->addDrive("Gone", {sim::DriveAxis()});
  // Hides the drive from the action without taking it off the bus. Once it is shown again it has
  // the same handle as before.
  rig.bus->setDriveUnknown("Gone");
  EXPECT_NE(handle, 0u);
  EXPECT_NE(other, handle);
  EXPECT_EQ(rig.bus->driveHandle("Drive1"), handle);
  struct Case {
    const char* name;
    int32_t result;
    uint32_t handle, axes;
  };
  const Case cases[] = {
      {"Drive1", DVXDRV_OK, handle, 2},   {"drive1", DVXDRV_I_NOT_FOUND, 0, 0}, {"Drive", DVXDRV_I_NOT_FOUND, 0, 0},
      {"Gone", DVXDRV_I_NOT_FOUND, 0, 0}, {"", DVXDRV_I_NOT_FOUND, 0, 0},       {nullptr, DVXDRV_E_PARAM, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "null");
    // Handle and axis count start at 77, so the expected zeros prove that the driver clears both
    // when it finds nothing, even for a null name.
    DVXDRV_PAR_FIND_DRIVE find{c.name, 77, 77};
    EXPECT_EQ(rig.action(DVXDRV_ACTION_FIND_DRIVE, &find, sizeof find), c.result);
    EXPECT_EQ(find.driveHandle, c.handle);
    EXPECT_EQ(find.axisCount, c.axes);
  }
  rig.bus->setDriveUnknown("Gone", false);
  DVXDRV_PAR_FIND_DRIVE find{"Gone", 0, 0};
  EXPECT_EQ(rig.action(DVXDRV_ACTION_FIND_DRIVE, &find, sizeof find), DVXDRV_OK);
  EXPECT_EQ(find.driveHandle, other);
  // Both a record that is too small and a missing one are refused, although the name in the first
  // would be found.
  EXPECT_EQ(rig.action(DVXDRV_ACTION_FIND_DRIVE, &find, 8), DVXDRV_E_PARAM);
  EXPECT_EQ(rig.action(DVXDRV_ACTION_FIND_DRIVE, nullptr, sizeof find), DVXDRV_E_PARAM);
  // An injected result comes without effect.
  rig.bus->failAction(DVXDRV_ACTION_FIND_DRIVE, -42);
  // Set back to zeros, because the successful call before has filled in a handle. If the injected
  // result came with a real search, the handle would show it.
  find = {"Drive1", 0, 0};
  EXPECT_EQ(rig.action(DVXDRV_ACTION_FIND_DRIVE, &find, sizeof find), -42);
  EXPECT_EQ(find.driveHandle, 0u);
  rig.bus->clearFaults();
  EXPECT_EQ(rig.action(DVXDRV_ACTION_FIND_DRIVE, &find, sizeof find), DVXDRV_OK);
}

TEST(DriveBus, DrivesThatCannotBeAddressedAreRefused) {
  Rig rig;
  rig.addCounterDrive();
  // A valid axis, so that in the cases about names the name is the only reason for a refusal.
  const sim::DriveAxis plain = sim::DriveAxis().add(1, DriveType::Int, ValueSource::constant(0));
  struct Case {
    const char* what;
    std::string name;
    std::vector<sim::DriveAxis> axes;
  };
  // Each case breaks one rule. ParID 292 is refused because every axis has it built in, and the
  // copy of plain is spoiled by adding its ParID 1 a second time.
  const Case cases[] = {
      {"empty name", "", {plain}},
      {"name with ':'", "a:b", {plain}},
      {"name too long for a channel name", std::string(41, 'd'), {plain}},
      {"name on the bus", "Drive1", {plain}},
      {"no axis", "D", {}},
      {"100 axes", "D", std::vector<sim::DriveAxis>(100, plain)},
      {"ParID 0", "D", {sim::DriveAxis().add(0, DriveType::Int, ValueSource::constant(0))}},
      {"ParID 292", "D", {sim::DriveAxis().add(292, DriveType::Real, ValueSource::constant(5))}},
      {"ParID twice", "D", {sim::DriveAxis(plain).add(1, DriveType::Real, ValueSource::constant(0))}},
      {"no drive type", "D", {sim::DriveAxis().add(2, static_cast<DriveType>(9), ValueSource::constant(0))}},
  };
  for (const Case& c : cases) EXPECT_THROW(rig.bus->addDrive(c.name, c.axes), std::invalid_argument) << c.what;
  // Both limits at once. A name of 40 characters with _Axis99 behind it has 47, which with the
  // terminator just fills the 48 bytes of a channel name.
  EXPECT_NE(rig.bus->addDrive(std::string(40, 'd'), std::vector<sim::DriveAxis>(99, plain)), 0u);
  // Every axis has ParID 292, which stays 0.
  EXPECT_EQ(rig.bus->value("Drive1", 2, sim::kParAlwaysZero), 0.0);
  // Drive1 has two axes, so axis 3 is unknown, and so is ParID 999 on axis 1. The answer is NaN
  // and not 0, which would look like a value; NaN equals nothing, hence isnan.
  EXPECT_TRUE(isnan(rig.bus->value("Drive1", 3, kCount)));
  EXPECT_TRUE(isnan(rig.bus->value("Drive1", 1, 999)));
}

TEST(DriveBus, TheVersionActionAnswersAsTheDriverGenerationWould) {
  Rig rig;
  struct Case {
    sim::DriverVersion version;
    uint32_t major, minor;
    int32_t result;
    DVXDRV_VERSION_INFO info;
  };
  // The second case uses numbers wider than 16 bits to show that they are not cut. The 7s in the
  // last two cases are what the record held before, so an answer other than OK leaves it
  // untouched.
  const Case cases[] = {
      {sim::DriverVersion::Newer, 2, 1, DVXDRV_OK, {2, 1, 0}},
      {sim::DriverVersion::Newer, 0x12345, 0x23456, DVXDRV_OK, {0x12345, 0x23456, 0}},
      {sim::DriverVersion::Newer, 0, 0, DVXDRV_OK, {0, 0, 0}},
      {sim::DriverVersion::Older, 2, 1, DVXDRV_I_UNSUPPORTED, {7, 7, 7}},
      {sim::DriverVersion::Failing, 2, 1, DVXDRV_E_VERSION, {7, 7, 7}},
  };
  for (const Case& c : cases) {
    rig.bus->setVersion(c.version, c.major, c.minor);
    DVXDRV_VERSION_INFO info{7, 7, 7};
    EXPECT_EQ(rig.action(DVXDRV_ACTION_VERSION, &info, sizeof info), c.result);
    EXPECT_EQ(info.major, c.info.major);
    EXPECT_EQ(info.minor, c.info.minor);
    EXPECT_EQ(info.build, c.info.build);
  }
  DVXDRV_VERSION_INFO info{};
  EXPECT_EQ(rig.action(DVXDRV_ACTION_VERSION, &info, 8), DVXDRV_E_PARAM);
  // An action number the driver does not know is an error of its own, different from a known
  // action with a bad record.
  EXPECT_EQ(rig.action(999, &info, sizeof info), DVXDRV_E_ACTION);
}

TEST(DriveBus, ActionsAreCountedAndLogged) {
  Rig rig;
  DVXDRV_VERSION_INFO info{};
  rig.action(DVXDRV_ACTION_VERSION, &info, sizeof info);
  // Refused calls count and are logged like the others: this one has a wrong size, the next an
  // unknown number.
  rig.action(DVXDRV_ACTION_VERSION, &info, 3);
  rig.action(12345, nullptr, 0);
  EXPECT_EQ(rig.bus->actionCount(DVXDRV_ACTION_VERSION), 2u);
  EXPECT_EQ(rig.bus->actionCount(12345), 1u);
  EXPECT_EQ(rig.bus->actionCount(DVXDRV_ACTION_TRACE_START), 0u);
  const std::vector<sim::DriveAction> log = rig.bus->actions();
  ASSERT_EQ(log.size(), 3u);
  // The log is in the order of the calls, with the size as the caller gave it and the result as
  // the driver returned it.
  EXPECT_EQ(log[0].action, DVXDRV_ACTION_VERSION);
  EXPECT_EQ(log[0].result, DVXDRV_OK);
  EXPECT_EQ(log[1].size, 3u);
  EXPECT_EQ(log[1].result, DVXDRV_E_PARAM);
  EXPECT_EQ(log[2].result, DVXDRV_E_ACTION);
  // Empties the counts together with the log.
  rig.bus->clearActions();
  EXPECT_TRUE(rig.bus->actions().empty());
  EXPECT_EQ(rig.bus->actionCount(DVXDRV_ACTION_VERSION), 0u);
}

// ---- Trace records the driver refuses ----

TEST(DriveTrace, MalformedRecordsAreRefusedAndLeftAlone) {
  Rig rig;
  const uint32_t h = rig.addCounterDrive();
  struct Case {
    const char* what;
    std::function<void(Request&)> spoil;
    uint32_t size;
  };
  const Case cases[] = {
      {"size 39", [](Request&) {}, 39},
      {"total time 0", [](Request& r) { r.record.totalTime = 0; }, 40},
      {"negative total time", [](Request& r) { r.record.totalTime = -1; }, 40},
      {"sample time not a number", [](Request& r) { r.record.sampleTime = NAN; }, 40},
      {"infinite offset", [](Request& r) { r.record.triggerOffset = INFINITY; }, 40},
      {"no ParID", [](Request& r) { r.record.parIdCount = 0; }, 40},
      {"ParIDs missing", [](Request& r) { r.record.parIds = nullptr; }, 40},
      {"triggers missing", [](Request& r) { r.record.triggerCount = 1, r.record.triggers = nullptr; }, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request r(0.01f, 0.001f, 0.0f);
    r.par(h, 1, kCount).get();
    // Spoils the record after get() has filled it. The action is then called directly, because
    // start() would run get() again and put the counts and pointers right.
    c.spoil(r);
    EXPECT_EQ(rig.action(DVXDRV_ACTION_TRACE_START, &r.record, c.size), DVXDRV_E_PARAM);
    // The status stays 0, so a caller that waits for RUNNING to end must look at the result of the
    // action first.
    EXPECT_EQ(r.record.status, 0u);
    EXPECT_EQ(r.record.phase, 0u);
    EXPECT_FALSE(rig.bus->trace().active);
  }
  EXPECT_EQ(rig.action(DVXDRV_ACTION_TRACE_START, nullptr, 40), DVXDRV_E_PARAM);
  // Stop, trigger and cancel want the record of the running trace.
  Request idle(0.01f, 0.001f, 0.0f);
  idle.par(h, 1, kCount).get();
  // idle is well formed but was not started, so the driver has no trace for it. The size is
  // checked before that: 12 bytes give a parameter error although no trace runs.
  for (uint32_t number : {DVXDRV_ACTION_TRACE_STOP, DVXDRV_ACTION_TRACE_TRIGGER, DVXDRV_ACTION_TRACE_CANCEL}) {
    EXPECT_EQ(rig.send(number, idle), DVXDRV_I_NO_TRACE) << number;
    EXPECT_EQ(rig.action(number, &idle.record, 12), DVXDRV_E_PARAM) << number;
  }
}

TEST(DriveTrace, StartIsRefusedOnRequestOrWhileATraceRuns) {
  Rig rig;
  const uint32_t h = rig.addCounterDrive();
  for (int32_t refusal : {5, static_cast<int32_t>(0xD0001234)}) {  // a plain number and a runtime error word
    rig.bus->failAction(DVXDRV_ACTION_TRACE_START, refusal);
    Request r(0.01f, 0.001f, 0.0f);
    r.par(h, 1, kCount);
    EXPECT_EQ(rig.start(r), refusal);
    EXPECT_EQ(r.record.status, 0u);
    EXPECT_FALSE(rig.bus->trace().active);
  }
  rig.bus->failAction(DVXDRV_ACTION_TRACE_START, 0);
  Request first(0.01f, 0.001f, 0.0f), second(0.01f, 0.001f, 0.0f);
  first.par(h, 1, kCount);
  second.par(h, 1, kCount);
  ASSERT_EQ(rig.start(first), DVXDRV_OK);
  EXPECT_EQ(rig.start(second), DVXDRV_I_BUSY);
  EXPECT_EQ(second.record.status, 0u);
  EXPECT_EQ(rig.send(DVXDRV_ACTION_TRACE_TRIGGER, first), DVXDRV_OK);
  ASSERT_TRUE(rig.finish(first));
  EXPECT_EQ(first.status(), DVXDRV_STATUS_FINISHED);
  EXPECT_EQ(rig.start(second), DVXDRV_OK);  // the bus is free again
  EXPECT_EQ(rig.bus->actionCount(DVXDRV_ACTION_TRACE_START), 5u);
}

// ---- A trace from action 30 to the result module ----

TEST(DriveTrace, RunsFromStartThroughTheTriggerToTheResultModule) {
  Rig rig;
  const uint32_t h = rig.addCounterDrive();
  rig.ctl.runCycles(1, 5);  // ticks 0 to 4
  // 0.02 s at 0.001 s per sample makes 20 rows, and with no offset the first of them is the
  // trigger row.
  Request r(0.02f, 0.001f, 0.0f);
  r.par(h, 1, kCount).par(h, 1, kDown).par(h, 2, sim::kParPosition).par(h, 2, sim::kParStatusWord);
  r.trigger(h, 1, kCount, 40, 9.5f);  // ABOVE_THRESHOLD: tick 10 holds 10
  ASSERT_EQ(rig.start(r), DVXDRV_OK);
  EXPECT_EQ(r.record.status, DVXDRV_STATUS_RUNNING);
  EXPECT_EQ(r.record.phase, DVXDRV_PHASE_CONFIG);
  EXPECT_EQ(r.record.triggered, 0u);
  const sim::DriveTraceInfo info = rig.bus->trace();
  EXPECT_TRUE(info.active);
  EXPECT_EQ(info.sampleUsec, 1000u);
  EXPECT_EQ(info.rows, 20u);
  EXPECT_EQ(info.preRows, 0u);

  // Configuring in ticks 5 to 7, sampling from tick 8, the trigger in tick 10.
  std::vector<uint8_t> phases;
  uint32_t triggerStamp = 0;
  // Six cycles cover ticks 5 to 10. The clock only moves when cycles run, so the time read after a
  // cycle is the time of its tick.
  for (int i = 0; i < 6; ++i) {
    rig.ctl.runCycles(1, 1);
    phases.push_back(r.record.phase);
    if (r.record.triggered && triggerStamp == 0) triggerStamp = siosGetTimeUsec();
  }
  EXPECT_EQ(phases, (std::vector<uint8_t>{20, 20, 30, 30, 30, 30}));
  EXPECT_EQ(triggerStamp, 11000u);  // tick 10
  EXPECT_EQ(r.record.status, DVXDRV_STATUS_RUNNING);
  // The module is written at the end of the trace, so nothing can be found while rows are still
  // being taken.
  EXPECT_FALSE(ReadModule().found);
  ASSERT_TRUE(rig.finish(r));
  EXPECT_EQ(r.record.status, DVXDRV_STATUS_FINISHED);
  // The trigger row counts as the first of the 20, which puts the last into tick 10 + 19 = 29, at
  // 1000 * 30 us.
  EXPECT_EQ(siosGetTimeUsec(), 30000u);  // the last row in tick 29
  EXPECT_EQ(r.record.errorNumber, 0u);
  EXPECT_EQ(rig.bus->resultsWritten(), 1u);
  EXPECT_FALSE(rig.bus->trace().active);

  const Module m = ReadModule();
  ASSERT_TRUE(m.found);
  EXPECT_EQ(m.type, 70u);
  const Decoded d = Decode(m.data);
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.firstRecord, 48 + 2 * 48);
  ASSERT_EQ(d.channels.size(), 2u);
  const DecodedChannel& a = d.channels[0];
  const DecodedChannel& b = d.channels[1];
  EXPECT_EQ(a.name, "Drive1_Axis1");
  EXPECT_EQ(b.name, "Drive1_Axis2");
  // ParIDs are grouped into a channel for each axis and keep the order in which they were
  // requested.
  EXPECT_EQ(a.entries, (std::vector<std::pair<uint16_t, uint8_t>>{{kCount, 7}, {kDown, 4}}));
  EXPECT_EQ(b.entries, (std::vector<std::pair<uint16_t, uint8_t>>{{sim::kParPosition, 17}, {sim::kParStatusWord, 6}}));
  for (const DecodedChannel& c : d.channels) {
    EXPECT_EQ(c.count, 20u);
    EXPECT_EQ(c.sampleTime, 0.001f);
    EXPECT_EQ(c.startOffset, 0.0f);
    EXPECT_EQ(c.firstStamp, triggerStamp);
  }
  // Two slots of 4 bytes on axis 1; on axis 2 the position takes 8 and the status word 4.
  EXPECT_EQ(a.raw[0].size(), 8u);
  EXPECT_EQ(b.raw[0].size(), 12u);
  for (uint32_t i = 0; i < a.count; ++i) {
    EXPECT_EQ(a.rows[i][0], 10.0 + i);
    EXPECT_EQ(a.rows[i][1], 100.0 - (10.0 + i));
    EXPECT_GE(b.rows[i][0], 0.0);  // the servo starts its first move
    // Only these two bits are compared, because others in the word change as the axis moves.
    EXPECT_EQ(static_cast<uint16_t>(b.rows[i][1]) & (sim::kServoReady | sim::kServoEnabled),
              sim::kServoReady | sim::kServoEnabled);
  }
  EXPECT_LT(b.rows[0][0], b.rows[19][0]);
  // The data area ends with the last record: nothing after it, nothing missing.
  EXPECT_EQ(m.data.size(), 48u + 2 * 48 + 60 + 20 * 8 + 60 + 20 * 12);

  // The record is no longer written; a new trace replaces the module.
  r.record.status = 77;
  rig.ctl.runCycles(1, 5);
  // Had the driver kept the finished record, the cycles would have overwritten the 77.
  EXPECT_EQ(r.record.status, 77u);
  Request again(0.005f, 0.001f, 0.0f);
  again.par(h, 1, kCount);
  ASSERT_EQ(rig.start(again), DVXDRV_OK);
  EXPECT_EQ(rig.send(DVXDRV_ACTION_TRACE_TRIGGER, again), DVXDRV_OK);
  ASSERT_TRUE(rig.finish(again));
  // 5 rows instead of 20 show that the name now leads to the second result.
  EXPECT_EQ(Decode(ReadModule().data).channels.at(0).count, 5u);
  EXPECT_EQ(rig.bus->resultsWritten(), 2u);
}

TEST(DriveTrace, TheTriggerOffsetKeepsRowsBeforeOrDelaysThemAfter) {
  struct Case {
    const char* what;
    float total, sample, offset;
    float threshold;  // ABOVE_THRESHOLD on the counter
    uint32_t counterStart;
    uint32_t rows;
    int64_t k;  // startOffset in sample times
    double first, step;
  };
  // Sampling starts in tick 3, which limits the rows before the trigger. In the second case the
  // trigger is tick 6 and 10 earlier rows are wanted, but only 3 exist; with the 10 from the
  // trigger on that makes 13. An offset of -30 ms exceeds the 20 rows altogether, so none remain
  // for after the trigger and only the 7 from ticks 3 to 9 are kept. With 4 cycles per sample the
  // samples are ticks 3, 7 and 11, and 11 is the first above 9.5.
  const Case cases[] = {
      {"5 of 7 rows before the trigger kept", 0.02f, 0.001f, -0.005f, 9.5f, 0, 20, -5, 5, 1},
      {"an early trigger keeps what there is", 0.02f, 0.001f, -0.01f, 5.5f, 0, 13, -3, 3, 1},
      {"no offset", 0.02f, 0.001f, 0.0f, 9.5f, 0, 20, 0, 10, 1},
      {"positive offset delays the rows", 0.02f, 0.001f, 0.003f, 9.5f, 0, 20, 3, 13, 1},
      {"sample time 4 cycles", 0.04f, 0.004f, -0.008f, 9.5f, 0, 10, -2, 3, 4},
      {"all rows before the trigger", 0.02f, 0.001f, -0.03f, 9.5f, 0, 7, -7, 3, 1},
      {"sample time rounded to the cycle", 0.02f, 0.0014f, 0.0f, 9.5f, 0, 20, 0, 10, 1},
      {"stamps wrap within the rows", 0.02f, 0.001f, -0.005f, 9.5f, 0xFFFFFFFFu - 6999u, 20, -5, 5, 1},
      // -63 ms divided by 1 ms in float is just above -63: the offset lies a little further out.
      {"63 rows before the trigger", 0.1f, 0.001f, -0.063f, 70.5f, 0, 100, -63, 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Options options;
    // In the wrapping case the counter starts 7000 us before its end, so the first row in tick 5
    // is stamped 1000 us before the wrap and the next one 0.
    options.counterStart = c.counterStart;
    Rig rig(options);
    const uint32_t h = rig.addCounterDrive();
    Request r(c.total, c.sample, c.offset);
    r.par(h, 1, kCount).trigger(h, 1, kCount, 40, c.threshold);
    ASSERT_EQ(rig.start(r), DVXDRV_OK);
    ASSERT_TRUE(rig.finish(r));
    ASSERT_EQ(r.record.status, DVXDRV_STATUS_FINISHED);
    EXPECT_EQ(r.record.triggered, 1u);
    const Decoded d = Decode(ReadModule().data);
    ASSERT_EQ(d.error, "");
    const DecodedChannel& ch = d.channels.at(0);
    EXPECT_EQ(ch.count, c.rows);
    // step is counted in ticks of 1 ms, so dividing by 1000 gives seconds. The division is done in
    // double and rounded once, to match the stored float exactly.
    const float sampleTime = static_cast<float>(c.step / 1000);
    EXPECT_EQ(ch.sampleTime, sampleTime);
    // A tolerance and not equality, because the stored offset may lie slightly beyond the exact
    // multiple to make the division below come out right.
    EXPECT_NEAR(ch.startOffset, c.k * sampleTime, 1e-7);
    // A reader that divides in float and truncates gets k back.
    volatile float quotient = ch.startOffset / ch.sampleTime;
    // Truncation goes towards zero, so a quotient of -62.99999 would give -62 and shift every row
    // by one. volatile makes the quotient a real float without extra precision.
    EXPECT_EQ(static_cast<int64_t>(quotient), c.k);
    ASSERT_EQ(ch.rows.size(), c.rows);
    for (uint32_t i = 0; i < c.rows; ++i) EXPECT_EQ(ch.rows[i][0], c.first + i * c.step) << "row " << i;
    // Tick k is stamped one cycle after k cycles, hence the + 1. The sum is unsigned and wraps as
    // the system counter does.
    EXPECT_EQ(ch.firstStamp, c.counterStart + kCycle * static_cast<uint32_t>(c.first + 1));
  }
}

TEST(DriveTrace, TriggerConditionsFollowTheVariableTracersRules) {
  struct Case {
    const char* what;
    uint16_t parId;  // kCount holds 3, 4, ... at the samples, kDown 97, 96, ...
    uint8_t condition;
    float threshold, window;
    double fires;  // the trigger row's value; NAN: never
  };
  // The window widens the threshold to both sides. IN_WINDOW with 10 and 2 covers 8 to 12 with its
  // bounds, so 8 fires; ABOVE_THRESHOLD must be passed, so 10 with window 1 needs more than 11 and
  // fires at 12. The level conditions may hold at the first sample, whereas the GOES, ENTER and
  // LEAVE ones need a change after arming: a ParID that is below 200 or inside 20 +- 100 from the
  // start does not fire. An unknown condition and condition 0 do not fire either.
  const Case cases[] = {
      {"IN_WINDOW, both bounds inside", kCount, 20, 10, 2, 8},
      {"ABOVE_THRESHOLD, window 0", kCount, 40, 10, 0, 11},
      {"ABOVE_THRESHOLD, window 1", kCount, 40, 10, 1, 12},
      {"BELOW_THRESHOLD", kDown, 50, 90, 0, 89},
      {"OUT_OF_WINDOW", kCount, 30, 3, 1, 5},
      {"level that holds at once", kCount, 50, 100, 0, 3},
      {"GOES_ABOVE_WINDOW from below", kCount, 44, 10, 0, 11},
      {"GOES_BELOW_WINDOW held at arming", kDown, 54, 200, 0, NAN},
      {"ENTER_WINDOW from outside", kCount, 24, 20, 2, 18},
      {"ENTER_WINDOW inside at arming", kCount, 24, 20, 100, NAN},
      {"LEAVE_WINDOW after being inside", kCount, 34, 3, 1, 5},
      {"unknown condition", kCount, 41, 0, 0, NAN},
      {"condition 0 is skipped", kCount, 0, 0, 0, NAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    const uint32_t h = rig.addCounterDrive();
    // No offset, so the first row in the result is the row that fired the trigger.
    Request r(0.005f, 0.001f, 0.0f);
    r.par(h, 1, c.parId).trigger(h, 1, c.parId, c.condition, c.threshold, c.window);
    ASSERT_EQ(rig.start(r), DVXDRV_OK);
    // 60 cycles are enough for each condition that fires; the latest, at 18, has its five rows by
    // tick 22. For the others the limit keeps the wait short.
    const bool ended = rig.finish(r, 60);
    if (isnan(c.fires)) {
      EXPECT_FALSE(ended);
      EXPECT_EQ(r.record.triggered, 0u);
      // Ends the trace while r still exists, since r goes out of scope before the rig and the
      // driver would be left with its record.
      EXPECT_EQ(rig.send(DVXDRV_ACTION_TRACE_CANCEL, r), DVXDRV_OK);
      continue;
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(r.record.triggered, 1u);
    EXPECT_EQ(Decode(ReadModule().data).channels.at(0).rows.at(0).at(0), c.fires);
  }
}

TEST(DriveTrace, TheWaitForeverTriggerWaitsForActionTrigger) {
  struct Case {
    const char* what;
    uint32_t triggerAfter;  // cycles after action 30
    double first;           // value of the first row
    uint32_t rows;          // of 5, 2 of them before the trigger
  };
  // Sent after tick 0, the trigger waits for the first sample in tick 3. No earlier rows exist
  // then, so 3 of the 5 remain. Sent after tick 49 it takes effect in tick 50, and with the two
  // rows before it the result begins at 48.
  const Case cases[] = {
      {"during the configuration: the first sample", 1, 3, 3},
      {"long after it: the next sample", 50, 48, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    const uint32_t h = rig.addCounterDrive();
    Request r(0.005f, 0.001f, -0.002f);
    // ParID 292 stays 0, and a threshold of 1 with a window of 1 asks for more than 2. The
    // condition cannot come true, so only the action ends the wait.
    r.par(h, 1, kCount).trigger(h, 2, sim::kParAlwaysZero, 40, 1.0f, 1.0f);
    ASSERT_EQ(rig.start(r), DVXDRV_OK);
    rig.ctl.runCycles(1, c.triggerAfter);
    EXPECT_EQ(r.record.triggered, 0u);
    EXPECT_EQ(r.record.status, DVXDRV_STATUS_RUNNING);
    EXPECT_EQ(rig.send(DVXDRV_ACTION_TRACE_TRIGGER, r), DVXDRV_OK);
    ASSERT_TRUE(rig.finish(r));
    EXPECT_EQ(r.record.status, DVXDRV_STATUS_FINISHED);
    const DecodedChannel ch = Decode(ReadModule().data).channels.at(0);
    EXPECT_EQ(ch.count, c.rows);
    EXPECT_EQ(ch.rows.at(0).at(0), c.first);
  }
}

// ---- Stop, cancel, abort and drive errors ----

TEST(DriveTrace, StopAndCancelEndTheTraceWithinTheCall) {
  struct Case {
    const char* what;
    sim::DriverVersion version;
    uint32_t action;
    bool triggerFirst;
    int32_t result;
    uint16_t status;  // right after the call
    int32_t rows;     // in the result module; -1: none written
  };
  // What 31 does depends on the driver generation: the older one cancels with it, the others stop
  // and write a result. 34 exists only in the newer one. A stop keeps what has been sampled, which
  // is 3 rows from before the trigger and the 5 from tick 10 on; without a trigger it keeps the
  // last 3.
  const Case cases[] = {
      {"newer driver cancels with 34", sim::DriverVersion::Newer, 34, true, DVXDRV_OK, DVXDRV_STATUS_ABORTED, -1},
      {"older driver cancels with 31", sim::DriverVersion::Older, 31, true, DVXDRV_OK, DVXDRV_STATUS_ABORTED, -1},
      {"newer driver stops with 31", sim::DriverVersion::Newer, 31, true, DVXDRV_OK, DVXDRV_STATUS_FINISHED, 3 + 5},
      {"stop before the trigger", sim::DriverVersion::Newer, 31, false, DVXDRV_OK, DVXDRV_STATUS_FINISHED, 3},
      {"failing version query: 31 stops", sim::DriverVersion::Failing, 31, true, DVXDRV_OK, DVXDRV_STATUS_FINISHED, 8},
      {"older driver does not know 34", sim::DriverVersion::Older, 34, true, DVXDRV_I_UNSUPPORTED,
       DVXDRV_STATUS_RUNNING, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.bus->setVersion(c.version);
    const uint32_t h = rig.addCounterDrive();
    Request r(0.1f, 0.001f, -0.003f);
    r.par(h, 1, kCount);
    ASSERT_EQ(rig.start(r), DVXDRV_OK);
    rig.ctl.runCycles(1, 10);  // samples in ticks 3 to 9
    if (c.triggerFirst) {
      EXPECT_EQ(rig.send(DVXDRV_ACTION_TRACE_TRIGGER, r), DVXDRV_OK);
      rig.ctl.runCycles(1, 5);  // trigger in tick 10, rows to tick 14
    }
    // No cycle runs between this call and the checks, so the end of the trace and the result
    // module must both come from within the call.
    EXPECT_EQ(rig.send(c.action, r), c.result);
    EXPECT_EQ(r.record.status, c.status);
    const Module m = ReadModule();
    EXPECT_EQ(m.found, c.rows >= 0);
    if (m.found) {
      const DecodedChannel ch = Decode(m.data).channels.at(0);
      EXPECT_EQ(ch.count, static_cast<uint32_t>(c.rows));
      EXPECT_NEAR(ch.startOffset, -0.003, 1e-7);
      // Both kinds of stop begin at tick 7: it is three rows before the trigger in tick 10, and
      // also the third last of the samples up to tick 9.
      EXPECT_EQ(ch.rows.at(0).at(0), 7.0);
      EXPECT_EQ(r.record.triggered, c.triggerFirst ? 1u : 0u);
    }
    if (c.status == DVXDRV_STATUS_RUNNING) continue;
    // The driver has let go of the record.
    r.record.status = 77;
    rig.ctl.runCycles(1, 20);
    EXPECT_EQ(r.record.status, 77u);
    EXPECT_FALSE(rig.bus->trace().active);
  }
}

TEST(DriveTrace, AFailedCancelStillEndsTheTrace) {
  Rig rig;
  const uint32_t h = rig.addCounterDrive();
  rig.bus->failAction(DVXDRV_ACTION_TRACE_CANCEL, -9);
  Request r(0.1f, 0.001f, 0.0f);
  r.par(h, 1, kCount);
  ASSERT_EQ(rig.start(r), DVXDRV_OK);
  // Unlike an injected refusal of start or find, the failing code is only the answer here; the
  // trace is ended all the same.
  EXPECT_EQ(rig.send(DVXDRV_ACTION_TRACE_CANCEL, r), -9);
  EXPECT_EQ(r.record.status, DVXDRV_STATUS_ABORTED);
  EXPECT_FALSE(rig.bus->trace().active);
}

TEST(DriveTrace, DriveErrorsAreReportedWithTheirParIdNumberAndInfo) {
  struct Case {
    const char* what;
    std::function<void(Rig&, Request&, uint32_t handle)> setUp;  // before action 30
    std::function<void(Rig&)> inject;                            // once configured; null: nothing
    uint16_t status, parId, number;
    uint32_t info;
    // The drive handle is not known when the table is written. Where errorInfo reports a handle,
    // the case gives the distance to it and the check adds h.
    bool infoPlusHandle;
  };
  auto nothing = [](Rig&, Request&, uint32_t) {};
  // Status 3 is an error and 2 an abort. The expected info is the axis for an unknown ParID or a
  // missing axis, and the handle for an unknown drive. A total time of 1e5 s would need 1e8 rows,
  // which is refused for memory.
  const Case cases[] = {
      {"unknown ParID", [](Rig&, Request& r, uint32_t h) { r.par(h, 1, 777); }, nullptr, 3, 777, DVXDRV_ERR_PARID, 1,
       false},
      {"unknown trigger ParID", [](Rig&, Request& r, uint32_t h) { r.trigger(h, 2, 778, 40, 0); }, nullptr, 3, 778,
       DVXDRV_ERR_PARID, 2, false},
      {"no such axis", [](Rig&, Request& r, uint32_t h) { r.par(h, 3, kCount); }, nullptr, 3, kCount, DVXDRV_ERR_AXIS,
       3, false},
      {"unknown drive handle", [](Rig&, Request& r, uint32_t h) { r.par(h + 100, 1, kCount); }, nullptr, 3, kCount,
       DVXDRV_ERR_DRIVE, 100, true},
      {"drive made unknown before the start", [](Rig& rig, Request&, uint32_t) { rig.bus->setDriveUnknown("Drive1"); },
       nullptr, 3, kCount, DVXDRV_ERR_DRIVE, 0, true},
      {"more ParIDs on an axis than a channel holds",
       [](Rig& rig, Request& r, uint32_t) {
         // A channel has ten entry places, so ten ParIDs on one axis still fit and the eleventh is
         // the one reported.
         sim::DriveAxis wide;
         for (uint16_t p = 1; p <= 11; ++p) wide.add(p, DriveType::Int, ValueSource::constant(p));
         const uint32_t w = rig.bus->addDrive("Wide", {wide});
         for (uint16_t p = 1; p <= 11; ++p) r.par(w, 1, p);
       },
       nullptr, 3, 11, DVXDRV_ERR_CHANNELS, 1, false},
      {"too many rows for the drives", [](Rig&, Request& r, uint32_t) { r.record.totalTime = 1e5f; }, nullptr, 3, 0,
       DVXDRV_ERR_MEMORY, UINT32_MAX, false},
      {"error reported while running", nothing, [](Rig& rig) { EXPECT_TRUE(rig.bus->failTrace(7, 42, 99)); }, 3, 7, 42,
       99, false},
      {"drive leaves the bus while running", nothing, [](Rig& rig) { rig.bus->setDriveUnknown("Drive1"); }, 3, 0,
       DVXDRV_ERR_DRIVE, 0, true},
      {"abort while running", nothing, [](Rig& rig) { EXPECT_TRUE(rig.bus->abortTrace()); }, 2, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    const uint32_t h = rig.addCounterDrive();
    Request r(0.1f, 0.001f, 0.0f);
    r.par(h, 1, kCount);
    // Comes after the valid ParID of Drive1, so a bad entry stands second in the list, or the
    // drive of the first is changed.
    c.setUp(rig, r, h);
    // Start accepts even these records; what is wrong with them shows later in the status.
    ASSERT_EQ(rig.start(r), DVXDRV_OK);
    // Configuration errors come at the end of phase 20, the others at the next cycle.
    rig.ctl.runCycles(1, 2);
    EXPECT_EQ(r.record.status, DVXDRV_STATUS_RUNNING);
    EXPECT_EQ(r.record.phase, DVXDRV_PHASE_CONFIG);
    rig.ctl.runCycles(1, 1);
    if (c.inject) {
      ASSERT_EQ(r.record.status, DVXDRV_STATUS_RUNNING);
      EXPECT_EQ(r.record.phase, DVXDRV_PHASE_ARMED);
      c.inject(rig);
      // The injection only requests the error or abort. The drive cycle writes it into the record.
      rig.ctl.runCycles(1, 1);
    }
    EXPECT_EQ(r.record.status, c.status);
    EXPECT_EQ(r.record.errorParId, c.parId);
    EXPECT_EQ(r.record.errorNumber, c.number);
    EXPECT_EQ(r.record.errorInfo, c.info + (c.infoPlusHandle ? h : 0));
    EXPECT_FALSE(rig.bus->trace().active);
    EXPECT_FALSE(ReadModule().found);
    // With no trace left, both calls report that there was nothing to end.
    EXPECT_FALSE(rig.bus->failTrace(1, 2, 3));
    EXPECT_FALSE(rig.bus->abortTrace());
  }
}

// ---- Faults of the result module ----

TEST(DriveTrace, ResultFaultsSpoilTheModuleAsAsked) {
  struct Case {
    sim::ResultFault fault;
    bool found;
    uint32_t type;
    std::string error;  // of the decoder
    std::function<void(const std::vector<uint8_t>&)> check;
  };
  auto nothing = [](const std::vector<uint8_t>&) {};
  // Header, one name, one channel head and ten rows with two slots of 4 bytes: 236 bytes.
  const size_t full = 48 + 48 + 60 + 10 * 8;
  // None is the control case. WrongType leaves the bytes decodable, so only the module type gives
  // it away. Truncated takes 40 bytes off, which is five of the ten rows, while the channel head
  // still claims ten.
  const Case cases[] = {
      {sim::ResultFault::None, true, 70, "", [&](const std::vector<uint8_t>& d) { EXPECT_EQ(d.size(), full); }},
      {sim::ResultFault::Missing, false, 0, "short", nothing},
      {sim::ResultFault::WrongType, true, 71, "", nothing},
      {sim::ResultFault::Short, true, 70, "short", [](const std::vector<uint8_t>& d) { EXPECT_EQ(d.size(), 100u); }},
      {sim::ResultFault::Truncated, true, 70, "truncated",
       [&](const std::vector<uint8_t>& d) { EXPECT_EQ(d.size(), full - 40); }},
      {sim::ResultFault::BadMagic, true, 70, "header",
       [](const std::vector<uint8_t>& d) { EXPECT_STREQ(reinterpret_cast<const char*>(d.data()), "MTrcBinDat02"); }},
      {sim::ResultFault::BadVersion, true, 70, "header",
       [](const std::vector<uint8_t>& d) { EXPECT_EQ(At<uint16_t>(d, 22), 1u); }},
      {sim::ResultFault::BadFirstRecord, true, 70, "header",
       [](const std::vector<uint8_t>& d) { EXPECT_EQ(At<uint16_t>(d, 18), 48u); }},
      {sim::ResultFault::EmptyFirstName, true, 70, "no names",
       [](const std::vector<uint8_t>& d) { EXPECT_EQ(d[48], 0u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    Rig rig;
    const uint32_t h = rig.addCounterDrive();
    // Must be gone or replaced in every case. With Missing, a leftover module would let a reader
    // take the old result for the new one.
    rig.ctl.dataModules().create("DvxTrcDat", 70, std::vector<uint8_t>(200, 1));  // an older result
    rig.bus->setResultFault(c.fault);
    Request r(0.01f, 0.001f, 0.0f);
    r.par(h, 1, kCount).par(h, 1, kDown);
    ASSERT_EQ(rig.start(r), DVXDRV_OK);
    rig.send(DVXDRV_ACTION_TRACE_TRIGGER, r);
    ASSERT_TRUE(rig.finish(r));
    EXPECT_EQ(r.record.status, DVXDRV_STATUS_FINISHED);  // whatever became of the module
    const Module m = ReadModule();
    EXPECT_EQ(m.found, c.found);
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(Decode(m.data).error, c.error);
    c.check(m.data);
  }
}

TEST(DriveTrace, TheResultEditorSeesEveryModuleBeforeItIsWritten) {
  Rig rig;
  const uint32_t h = rig.addCounterDrive();
  int calls = 0;
  rig.bus->setResultEditor([&calls](std::vector<uint8_t>& data) {
    ++calls;
    // With one channel name the first channel head begins at 96, and its first entry has the type
    // at offset 22. Decode does not know 12, reads such a slot as 4 bytes and keeps the code for
    // the check.
    data[48 + 48 + 22] = 12;  // the first entry's data type
    data.push_back(0xEE);
  });
  // Makes the start itself write the result, so the editor has run once by the time it returns.
  rig.bus->setFinishAtStart(true);
  Request r(0.01f, 0.001f, 0.0f);
  r.par(h, 1, kCount);
  ASSERT_EQ(rig.start(r), DVXDRV_OK);
  EXPECT_EQ(calls, 1);
  const Module m = ReadModule();
  // The extra byte lies behind the last row. Decode does not look past the rows it expects, so the
  // module still decodes.
  EXPECT_EQ(m.data.back(), 0xEE);
  EXPECT_EQ(Decode(m.data).channels.at(0).entries.at(0).second, 12u);
  // Takes away both the editor and the finish at start: the next trace runs on normally and the
  // editor is not called again.
  rig.bus->clearFaults();
  Request next(0.01f, 0.001f, 0.0f);
  next.par(h, 1, kCount);
  ASSERT_EQ(rig.start(next), DVXDRV_OK);
  EXPECT_EQ(next.record.status, DVXDRV_STATUS_RUNNING);
  EXPECT_EQ(calls, 1);
}

TEST(DriveTrace, FinishAtStartEndsWithinActionThirty) {
  Rig rig;
  const uint32_t h = rig.addCounterDrive();
  rig.ctl.runCycles(1, 7);  // the counter holds 6
  rig.bus->setFinishAtStart(true);
  // Asks for a second of rows, half of it before the trigger. Finishing at the start ignores both
  // and gives a single row with offset 0.
  Request r(1.0f, 0.001f, -0.5f);
  r.par(h, 1, kCount).par(h, 2, sim::kParStatusWord);
  ASSERT_EQ(rig.start(r), DVXDRV_OK);
  EXPECT_EQ(r.record.status, DVXDRV_STATUS_FINISHED);
  EXPECT_EQ(r.record.triggered, 1u);
  const Decoded d = Decode(ReadModule().data);
  ASSERT_EQ(d.error, "");
  ASSERT_EQ(d.channels.size(), 2u);
  EXPECT_EQ(d.channels[0].count, 1u);
  // The row holds the value of the last tick that ran, but it is stamped with the time of the
  // call.
  EXPECT_EQ(d.channels[0].rows[0][0], 6.0);
  EXPECT_EQ(d.channels[0].startOffset, 0.0f);
  EXPECT_EQ(d.channels[0].firstStamp, siosGetTimeUsec());
  // A configuration error ends it at once as well.
  Request bad(1.0f, 0.001f, 0.0f);
  bad.par(h, 1, 999);
  // The action still returns OK; the failure is found in the status of the record.
  ASSERT_EQ(rig.start(bad), DVXDRV_OK);
  EXPECT_EQ(bad.record.status, DVXDRV_STATUS_ERROR);
  EXPECT_EQ(bad.record.errorParId, 999u);
}

// ---- Values ----

TEST(DriveBus, RowsHoldEachValueAsItsTypeStoresIt) {
  struct Case {
    DriveType type;
    double value;
    std::vector<uint8_t> slot;
    double reads;  // what value() and a reader make of it
  };
  // Narrow values sit in the low bytes and the rest of the slot is 0, even for negative ones: -3
  // is FD 00 00 00. 70000 is 0x11170, of which an Int keeps 0x1170 = 4464. The fraction of
  // -100000.4 is dropped.
  const Case cases[] = {
      {DriveType::Bool, 1.0, {1, 0, 0, 0}, 1},
      {DriveType::Bool, 0.0, {0, 0, 0, 0}, 0},
      {DriveType::Sint, -3, {0xFD, 0, 0, 0}, -3},
      {DriveType::Int, -2, {0xFE, 0xFF, 0, 0}, -2},
      {DriveType::Int, 70000, {0x70, 0x11, 0, 0}, 4464},  // keeps its low bits
      {DriveType::Dint, -100000.4, {0x60, 0x79, 0xFE, 0xFF}, -100000},
      {DriveType::Usint, 200, {200, 0, 0, 0}, 200},
      {DriveType::Uint, 65535, {0xFF, 0xFF, 0, 0}, 65535},
      {DriveType::Udint, 4000000000.0, {0x00, 0x28, 0x6B, 0xEE}, 4000000000.0},
      {DriveType::Real, 1.5, {0, 0, 0xC0, 0x3F}, 1.5},
      {DriveType::Lreal, 2.25, {0, 0, 0, 0, 0, 0, 0x02, 0x40}, 2.25},
  };
  Rig rig;
  // Eleven values are one more than a channel can hold, so the first six go to axis 1 and the
  // other five to axis 2.
  sim::DriveAxis first, second;
  for (size_t i = 0; i < std::size(cases); ++i)
    (i < 6 ? first : second).add(static_cast<uint16_t>(10 + i), cases[i].type, ValueSource::constant(cases[i].value));
  const uint32_t h = rig.bus->addDrive("Types", {first, second});
  rig.bus->setFinishAtStart(true);
  Request r(0.01f, 0.001f, 0.0f);
  for (size_t i = 0; i < std::size(cases); ++i) r.par(h, i < 6 ? 1 : 2, static_cast<uint16_t>(10 + i));
  ASSERT_EQ(rig.start(r), DVXDRV_OK);
  const Decoded d = Decode(ReadModule().data);
  ASSERT_EQ(d.channels.size(), 2u);
  // Byte position within the row, kept for each axis. It grows by the size of each slot, since an
  // Lreal takes 8 bytes and the index alone would not give the place.
  size_t at[2] = {0, 0};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const int axis = i < 6 ? 0 : 1;
    SCOPED_TRACE(i);
    EXPECT_EQ(rig.bus->value("Types", axis + 1, static_cast<uint16_t>(10 + i)), c.reads);
    const DecodedChannel& ch = d.channels[axis];
    const size_t entry = i - (axis == 0 ? 0 : 6);
    // The values of DriveType are themselves the type codes stored in the module.
    EXPECT_EQ(ch.entries.at(entry).second, static_cast<uint8_t>(c.type));
    const std::vector<uint8_t>& row = ch.raw.at(0);
    EXPECT_EQ(std::vector<uint8_t>(row.begin() + at[axis], row.begin() + at[axis] + c.slot.size()), c.slot);
    EXPECT_EQ(ch.rows[0].at(entry), c.reads);
    at[axis] += c.slot.size();
  }
}

TEST(DriveBus, SourcesFollowTheDriveCycle) {
  Rig rig;
  sim::DriveAxis axis;
  // The sine has amplitude 2, a period of 0.008 s and a mean of 1. At 1 ms per tick a period is 8
  // ticks: tick 2 gives 3 and tick 6 gives -1.
  axis.add(1, DriveType::Real, ValueSource::sine(2.0, 0.008, 1.0))
      .add(2, DriveType::Int, ValueSource::counter(10, -3))
      .add(3, DriveType::Real, ValueSource::constant(0.25));
  rig.bus->addDrive("Src", {axis});
  // Two full periods. The drive is added before the first cycle, so k is the number of the tick
  // that has just run.
  for (uint32_t k = 0; k < 16; ++k) {
    rig.ctl.runCycles(1, 1);
    SCOPED_TRACE(k);
    EXPECT_NEAR(rig.bus->value("Src", 1, 1), 1.0 + 2.0 * sin(2 * M_PI * k / 8.0), 1e-6);
    EXPECT_EQ(rig.bus->value("Src", 1, 2), 10.0 - 3.0 * k);
    EXPECT_EQ(rig.bus->value("Src", 1, 3), 0.25);
  }
}

TEST(DriveBus, TheServoAxisFollowsItsProfile) {
  Rig rig;
  sim::ServoProfile profile;  // 100 units in 0.3 s at up to 500 units/s, then a rest
  profile.dwell = 0.3;
  sim::ServoProfile off = profile;
  off.enabled = false;
  rig.bus->addDrive("Servo", {sim::DriveAxis::servoAxis(profile), sim::DriveAxis::servoAxis(off)});
  double lowest = 0, highest = 0, largestLag = 0, fastest = 0;
  int moving = 0, inPosition = 0;
  // 1.3 s. One way and its rest take 0.6 s, so this covers the way out, the way back and the start
  // of the next move.
  for (int i = 0; i < 1300; ++i) {
    rig.ctl.runCycles(1, 1);
    const double position = rig.bus->value("Servo", 1, sim::kParPosition);
    const double set = rig.bus->value("Servo", 1, sim::kParSetPosition);
    const double lag = rig.bus->value("Servo", 1, sim::kParLagError);
    const double speed = rig.bus->value("Servo", 1, sim::kParSpeed);
    const auto word = static_cast<uint16_t>(rig.bus->value("Servo", 1, sim::kParStatusWord));
    ASSERT_EQ(word & (sim::kServoReady | sim::kServoEnabled), sim::kServoReady | sim::kServoEnabled);
    // The lag is set position minus position, up to the rounding of the stored values.
    EXPECT_NEAR(lag, set - position, 1e-3);
    EXPECT_GE(set, 0.0);
    // The set position stays within the profile. The actual position may swing past it, so only
    // its extremes are checked after the loop.
    EXPECT_LE(set, profile.distance);
    lowest = std::min(lowest, position);
    highest = std::max(highest, position);
    largestLag = std::max(largestLag, fabs(lag));
    fastest = std::max(fastest, fabs(speed));
    moving += (word & sim::kServoMoving) != 0;
    inPosition += (word & sim::kServoInPosition) != 0;
    EXPECT_EQ(rig.bus->value("Servo", 2, sim::kParPosition), 0.0);
    // A disabled axis is ready but not enabled, and it does not move although its profile is
    // otherwise the same.
    EXPECT_EQ(rig.bus->value("Servo", 2, sim::kParStatusWord), sim::kServoReady);
  }
  EXPECT_NEAR(highest, profile.distance, 1.0);  // reaches the far end and comes back
  EXPECT_GT(lowest, -1.0);
  EXPECT_GT(largestLag, 0.1);  // lags while it accelerates
  EXPECT_LT(largestLag, 5.0);
  // The real speed may miss the set speed by up to a tenth, so 450 to 550 units/s pass.
  EXPECT_NEAR(fastest, profile.speed, 0.1 * profile.speed);
  // Two moves of 0.3 s make about 600 ticks, and the limit leaves room for how the bit changes at
  // their ends.
  EXPECT_GT(moving, 500);
  EXPECT_GT(inPosition, 300);
}

// ---- Drive cycle ----

TEST(DriveBus, TheDriveCycleIsTheTracersBaseCycle) {
  struct Case {
    const char* what;
    uint16_t simulationWord;
    uint32_t counterStart;
    uint32_t setting;
    uint32_t cycle;
    uint64_t ticksIn10Cycles;  // of task class 1, from the first
    uint32_t sampleUsec;       // for a requested 0.001 s
  };
  // Ten cycles of task class 1 run from 1000 to 10000 us. At 400 us that span holds 22 whole drive
  // cycles, and with the first tick 23; at 500 us it is 18 + 1. A sample time of 1000 us is 2.5
  // cycles of 400 us and is rounded up to 3, which gives 1200.
  const Case cases[] = {
      {"simulated target: task class 1", 3, 0, 0, 1000, 10, 1000},
      {"controller: 400 us", 0, 0, 0, 400, 23, 1200},
      {"controller, the counter wraps", 0, 0xFFFFFFFFu - 4500u, 0, 400, 23, 1200},
      {"set: 500 us", 3, 0, 500, 500, 19, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Options options;
    options.simulationWord = c.simulationWord;
    options.counterStart = c.counterStart;
    Rig rig(options);
    // A setting of 0 leaves the choice of the cycle to the bus. It is made before the first cycle
    // runs, so the whole count uses one drive cycle.
    rig.bus->setCycleUsec(c.setting);
    EXPECT_EQ(rig.bus->cycleUsec(), c.cycle);
    rig.ctl.runCycles(1, 10);
    EXPECT_EQ(rig.bus->cycles(), c.ticksIn10Cycles);
    const uint32_t h = rig.addCounterDrive();
    Request r(0.01f, 0.001f, 0.0f);
    r.par(h, 1, kCount);
    ASSERT_EQ(rig.start(r), DVXDRV_OK);
    EXPECT_EQ(rig.bus->trace().sampleUsec, c.sampleUsec);
  }
}

TEST(DriveTrace, TheConfigurationLastsTheCyclesSet) {
  for (uint32_t cycles : {0u, 1u, 10u}) {
    SCOPED_TRACE(cycles);
    Rig rig;
    const uint32_t h = rig.addCounterDrive();
    rig.bus->setConfigCycles(cycles);
    Request r(0.01f, 0.001f, 0.0f);
    r.par(h, 1, kCount);
    ASSERT_EQ(rig.start(r), DVXDRV_OK);
    if (cycles > 0) {
      EXPECT_EQ(r.record.phase, DVXDRV_PHASE_CONFIG);
      // One cycle short of the number set the trace must still be configuring; the next cycle arms
      // it. With 0 it is armed as soon as the start returns.
      rig.ctl.runCycles(1, cycles - 1);
      EXPECT_EQ(r.record.phase, DVXDRV_PHASE_CONFIG);
      rig.ctl.runCycles(1, 1);
    }
    EXPECT_EQ(r.record.phase, DVXDRV_PHASE_ARMED);
    EXPECT_EQ(rig.bus->trace().phase, DVXDRV_PHASE_ARMED);
  }
}

TEST(DriveBus, RunsOnTheRealClock) {
  sim::Options options;
  options.clock = sim::ClockMode::Real;
  Rig rig(options);
  const uint32_t h = rig.addCounterDrive();
  Request r(0.02f, 0.001f, -0.005f);
  // The threshold lies 20 ticks ahead of the present count. This leaves time for the configuration
  // and the five rows before the trigger, and the condition is still false when the trace is
  // armed.
  r.par(h, 1, kCount).trigger(h, 1, kCount, 44, static_cast<float>(rig.bus->value("Drive1", 1, kCount) + 20));
  const uint32_t before = siosGetTimeUsec();
  ASSERT_EQ(rig.start(r), DVXDRV_OK);
  // At most 5 s of real time for a trace of 20 ms, so a slow machine does not fail the test.
  ASSERT_TRUE(rig.ctl.runUntil([&r] { return r.status() != DVXDRV_STATUS_RUNNING; }, 5000000));
  EXPECT_EQ(r.status(), DVXDRV_STATUS_FINISHED);
  const uint32_t after = siosGetTimeUsec();
  const Decoded d = Decode(ReadModule().data);
  ASSERT_EQ(d.error, "");
  const DecodedChannel& ch = d.channels.at(0);
  ASSERT_EQ(ch.count, 20u);
  EXPECT_NEAR(ch.startOffset, -0.005, 1e-7);
  for (uint32_t i = 1; i < ch.count; ++i) EXPECT_EQ(ch.rows[i][0], ch.rows[0][0] + i);  // no cycle lost
  // Unsigned differences from before compare correctly even if the microsecond counter passes its
  // end during the trace.
  EXPECT_LE(ch.firstStamp - before, after - before);  // between the two, across a wrap too
}

}  // namespace
