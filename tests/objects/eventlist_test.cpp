// The trace object's event list: the library's latest logbook entries as four string arrays,
// newest first, built in host containers from the ring of record ids and the logbook.
#include "objects/EventList.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ovtrace/OvTrace.h>
#include <rtapi/rt_api.h>
#include <sim/Controller.h>
#include <sim/Logbooks.h>
#include <sim/ObjectHost.h>

#include "objects/HostApi.h"
#include "objects/ObjectsFixture.h"
#include "platform/EventLog.h"
#include "support/StatusExpect.h"

namespace {

using Item = KX::Core::ILogHandler::bdata_t;
using Texts = std::vector<std::string>;

struct Column {
  const char* name;
  OvTrace2::EventFill fill;
};
const Column kColumns[] = {
    {"severity", &OvTrace2::FillEventSeverity},
    {"id", &OvTrace2::FillEventID},
    {"text", &OvTrace2::FillEventText},
    {"time", &OvTrace2::FillEventTime},
};

struct Read {
  int32_t status;
  Texts texts;
  bool empty;  // the container holds nothing
};

// Host functions that can be made to refuse, the rest are the host's own.
int32_t g_copiesLeft = -1;  // -1: every copy works; n: n more copies work, then they fail
bool g_refuseArrays = false;
int32_t RefusingInitArray(ovix_var_container_t* v, uint32_t type, uint32_t count) {
  if (g_refuseArrays) {  // as the host refuses: what the container held is released first
    reinterpret_cast<ovixFreeVariable_fn>(_im_ovixApiGetExport(OVIX_ID_FreeVariable))(v);
    return 0;
  }
  return reinterpret_cast<ovixInitTypeArrayVar_fn>(_im_ovixApiGetExport(OVIX_ID_InitTypeArrayVar))(v, type, count);
}
int32_t FailingCopy(_ovix_string_impl_t* e, const char* text) {
  auto* copy = reinterpret_cast<ovixStringAttachCopy_fn>(_im_ovixApiGetExport(OVIX_ID_StringAttachCopy));
  if (g_copiesLeft == 0) {
    copy(e, nullptr);  // the host's own refusal: the element ends empty
    return 0;
  }
  if (g_copiesLeft > 0) --g_copiesLeft;
  return copy(e, text);
}
void* StrictExport(uint32_t id) {
  if (id == OVIX_ID_InitTypeArrayVar) return reinterpret_cast<void*>(&RefusingInitArray);
  if (id == OVIX_ID_StringAttachCopy) return reinterpret_cast<void*>(&FailingCopy);
  return _im_ovixApiGetExport(id);
}

// A booted controller without the module: the list is built straight from the ring and
// "$diag", as the trace object's getters build it.
class EventListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ovtrace::EventLogStaticConstruct();
    ovtrace::HostApiStaticConstruct();
    g_copiesLeft = -1;
    g_refuseArrays = false;
    controller_.addSymbol(OVIX_API_EXPORT_NAME, reinterpret_cast<void*>(&StrictExport));
    books().setClock([this] { return clockUs_; });
  }
  void TearDown() override {
    books().setClock({});
    ovtrace::HostApiStaticConstruct();
    ovtrace::EventLogStaticConstruct();
    EXPECT_EQ(host().liveStorage(), 0u) << "host storage left live";
    EXPECT_EQ(host().violations(), 0u);
    EXPECT_EQ(controller_.heap().blocksInUse(), 0);
  }

  sim::ObjectHost& host() { return controller_.objectHost(); }
  sim::Logbooks& books() { return controller_.logbooks(); }
  void UseDiag(uint32_t sizeBytes = 204800) {
    uint32_t handle = 0;
    ASSERT_EQ(eventLogCreate("$diag", sizeBytes, 3, &handle), 0);
    ASSERT_EQ(GetOrvaneEventLogbook(), handle);
  }

  // One property read: the array as texts, the container released again.
  Read read(OvTrace2::EventFill fill) {
    ovix_var_container_t v = host().makeDint(1);  // the host hands in what it holds
    Read r;
    r.status = OvTrace2::PrepareEventArrayData(&v, fill);
    r.empty = v.type == OVIX_TYPE_EMPTY;
    if (auto texts = sim::ObjectHost::readStringArray(v)) r.texts = *texts;
    host().free(v);
    return r;
  }
  Texts texts(OvTrace2::EventFill fill) {
    const Read r = read(fill);
    EXPECT_STATUS(r.status, OVTRACE_S_OK);
    return r.texts;
  }

  sim::Controller controller_;
  uint64_t clockUs_ = 1500000000123457ull;
};

TEST_F(EventListTest, WithoutEntriesEachArrayHoldsOneEmptyText) {
  UseDiag();
  for (const Column& c : kColumns) EXPECT_EQ(texts(c.fill), Texts{""}) << c.name;
}

TEST_F(EventListTest, ThreeEntriesShowNewestFirstInAllFourArrays) {
  UseDiag();
  const uint32_t count = 32;
  const Item full[] = {{Item::kUnsigned, 4, &count}};
  LogTraceEvent(OVTRACE_E_DATAPOINT_ARGUMENT, "%s('%s') failed (see EventID).", "AddDataPoint", "x");
  clockUs_ += 1500000;
  LogTraceIssue(OVTRACE_E_LIST_FULL, 1, full);
  clockUs_ += 1;
  LogTraceEvent(OVTRACE_E_NO_MEMORY, "out of memory");

  EXPECT_EQ(texts(&OvTrace2::FillEventSeverity), (Texts{"Error", "Warning", "Warning"}));
  EXPECT_EQ(texts(&OvTrace2::FillEventID), (Texts{"-1050673151", "-2124414946", "-2124414944"}));
  EXPECT_EQ(texts(&OvTrace2::FillEventText), (Texts{"out of memory", "Data point list is full (32 data points)",
                                                    "AddDataPoint('x') failed (see EventID)."}));
  EXPECT_EQ(texts(&OvTrace2::FillEventTime),
            (Texts{"2017-07-14 02:40:01.623458", "2017-07-14 02:40:01.623457", "2017-07-14 02:40:00.123457"}));
}

TEST_F(EventListTest, TwentyEntriesShowTheTenNewestAcrossTheRingsWrap) {
  UseDiag();
  for (int i = 1; i <= 20; ++i) LogTraceEvent(OVTRACE_I_SUCCEEDED, "entry %d", i);
  ASSERT_EQ(GetNextSlotOfOrvaneEventRecords() % kOrvaneEventRecordSlots, 4u);  // the newest sits at slot 3
  Texts expected;
  for (int i = 20; i > 10; --i) expected.push_back("entry " + std::to_string(i));
  EXPECT_EQ(texts(&OvTrace2::FillEventText), expected);
  EXPECT_EQ(texts(&OvTrace2::FillEventSeverity), Texts(10, "Information"));
}

TEST_F(EventListTest, EventIdsShowAsSignedNumbers) {
  UseDiag();
  const int32_t ids[] = {0x01600000,
                         OVTRACE_I_OBJECTS_PUBLISHED,
                         OVTRACE_E_DATAPOINT_ARGUMENT,
                         OVTRACE_E_HOST_RESULT,
                         static_cast<int32_t>(0x80000000u),
                         0x7FFFFFFF};
  for (int32_t id : ids) LogTraceEvent(id, "x");
  EXPECT_EQ(texts(&OvTrace2::FillEventID),
            (Texts{"2147483647", "-2147483648", "-1050672950", "-2124414944", "1096810503", "23068672"}));
  EXPECT_EQ(texts(&OvTrace2::FillEventSeverity),
            (Texts{"Information", "Warning", "Error", "Warning", "Information", "Success"}));
}

TEST_F(EventListTest, SeverityNames) {
  const struct {
    uint32_t severity;
    const char* name;
  } cases[] = {{0, "Success"}, {1, "Information"}, {2, "Warning"}, {3, "Error"}, {4, "Debug"},
               {5, ""},        {0xFFFFFFFFu, ""}};
  for (const auto& c : cases) EXPECT_STREQ(OvTrace2::EventSeverityName(c.severity), c.name) << c.severity;
}

TEST_F(EventListTest, TimesAreUtcWithRoundedMicroseconds) {
  const struct {
    uint32_t seconds, nanoseconds;
    const char* text;
  } cases[] = {
      {1500000000, 123456789, "2017-07-14 02:40:00.123457"},
      {0, 0, "1970-01-01 00:00:00.000000"},
      {0, 499, "1970-01-01 00:00:00.000000"},
      {0, 500, "1970-01-01 00:00:00.000001"},
      {1500000000, 999999499, "2017-07-14 02:40:00.999999"},
      // Rounded up to a whole second: the second carries, no seventh digit.
      {1500000000, 999999500, "2017-07-14 02:40:01.000000"},
      {951782400, 0, "2000-02-29 00:00:00.000000"},
      {1709251199, 0, "2024-02-29 23:59:59.000000"},
      {4294967295u, 0, "2106-02-07 06:28:15.000000"},
      {4294967295u, 999999999, "2106-02-07 06:28:16.000000"},
  };
  for (const auto& c : cases) {
    char text[OvTrace2::kEventTimeRoom];
    OvTrace2::FormatEventTime(c.seconds, c.nanoseconds, text);
    EXPECT_STREQ(text, c.text) << c.seconds << " s " << c.nanoseconds << " ns";
  }
}

TEST_F(EventListTest, DescriptionsOfTextsAndOfCodedData) {
  UseDiag();
  const uint32_t count = 32;
  const float configured = 0.0025f, applied = 0.003f;
  const std::string longName(75, 'n');
  const Item listFull[] = {{Item::kUnsigned, 4, &count}};
  const Item added[] = {{Item::kText, 0xFFFF, "Tank:level"}};
  const Item adjusted[] = {{Item::kFloat, 4, &configured}, {Item::kFloat, 4, &applied}};
  const Item longAdded[] = {{Item::kText, 0xFFFF, longName.c_str()}};
  const struct {
    const char* what;
    int32_t id;
    const Item* items;  // null: a text entry
    unsigned count;
    const char* text;
    std::string shown;
  } cases[] = {
      {"text", OVTRACE_E_FILE_IO, nullptr, 0, "SaveData: device not found.", "SaveData: device not found."},
      {"empty text", OVTRACE_I_SUCCEEDED, nullptr, 0, "", ""},
      {"integer item", OVTRACE_E_LIST_FULL, listFull, 1, nullptr, "Data point list is full (32 data points)"},
      {"text item", OVTRACE_I_DATAPOINT_ADDED, added, 1, nullptr, "Data point 'Tank:level' added to the trace"},
      {"two REAL items", OVTRACE_I_SAMPLE_TIME_ADJUSTED, adjusted, 2, nullptr,
       "Sample time 0.0025 s adjusted to 0.003 s (a multiple of the task cycle)"},
      {"item missing", OVTRACE_E_LIST_FULL, nullptr, 0, nullptr, "Data point list is full (? data points)"},
      {"no text for the id", 0x41600099, listFull, 1, nullptr, ""},
      {"cut to 80 characters", OVTRACE_I_DATAPOINT_ADDED, longAdded, 1, nullptr,
       ("Data point '" + longName + "' added to the trace").substr(0, 80)},
  };
  for (const auto& c : cases) {
    if (c.text != nullptr)
      LogTraceEvent(c.id, "%s", c.text);
    else
      LogTraceIssue(c.id, c.count, c.items);
  }
  // An entry of another data format counts, with an empty text.
  uint32_t recordId = 0;
  ASSERT_EQ(eventLogWrite(GetOrvaneEventLogbook(), OVTRACE_I_SUCCEEDED, 0, 0, 3, 4, "abc", "OvTrace", &recordId), 0);
  AddEventRecordIdToTable(recordId);

  const Texts shown = texts(&OvTrace2::FillEventText);
  ASSERT_EQ(shown.size(), 9u);
  EXPECT_EQ(shown[0], "");
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(shown[8 - i], cases[i].shown) << cases[i].what;
}

TEST_F(EventListTest, EntriesThatCannotBeReadLeaveTheirElementToTheNext) {
  // Room for three entries: the two oldest of five are overwritten in the logbook, and a record
  // id that never existed sits between the others.
  UseDiag(3 * (sim::Logbooks::kEntryOverhead + 8));
  for (int i = 1; i <= 4; ++i) LogTraceEvent(OVTRACE_I_SUCCEEDED, "e%d", i);
  AddEventRecordIdToTable(0x7FFF0000);
  LogTraceEvent(OVTRACE_I_SUCCEEDED, "e5");
  ASSERT_EQ(GetCountOfOrvaneEventRecords(), 6u);
  EXPECT_EQ(texts(&OvTrace2::FillEventText), (Texts{"e5", "e4", "e3", "", "", ""}));
  for (const Column& c : kColumns) {
    const Texts t = texts(c.fill);
    ASSERT_EQ(t.size(), 6u) << c.name;
    EXPECT_EQ(Texts(t.begin() + 3, t.end()), Texts(3, "")) << c.name;
    for (size_t i = 0; i < 3; ++i) EXPECT_NE(t[i], "") << c.name << " " << i;
  }
}

TEST_F(EventListTest, WithoutALogbookEveryElementIsEmpty) {
  // Record ids in the ring, but "$diag" is gone and may not be created.
  AddEventRecordIdToTable(1);
  AddEventRecordIdToTable(2);
  ASSERT_EQ(GetOrvaneEventLogbook(), 0u);
  for (const Column& c : kColumns) EXPECT_EQ(texts(c.fill), (Texts{"", ""})) << c.name;
  EXPECT_FALSE(books().exists("$diag"));
}

TEST_F(EventListTest, HostFailuresAbortTheReadAndLeaveNothing) {
  UseDiag();
  const uint32_t count = 32;
  const Item listFull[] = {{Item::kUnsigned, 4, &count}};
  LogTraceIssue(OVTRACE_E_LIST_FULL, 1, listFull);
  LogTraceEvent(OVTRACE_E_FILE_IO, "SaveData: device not found.");
  LogTraceEvent(OVTRACE_E_FILE_IO, "SaveData: file not written.");

  g_refuseArrays = true;
  for (const Column& c : kColumns) {
    const Read r = read(c.fill);
    EXPECT_STATUS(r.status, OVTRACE_E_HOST_RESULT) << c.name;
    EXPECT_TRUE(r.empty) << c.name;
  }
  g_refuseArrays = false;

  // The host refuses the third copy (the coded entry's text): the array built so far is freed.
  for (const OvTrace2::EventFill fill : {&OvTrace2::FillEventID, &OvTrace2::FillEventText, &OvTrace2::FillEventTime}) {
    g_copiesLeft = 2;
    const Read r = read(fill);
    EXPECT_STATUS(r.status, OVTRACE_E_HOST_RESULT);
    EXPECT_TRUE(r.empty);
  }
  g_copiesLeft = -1;
  // Severities are constant texts and need no copy.
  g_copiesLeft = 0;
  EXPECT_EQ(texts(&OvTrace2::FillEventSeverity), Texts(3, "Warning"));
  g_copiesLeft = -1;

  // No memory for the newest entry's data.
  controller_.heap().failNth(1);
  const Read r = read(&OvTrace2::FillEventText);
  EXPECT_STATUS(r.status, OVTRACE_E_HOST_RESULT);
  EXPECT_TRUE(r.empty);
  EXPECT_EQ(controller_.heap().failuresInjected(), 1u);

  // All of it again, working: nothing was lost.
  EXPECT_EQ(texts(&OvTrace2::FillEventText), (Texts{"SaveData: file not written.", "SaveData: device not found.",
                                                    "Data point list is full (32 data points)"}));
}

}  // namespace

namespace {

// The same list through the published trace object, as the front end reads it.
class TraceObjectEventListTest : public objects_test::ObjectsFixture {
 protected:
  Texts property(const char* name) {
    ovix_var_container_t v = sim::ObjectHost::empty();
    EXPECT_EQ(sim::ObjectHost::getVal(traceObject(), name, v), 0) << name;
    const auto texts = sim::ObjectHost::readStringArray(v);
    host().free(v);
    return texts.value_or(Texts{"(no array)"});
  }
};

TEST_F(TraceObjectEventListTest, PropertiesShowTheLibrarysEntries) {
  ASSERT_NE(traceObject(), nullptr);
  LogTraceEvent(OVTRACE_E_FILE_IO, "SaveData: device not found.");
  // The newest is the entry above, the one before it the publication of the objects at start.
  const Texts severity = property("strArraySeverity");
  const Texts ids = property("strArrayEventID");
  const Texts text = property("strArrayDescription");
  const Texts time = property("strArrayTime");
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(Texts(severity.begin(), severity.begin() + 2), (Texts{"Warning", "Information"}));
  EXPECT_EQ(Texts(ids.begin(), ids.begin() + 2), (Texts{"-2124414950", "1096810503"}));
  EXPECT_EQ(Texts(text.begin(), text.begin() + 2),
            (Texts{"SaveData: device not found.", "Trace objects published (version 5.5.0, build 660)"}));
  EXPECT_EQ(time.size(), ids.size());
  EXPECT_EQ(time[0].size(), 26u);
}

}  // namespace
