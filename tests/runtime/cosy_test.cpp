// Configuration system (cosy* calls) and its XML store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <rtapi/rt_api.h>

#include "sim/Config.h"
#include "sim/Controller.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Writes configuration elements through the cosy* calls and reads them back through new handles,
// the store's own lists and the XML files. Creating or opening an element gives a handle; changes
// stay with that handle until cosySaveElement writes the file, and cosyCloseElement drops what was
// not saved, so a test saves before it reopens. Opening and creating answer 0 on failure, and the
// other calls report a refusal with 0 too. The fixture boots a controller for each test, and
// makeStored fills its store with a standard element. Fault tests arm the store or place broken
// files in its folder.
const char kName[] = "pavoOrvane/TraceCfg";
const char kInstance[] = "NewTraceConfig";

// Reads a value as text so that tests can compare it directly, with "<fail>" for a refused read.
// The buffer holds 255 characters; a longer value would come back cut without counting as a
// failure.
std::string property(CosyHandle h, const char* path, const char* type = "STRING") {
  char buffer[256] = {};
  // A wrong start value, so that a call that leaves the length unset is caught by the comparison
  // below.
  uint32_t length = 99;
  if (!cosyGetPropertyValue(h, path, type, sizeof buffer, buffer, &length)) return "<fail>";
  EXPECT_EQ(length, strlen(buffer));
  return buffer;
}

// Gives "<fail>" for a group without value as well as for a path that is missing or belongs to a
// property. The length output is optional and left out here.
std::string groupValue(CosyHandle h, const char* path) {
  char buffer[256] = {};
  return cosyGetGroupValue(h, path, sizeof buffer, buffer, nullptr) ? buffer : "<fail>";
}

// Binary mode keeps the bytes as they are, which the comparisons of whole files rely on.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Collects what a visit reports. The visit stops once stopAt entries are seen; the default is too
// large to be reached, so by default it runs to its end.
struct Visit {
  std::vector<std::string> seen;
  size_t stopAt = SIZE_MAX;
};

// Records a member as "path=type", where a group has the type GROUP. Returning 0 asks the
// iteration to stop, 1 to go on.
int32_t recordMember(void* context, CosyHandle, const char* path, const char* text) {
  auto* v = static_cast<Visit*>(context);
  v->seen.push_back(std::string(path) + "=" + text);
  return v->seen.size() == v->stopAt ? 0 : 1;
}

class CosyTest : public ::testing::Test {
 protected:
  sim::Controller ctl;
  // Bound to the controller's store, so ctl has to stay declared before it.
  sim::ConfigStore& store = ctl.config();

  // An element with a group, a group with value and properties, saved and closed.
  void makeStored(const char* name = kName, const char* instance = kInstance, const char* type = "tracecfg") {
    CosyHandle h = cosyCreateElement(name, instance, type, "pavoOrvane");
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(cosySetElementVersion(h, "5.5.0"));
    ASSERT_TRUE(cosySetProperty(h, "pavoOrvaneTypeID", "STRING", "TraceCfg", 0));
    ASSERT_TRUE(cosyAddGroup(h, "TrcDataPointList", nullptr));
    ASSERT_TRUE(cosySetProperty(h, "TrcDataPointList/TrcDataPoint[1]", "STRING", "Task:var", 0));
    ASSERT_TRUE(cosySetProperty(h, "TrcDataPointList/TrcDataPoint[2]", "STRING", "", 0));
    ASSERT_TRUE(cosyAddGroup(h, "TrcTimingSettings/TrcPVTaskClass", "TrcCyclic_1"));
    ASSERT_TRUE(cosySetProperty(h, "TrcTimingSettings/TrcPVTaskClass/TrcPLCSampleTime", "REAL", "0.0004", 0));
    ASSERT_TRUE(cosySetProperty(h, "TrcTimingSettings/Count", "DINT", "-7", 0));
    ASSERT_TRUE(cosySaveElement(h));
    ASSERT_TRUE(cosyCloseElement(h));
  }

  std::vector<std::string> folderEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(store.folder()))
      names.push_back(e.path().filename().string());
    // A directory is read in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Reads back through a new handle what makeStored wrote, then checks the same element in the
// store's list and in the text of its file.
TEST_F(CosyTest, RoundTripOfEveryCall) {
  makeStored();
  CosyHandle h = cosyOpenElement(kName, kInstance);
  ASSERT_NE(h, 0u);
  char text[32];
  ASSERT_TRUE(cosyGetElementType(h, sizeof text, text));
  EXPECT_STREQ(text, "tracecfg");
  ASSERT_TRUE(cosyGetElementVersion(h, sizeof text, text));
  EXPECT_STREQ(text, "5.5.0");
  EXPECT_EQ(property(h, "pavoOrvaneTypeID"), "TraceCfg");
  EXPECT_EQ(property(h, "TrcDataPointList/TrcDataPoint[1]"), "Task:var");
  EXPECT_EQ(property(h, "TrcDataPointList/TrcDataPoint[2]"), "");
  // The type is given in lower case although it was set as REAL, so type names match without
  // regard to case.
  EXPECT_EQ(property(h, "TrcTimingSettings/TrcPVTaskClass/TrcPLCSampleTime", "real"), "0.0004");
  EXPECT_EQ(property(h, "TrcTimingSettings/Count", "DINT"), "-7");
  // The size counts the terminating zero: 8 characters give 9, an empty value gives 1, and 0 is
  // left for a property that does not exist.
  EXPECT_EQ(cosyGetPropertySize(h, "TrcDataPointList/TrcDataPoint[1]"), 9u);
  EXPECT_EQ(cosyGetPropertySize(h, "TrcDataPointList/TrcDataPoint[2]"), 1u);
  ASSERT_TRUE(cosyGetPropertyType(h, "TrcTimingSettings/Count", sizeof text, text));
  EXPECT_STREQ(text, "DINT");
  EXPECT_EQ(groupValue(h, "TrcTimingSettings/TrcPVTaskClass"), "TrcCyclic_1");
  EXPECT_EQ(groupValue(h, "TrcDataPointList"), "<fail>");  // a group without value
  EXPECT_TRUE(cosyCloseElement(h));

  const auto list = store.elements();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, kName);
  EXPECT_EQ(list[0].instance, kInstance);
  EXPECT_EQ(list[0].type, "tracecfg");
  EXPECT_EQ(list[0].owner, "pavoOrvane");
  EXPECT_EQ(list[0].version, "5.5.0");
  // The slash in the name becomes a plus, and a dot separates name and instance.
  EXPECT_EQ(list[0].file.filename(), "pavoOrvane+TraceCfg.NewTraceConfig.xml");

  // Readable by hand: one member per indented line, names as given.
  const std::string xml = store.elementText(kName, kInstance).value();
  // The line break belongs to the expected text, so the layout is checked along with the content.
  EXPECT_THAT(xml, HasSubstr("<element name=\"pavoOrvane/TraceCfg\" instance=\"NewTraceConfig\" "
                             "type=\"tracecfg\" owner=\"pavoOrvane\" version=\"5.5.0\">\n"));
  EXPECT_THAT(xml, HasSubstr("\n  <property path=\"TrcDataPointList/TrcDataPoint[1]\" "
                             "type=\"STRING\">Task:var</property>\n"));
  EXPECT_THAT(xml, HasSubstr("\n  <group path=\"TrcTimingSettings/TrcPVTaskClass\" "
                             "value=\"TrcCyclic_1\" />\n"));
  EXPECT_EQ(store.openHandles(), 0u);
}

TEST_F(CosyTest, PropertyTypesAndValues) {
  // A value is accepted only if its text fits the type. The type is then stored in capitals, so
  // "real" is kept as REAL; refused cases leave storedType empty because it is not looked at.
  struct Case {
    const char* type;
    const char* value;
    bool accepted;
    const char* storedType;
  };
  // Several cases sit at the limits: 2147483648 is one above the largest DINT, -32769 is one below
  // the smallest INT, and -1 is below the range of UDINT. An unknown or empty type is refused
  // whatever the value.
  const Case cases[] = {
      {"STRING", "any text <&> \"quoted\"", true, "STRING"},
      {"REAL", "1.23457e+06", true, "REAL"},
      {"real", "5", true, "REAL"},
      {"REAL", "abc", false, ""},
      {"REAL", "", false, ""},
      {"LREAL", "-1e-300", true, "LREAL"},
      {"DINT", "-2147483648", true, "DINT"},
      {"DINT", "2147483648", false, ""},
      {"DINT", "12x", false, ""},
      {"INT", "-32769", false, ""},
      {"UDINT", "4294967295", true, "UDINT"},
      {"UDINT", "-1", false, ""},
      {"USINT", "255", true, "USINT"},
      {"BOOL", "TRUE", true, "BOOL"},
      {"BOOL", "yes", false, ""},
      {"FLOAT", "1", false, ""},
      {"", "1", false, ""},
  };
  CosyHandle h = cosyCreateElement("a", "b", "t", "o");
  ASSERT_NE(h, 0u);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value);
    // Each case gets its own path, so a refused value can be shown to have left no member behind.
    const std::string path = "P" + std::to_string(++n);
    EXPECT_EQ(cosySetProperty(h, path.c_str(), c.type, c.value, 0) != 0, c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(cosyGetPropertySize(h, path.c_str()), 0u);
      continue;
    }
    char type[16];
    ASSERT_TRUE(cosyGetPropertyType(h, path.c_str(), sizeof type, type));
    EXPECT_STREQ(type, c.storedType);
    EXPECT_EQ(property(h, path.c_str(), c.storedType), c.value);
  }
  ASSERT_TRUE(cosySaveElement(h));
  ASSERT_TRUE(cosyCloseElement(h));
  h = cosyOpenElement("a", "b");
  // P1 and P2 are the first two cases. Reading them after a save shows that markup characters and
  // the notation of a number pass through the file unchanged.
  EXPECT_EQ(property(h, "P1"), "any text <&> \"quoted\"");
  EXPECT_EQ(property(h, "P2", "REAL"), "1.23457e+06");
  cosyCloseElement(h);
}

TEST_F(CosyTest, TextsSurviveTheFile) {
  const std::string texts[] = {" ",      "  padded  ",  "two\nlines", "tab\there", "Gr\u00FC\u00DFe",
                               "<&>'\"", "\x01control", "]]>"};
  CosyHandle h = cosyCreateElement("a", "b", "t", "o");
  int n = 0;
  for (const std::string& t : texts) {
    const std::string p = "P" + std::to_string(++n), g = "G" + std::to_string(n);
    ASSERT_TRUE(cosySetProperty(h, p.c_str(), "STRING", t.c_str(), 0));
    ASSERT_TRUE(cosyAddGroup(h, g.c_str(), t.c_str()));
  }
  ASSERT_TRUE(cosySetElementVersion(h, "1 \"2\""));
  ASSERT_TRUE(cosySaveElement(h));
  cosyCloseElement(h);
  h = cosyOpenElement("a", "b");
  ASSERT_NE(h, 0u) << store.lastError();
  n = 0;
  for (const std::string& t : texts) {
    SCOPED_TRACE(n + 1);
    const std::string p = "P" + std::to_string(++n), g = "G" + std::to_string(n);
    EXPECT_EQ(property(h, p.c_str()), t);
    EXPECT_EQ(groupValue(h, g.c_str()), t);
  }
  char version[16];
  ASSERT_TRUE(cosyGetElementVersion(h, sizeof version, version));
  EXPECT_STREQ(version, "1 \"2\"");
  cosyCloseElement(h);
}

// There are two rules for short buffers: a property value is cut to fit, while type, version and
// group value are refused unless the whole text fits.
TEST_F(CosyTest, ValueReadsIntoCallerBuffer) {
  makeStored();
  CosyHandle h = cosyOpenElement(kName, kInstance);
  const char* path = "TrcDataPointList/TrcDataPoint[1]";  // "Task:var"
  char buffer[16];
  uint32_t length = 0;
  // A short buffer gets the start of the value, terminated.
  memset(buffer, 'x', sizeof buffer);
  // Size 5 leaves room for 4 characters and the zero, and the length tells the 4 that were copied,
  // not the 8 of the full value.
  ASSERT_TRUE(cosyGetPropertyValue(h, path, "STRING", 5, buffer, &length));
  EXPECT_STREQ(buffer, "Task");
  EXPECT_EQ(length, 4u);
  // Still the filler, so nothing was written beyond the five bytes that were offered.
  EXPECT_EQ(buffer[5], 'x');
  EXPECT_FALSE(cosyGetPropertyValue(h, path, "STRING", 0, buffer, &length));
  EXPECT_FALSE(cosyGetPropertyValue(h, path, "STRING", sizeof buffer, nullptr, &length));
  // Only the property's own type or STRING reads it.
  EXPECT_FALSE(cosyGetPropertyValue(h, path, "REAL", sizeof buffer, buffer, &length));
  // Count is a DINT: STRING reads it as its text, but another number type such as REAL does not.
  EXPECT_EQ(property(h, "TrcTimingSettings/Count", "STRING"), "-7");
  EXPECT_EQ(property(h, "TrcTimingSettings/Count", "REAL"), "<fail>");
  // Type, version and group value need the whole text to fit.
  EXPECT_FALSE(cosyGetElementType(h, 8, buffer));  // "tracecfg" + zero is 9
  EXPECT_TRUE(cosyGetElementType(h, 9, buffer));
  // "TrcCyclic_1" has 11 characters and so needs 12 bytes. The reported length leaves out the
  // zero.
  EXPECT_FALSE(cosyGetGroupValue(h, "TrcTimingSettings/TrcPVTaskClass", 11, buffer, &length));
  ASSERT_TRUE(cosyGetGroupValue(h, "TrcTimingSettings/TrcPVTaskClass", 12, buffer, &length));
  EXPECT_EQ(length, 11u);
  cosyCloseElement(h);
}

// A group can have no value, an empty value or a text, and these stay distinct. Adding an existing
// group is allowed and changes its value only when one is given.
TEST_F(CosyTest, GroupsAndMemberKinds) {
  CosyHandle h = cosyCreateElement("a", "b", "t", "o");
  ASSERT_TRUE(cosyAddGroup(h, "G", "one"));
  ASSERT_TRUE(cosyAddGroup(h, "G", nullptr));  // again without value: the value stays
  EXPECT_EQ(groupValue(h, "G"), "one");
  ASSERT_TRUE(cosyAddGroup(h, "G", "two"));
  EXPECT_EQ(groupValue(h, "G"), "two");
  ASSERT_TRUE(cosySetGroupValue(h, "G", ""));
  EXPECT_EQ(groupValue(h, "G"), "");
  // Null takes the value away, so the read is refused; the empty text set before was a value and
  // could be read.
  ASSERT_TRUE(cosySetGroupValue(h, "G", nullptr));
  EXPECT_EQ(groupValue(h, "G"), "<fail>");
  ASSERT_TRUE(cosySetProperty(h, "P", "STRING", "v", 0));
  // A path is either a group or a property.
  EXPECT_FALSE(cosyAddGroup(h, "P", "x"));
  EXPECT_FALSE(cosySetGroupValue(h, "P", "x"));
  EXPECT_EQ(groupValue(h, "P"), "<fail>");
  EXPECT_FALSE(cosySetProperty(h, "G", "STRING", "x", 0));
  EXPECT_EQ(cosyGetPropertySize(h, "G"), 0u);
  char type[16];
  EXPECT_FALSE(cosyGetPropertyType(h, "G", sizeof type, type));
  // Setting a value needs an existing group, unlike cosyAddGroup, which creates it.
  EXPECT_FALSE(cosySetGroupValue(h, "Missing", "x"));
  EXPECT_FALSE(cosyAddGroup(h, "", "x"));
  EXPECT_FALSE(cosyAddGroup(h, nullptr, "x"));
  // The value survives a save; an empty value is not the same as none.
  ASSERT_TRUE(cosySetGroupValue(h, "G", ""));
  // H is saved without a value next to G with an empty one, so the file has to keep the two apart.
  ASSERT_TRUE(cosyAddGroup(h, "H", nullptr));
  ASSERT_TRUE(cosySaveElement(h));
  cosyCloseElement(h);
  h = cosyOpenElement("a", "b");
  EXPECT_EQ(groupValue(h, "G"), "");
  EXPECT_EQ(groupValue(h, "H"), "<fail>");
  cosyCloseElement(h);
}

TEST_F(CosyTest, MembersKeepTheirOrder) {
  CosyHandle h = cosyCreateElement("a", "b", "t", "o");
  for (const char* p : {"Z", "A/2", "A", "M/x/y", "A/1"}) ASSERT_TRUE(cosyAddGroup(h, p, nullptr));
  ASSERT_TRUE(cosySetProperty(h, "A/0", "DINT", "1", 0));
  ASSERT_TRUE(cosySetProperty(h, "B", "STRING", "x", 0));
  ASSERT_TRUE(cosyAddGroup(h, "Z", "changed"));              // in place
  ASSERT_TRUE(cosySetProperty(h, "A/0", "REAL", "2.5", 0));  // in place, new type
  const std::vector<std::string> expected = {"Z=GROUP",   "A/2=GROUP", "A=GROUP", "M/x/y=GROUP",
                                             "A/1=GROUP", "A/0=REAL",  "B=STRING"};
  Visit before;
  ASSERT_EQ(cosyIterateMembers(h, nullptr, 1, recordMember, &before), 1);
  EXPECT_EQ(before.seen, expected);
  ASSERT_TRUE(cosySaveElement(h));
  cosyCloseElement(h);

  h = cosyOpenElement("a", "b");
  Visit after, direct, below, none;
  ASSERT_EQ(cosyIterateMembers(h, "", 1, recordMember, &after), 1);
  EXPECT_EQ(after.seen, expected);
  ASSERT_EQ(cosyIterateMembers(h, nullptr, 0, recordMember, &direct), 1);
  EXPECT_THAT(direct.seen, ElementsAre("Z=GROUP", "A=GROUP", "B=STRING"));
  ASSERT_EQ(cosyIterateMembers(h, "A", 0, recordMember, &below), 1);
  EXPECT_THAT(below.seen, ElementsAre("A/2=GROUP", "A/1=GROUP", "A/0=REAL"));
  ASSERT_EQ(cosyIterateMembers(h, "B", 1, recordMember, &none), 1);
  EXPECT_TRUE(none.seen.empty());
  cosyCloseElement(h);
}

// The result is 1 for a visit that ran to its end and 0 for one that was stopped, so a visitor
// that stops must remember why in its context.
TEST_F(CosyTest, VisitorStopsTheVisit) {
  CosyHandle h = cosyCreateElement("a", "b", "t", "o");
  for (const char* p : {"1", "2", "3", "4"}) ASSERT_TRUE(cosySetProperty(h, p, "STRING", p, 0));
  Visit stop;
  stop.stopAt = 2;
  EXPECT_EQ(cosyIterateMembers(h, nullptr, 1, recordMember, &stop), 0);
  EXPECT_THAT(stop.seen, ElementsAre("1=STRING", "2=STRING"));
  Visit last;
  last.stopAt = 4;  // stopping at the last member still counts as stopped
  EXPECT_EQ(cosyIterateMembers(h, nullptr, 1, recordMember, &last), 0);
  // Without a visitor the call is refused, which gives the same 0 as a stopped visit.
  EXPECT_EQ(cosyIterateMembers(h, nullptr, 1, nullptr, nullptr), 0);
  cosyCloseElement(h);
  CosyHandle empty = cosyCreateElement("a", "c", "t", "o");
  Visit nothing;
  // An element without members is a completed visit, even though the visitor was not called.
  EXPECT_EQ(cosyIterateMembers(empty, nullptr, 1, recordMember, &nothing), 1);
  EXPECT_TRUE(nothing.seen.empty());
  cosyCloseElement(empty);
}

// The visitor calls back into the handle being visited, so the iteration must neither block those
// calls nor be upset by new members.
TEST_F(CosyTest, VisitorMayReadAndChangeTheElement) {
  CosyHandle h = cosyCreateElement("a", "b", "t", "o");
  ASSERT_TRUE(cosySetProperty(h, "X", "DINT", "1", 0));
  ASSERT_TRUE(cosySetProperty(h, "Y", "DINT", "2", 0));
  // A lambda without captures converts to the plain function pointer the call expects, so its
  // counter arrives through the context.
  auto visitor = [](void* context, CosyHandle e, const char* path, const char* type) -> int32_t {
    std::string value = property(e, path, type);
    // Adds Xcopy and Ycopy during the visit. If these were visited too, each would add another
    // copy and the visit would not end.
    cosySetProperty(e, (std::string(path) + "copy").c_str(), type, value.c_str(), 0);
    ++*static_cast<int*>(context);
    return 1;
  };
  int visits = 0;
  EXPECT_EQ(cosyIterateMembers(h, nullptr, 1, visitor, &visits), 1);
  EXPECT_EQ(visits, 2);  // members added during the visit are not visited
  EXPECT_EQ(property(h, "Ycopy", "DINT"), "2");
  cosyCloseElement(h);
}

TEST_F(CosyTest, IteratesElementsByType) {
  makeStored("pavoOrvane/TraceCfg", "Second");
  makeStored("pavoOrvane/Front", "One", "ovzcfg");
  // The same type in other capitals, to show that the search by type ignores case.
  makeStored("pavoOrvane/Front", "Two", "OVZCFG");
  makeStored(kName, kInstance);
  // Placed under a regular element file name, so the iteration comes across it and has to pass
  // over it.
  writeAll(store.folder() / sim::ConfigStore::fileName("bad", "x"), "<element");
  struct Seen {
    std::vector<std::string> fqns;
    size_t stopAt = SIZE_MAX;
  };
  auto visitor = [](void* context, CosyHandle e, const char* fqn) -> int32_t {
    auto* s = static_cast<Seen*>(context);
    // Reads through the handle it is given and does not close it; the iteration does that itself.
    s->fqns.push_back(std::string(fqn) + ":" + property(e, "pavoOrvaneTypeID"));
    return s->fqns.size() == s->stopAt ? 0 : 1;
  };
  Seen front, all, stopped, missing;
  EXPECT_EQ(cosyIterateElements("ovzcfg", visitor, &front), 1);
  EXPECT_THAT(front.fqns, ElementsAre("pavoOrvane/Front/One:TraceCfg", "pavoOrvane/Front/Two:TraceCfg"));
  // A null type selects elements of each type, which makes four here.
  EXPECT_EQ(cosyIterateElements(nullptr, visitor, &all), 1);
  EXPECT_EQ(all.fqns.size(), 4u);  // the malformed file is skipped
  stopped.stopAt = 1;
  EXPECT_EQ(cosyIterateElements("TRACECFG", visitor, &stopped), 0);
  // NewTraceConfig comes first although Second was stored before it, so the visit does not follow
  // the order of storing.
  EXPECT_THAT(stopped.fqns, ElementsAre("pavoOrvane/TraceCfg/NewTraceConfig:TraceCfg"));
  EXPECT_EQ(cosyIterateElements("none", visitor, &missing), 1);
  EXPECT_TRUE(missing.fqns.empty());
  EXPECT_EQ(store.openHandles(), 0u);  // each visited element is closed again
}

TEST_F(CosyTest, OpensByFullyQualifiedName) {
  makeStored(kName, kInstance);
  makeStored("pavoOrvane", "Settings");
  struct Case {
    const char* fqn;
    bool opens;
  };
  // The part after the last slash is the instance and the rest is the name. "pavoOrvane/TraceCfg"
  // therefore asks for instance TraceCfg of pavoOrvane, which is not stored. A name or instance
  // that is empty does not open either.
  const Case cases[] = {
      {"pavoOrvane/TraceCfg/NewTraceConfig", true},
      {"pavoOrvane/Settings", true},
      {"pavoOrvane/TraceCfg", false},
      {"pavoOrvane/TraceCfg/", false},
      {"/Settings", false},
      {"Settings", false},
      {"", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fqn ? c.fqn : "null");
    CosyHandle h = cosyOpenElementByFqn(c.fqn);
    EXPECT_EQ(h != 0, c.opens);
    if (h) {
      EXPECT_EQ(property(h, "pavoOrvaneTypeID"), "TraceCfg");
    }
    // Also reached with handle 0 after a failed open; closing that merely answers 0.
    cosyCloseElement(h);
  }
}

// A save must replace the file completely or not at all, and a failed one must not cost the handle
// its changes.
TEST_F(CosyTest, FailedSaveKeepsTheOldFile) {
  makeStored();
  const std::string before = store.elementText(kName, kInstance).value();
  CosyHandle h = cosyOpenElement(kName, kInstance);
  // The long text makes this file much larger than the ones before and after it, so a partly
  // written file could not pass for either.
  ASSERT_TRUE(cosySetProperty(h, "pavoOrvaneTypeID", "STRING", std::string(4000, 'n').c_str(), 0));
  // Counts saves from here on: the next one works and the one after it fails.
  store.failNthSave(2);
  ASSERT_TRUE(cosySaveElement(h));  // the first save still works
  const std::string saved = store.elementText(kName, kInstance).value();
  ASSERT_TRUE(cosySetProperty(h, "pavoOrvaneTypeID", "STRING", "other", 0));
  EXPECT_EQ(cosySaveElement(h), 0);
  EXPECT_THAT(store.lastError(), HasSubstr("cannot write"));
  EXPECT_EQ(store.elementText(kName, kInstance).value(), saved);
  EXPECT_NE(saved, before);
  // Only the element's own file is left, so the failed save has cleared away whatever else it
  // wrote.
  EXPECT_THAT(folderEntries(), ElementsAre("pavoOrvane+TraceCfg.NewTraceConfig.xml"));
  EXPECT_EQ(store.counters().failedSaves, 1u);
  // The fault fires once; the handle still holds the change.
  ASSERT_TRUE(cosySaveElement(h));
  cosyCloseElement(h);
  // A new handle reads from the file, which proves that the repeated save reached it.
  h = cosyOpenElement(kName, kInstance);
  EXPECT_EQ(property(h, "pavoOrvaneTypeID"), "other");
  cosyCloseElement(h);
}

// A save first writes a temporary file, so a missing folder already shows at that step. The handle
// lives in memory and can still be closed.
TEST_F(CosyTest, SaveFailsWhenTheFolderIsGone) {
  makeStored();
  CosyHandle h = cosyOpenElement(kName, kInstance);
  std::filesystem::remove_all(store.folder());
  EXPECT_EQ(cosySaveElement(h), 0);
  EXPECT_THAT(store.lastError(), HasSubstr("temporary file"));
  cosyCloseElement(h);
}

TEST_F(CosyTest, MalformedFileIsRefusedAndUntouched) {
  struct Case {
    const char* what;
    std::string xml;
    const char* error;
  };
  const std::string head = "<element name=\"a\" instance=\"b\" type=\"t\">";
  const Case cases[] = {
      {"cut off", "<?xml version=\"1.0\"?>\n" + head + "<group path=\"G\"", "not well-formed"},
      {"no XML", "just text", "not well-formed"},
      {"other root", "<config name=\"a\" instance=\"b\" type=\"t\"/>", "root"},
      {"no type", "<element name=\"a\" instance=\"b\"/>", "lacks"},
      {"unknown member", head + "<value path=\"x\"/></element>", "unknown member"},
      {"member without path", head + "<group value=\"x\"/></element>", "without path"},
      {"path twice", head + "<group path=\"x\"/><property path=\"x\" type=\"STRING\"/></element>", "twice"},
      {"unknown type", head + "<property path=\"x\" type=\"FLOAT\">1</property></element>", "known type"},
      {"other element", "<element name=\"a\" instance=\"c\" type=\"t\"/>", "holds a/c"},
  };
  const std::filesystem::path file = store.elementFile("a", "b");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeAll(file, c.xml);
    const auto stamp = std::filesystem::last_write_time(file);
    EXPECT_EQ(cosyOpenElement("a", "b"), 0u);
    EXPECT_THAT(store.lastError(), HasSubstr(c.error));
    EXPECT_EQ(readAll(file), c.xml);
    EXPECT_EQ(std::filesystem::last_write_time(file), stamp);
    EXPECT_EQ(cosyCreateElement("a", "b", "t", "o"), 0u);  // the file is there all the same
    if (std::string(c.what) != "other element") {
      EXPECT_FALSE(store.putElementText(c.xml));
      EXPECT_THAT(store.lastError(), HasSubstr("refused"));
    }
  }
  EXPECT_TRUE(store.elements().empty());
  EXPECT_EQ(store.openHandles(), 0u);
}

TEST_F(CosyTest, HandlesAreRefusedAfterClose) {
  makeStored();
  const CosyHandle h = cosyOpenElement(kName, kInstance);
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(cosyCloseElement(h));
  char buffer[64];
  uint32_t length;
  Visit visit;
  // The three are a handle that was valid once, the 0 of a failed open and a number that was not
  // handed out.
  for (CosyHandle bad : {h, CosyHandle(0), CosyHandle(0xFFFFFFFFu)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(cosyGetElementType(bad, sizeof buffer, buffer), 0);
    EXPECT_EQ(cosyGetElementVersion(bad, sizeof buffer, buffer), 0);
    EXPECT_EQ(cosySetElementVersion(bad, "1"), 0);
    EXPECT_EQ(cosyAddGroup(bad, "G", "v"), 0);
    // The path exists in the stored element, so the refusal comes from the handle and not from a
    // missing member.
    EXPECT_EQ(cosySetGroupValue(bad, "TrcTimingSettings/TrcPVTaskClass", "v"), 0);
    EXPECT_EQ(cosyGetGroupValue(bad, "TrcTimingSettings/TrcPVTaskClass", sizeof buffer, buffer, &length), 0);
    EXPECT_EQ(cosySetProperty(bad, "P", "STRING", "v", 0), 0);
    EXPECT_EQ(cosyGetPropertySize(bad, "pavoOrvaneTypeID"), 0u);
    EXPECT_EQ(cosyGetPropertyValue(bad, "pavoOrvaneTypeID", "STRING", sizeof buffer, buffer, &length), 0);
    EXPECT_EQ(cosyGetPropertyType(bad, "pavoOrvaneTypeID", sizeof buffer, buffer), 0);
    EXPECT_EQ(cosyIterateMembers(bad, nullptr, 1, recordMember, &visit), 0);
    EXPECT_EQ(cosySaveElement(bad), 0);
    EXPECT_EQ(cosyCloseElement(bad), 0);
  }
  // No refused iteration may have called the visitor.
  EXPECT_TRUE(visit.seen.empty());
}

TEST_F(CosyTest, HandlesAreSmallAndNotReused) {
  makeStored();
  std::vector<CosyHandle> seen;
  for (int i = 0; i < 5; ++i) {
    CosyHandle h = cosyOpenElement(kName, kInstance);
    ASSERT_NE(h, 0u);
    // Handles are small numbers and not addresses.
    EXPECT_LT(h, 1000u);
    for (CosyHandle s : seen) {
      EXPECT_NE(h, s);
    }
    seen.push_back(h);
    // Closes the handles of rounds 0, 2 and 4. Later handles must still differ from these, and
    // those of rounds 1 and 3 stay open for the check below.
    if (i % 2 == 0) cosyCloseElement(h);
  }
  // Each handle is its own copy: a change through one is not seen through another.
  ASSERT_TRUE(cosySetProperty(seen[1], "pavoOrvaneTypeID", "STRING", "changed", 0));
  EXPECT_EQ(property(seen[3], "pavoOrvaneTypeID"), "TraceCfg");
  cosyCloseElement(seen[1]);
  cosyCloseElement(seen[3]);
  EXPECT_EQ(store.openHandles(), 0u);
}

TEST_F(CosyTest, CreateAndCloseWithoutSave) {
  CosyHandle h = cosyCreateElement(kName, kInstance, "tracecfg", "pavoOrvane");
  ASSERT_NE(h, 0u);
  EXPECT_EQ(cosyOpenElement(kName, kInstance), 0u);  // not stored before the first save
  EXPECT_TRUE(store.elements().empty());
  ASSERT_TRUE(cosyCloseElement(h));
  EXPECT_FALSE(store.elementText(kName, kInstance).has_value());
  // Each set has one argument that is null or empty, which shows that name, instance, type and
  // owner are all required.
  for (auto args : std::vector<std::vector<const char*>>{
           {nullptr, "i", "t", "o"}, {"n", "", "t", "o"}, {"n", "i", nullptr, "o"}, {"n", "i", "t", ""}})
    EXPECT_EQ(cosyCreateElement(args[0], args[1], args[2], args[3]), 0u);
  makeStored();
  // A stored element cannot be created again; it has to be opened.
  EXPECT_EQ(cosyCreateElement(kName, kInstance, "tracecfg", "pavoOrvane"), 0u);
  // Changes without a save are dropped at close.
  h = cosyOpenElement(kName, kInstance);
  ASSERT_TRUE(cosySetProperty(h, "pavoOrvaneTypeID", "STRING", "dropped", 0));
  cosyCloseElement(h);
  h = cosyOpenElement(kName, kInstance);
  EXPECT_EQ(property(h, "pavoOrvaneTypeID"), "TraceCfg");
  cosyCloseElement(h);
}

TEST_F(CosyTest, HandEditedFileIsReadBack) {
  const std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!-- edited by hand -->\n"
      "<element name=\"pavoOrvane/TraceCfg\" instance=\"Edited\" type=\"TraceCfg\" version=\"5.5.0\">\n"
      "    <group path=\"TrcTimingSettings/TrcPVTaskClass\" value=\"TrcCyclic_12\"/>\n"
      "    <property path=\"TrcTimingSettings/TrcTotalRecordingTime\" type=\"real\">abc</property>\n"
      "    <property path=\"TrcDataPointList/TrcDataPoint[1]\" type=\"STRING\">a &amp; b</property>\n"
      "    <property path=\"Empty\" type=\"STRING\"></property>\n"
      "</element>\n";
  const std::filesystem::path source = store.folder().parent_path() / "cosy-hand-edited.xml";
  writeAll(source, xml);
  ASSERT_TRUE(store.loadElement(source)) << store.lastError();
  std::filesystem::remove(source);
  EXPECT_EQ(store.elementText(kName, "Edited").value(), xml);  // copied as it is

  CosyHandle h = cosyOpenElementByFqn("pavoOrvane/TraceCfg/Edited");
  ASSERT_NE(h, 0u);
  char type[16];
  ASSERT_TRUE(cosyGetElementType(h, sizeof type, type));
  EXPECT_STREQ(type, "TraceCfg");
  EXPECT_EQ(groupValue(h, "TrcTimingSettings/TrcPVTaskClass"), "TrcCyclic_12");
  // A value is checked when set, not when read: what the engineer wrote reads back.
  EXPECT_EQ(property(h, "TrcTimingSettings/TrcTotalRecordingTime", "REAL"), "abc");
  EXPECT_EQ(property(h, "TrcDataPointList/TrcDataPoint[1]"), "a & b");
  EXPECT_EQ(cosyGetPropertySize(h, "Empty"), 1u);
  Visit visit;
  ASSERT_EQ(cosyIterateMembers(h, nullptr, 1, recordMember, &visit), 1);
  EXPECT_THAT(visit.seen,
              ElementsAre("TrcTimingSettings/TrcPVTaskClass=GROUP", "TrcTimingSettings/TrcTotalRecordingTime=REAL",
                          "TrcDataPointList/TrcDataPoint[1]=STRING", "Empty=STRING"));
  cosyCloseElement(h);
  EXPECT_FALSE(store.loadElement(store.folder() / "missing.xml"));
  EXPECT_THAT(store.lastError(), HasSubstr("cannot read"));
}

TEST_F(CosyTest, InjectedOpenFailuresAndCounters) {
  makeStored();
  // makeStored has itself saved and closed an element, so the counters start anew here.
  store.resetCounters();
  // The two failures are shared by both ways of opening: one is used up by name and instance, the
  // other by the fully qualified name.
  store.failOpens(2);
  EXPECT_EQ(cosyOpenElement(kName, kInstance), 0u);
  EXPECT_EQ(cosyOpenElementByFqn("pavoOrvane/TraceCfg/NewTraceConfig"), 0u);
  CosyHandle h = cosyOpenElement(kName, kInstance);
  EXPECT_NE(h, 0u);
  cosyCloseElement(h);
  // This fault does not run out; opens fail until clearFaults is called.
  store.failOpens(sim::ConfigStore::kForever);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cosyOpenElement(kName, kInstance), 0u);
  store.clearFaults();
  EXPECT_EQ(cosyOpenElement("no", "such"), 0u);
  const sim::ConfigCounters c = store.counters();
  // Two injected failures, one success, three more injected failures and one missing element make
  // 7 opens, of which 6 failed. A failed open needs no close, so there is one close.
  EXPECT_EQ(c.opens, 7u);
  EXPECT_EQ(c.failedOpens, 6u);
  EXPECT_EQ(c.closes, 1u);
  EXPECT_EQ(c.saves, 0u);
}

// An element of n properties, as a file puts it into the store.
std::string LargeElementText(size_t n) {
  std::string xml = std::string("<?xml version=\"1.0\"?>\n<element name=\"") + kName + "\" instance=\"" + kInstance +
                    "\" type=\"tracecfg\" owner=\"pavoOrvane\" version=\"5.5.0\">\n";
  for (size_t i = 0; i < n; ++i)
    xml += "  <property path=\"Big/Entry[" + std::to_string(i) + "]\" type=\"STRING\">v" + std::to_string(i) +
           "</property>\n";
  return xml + "</element>\n";
}

// Finding a member costs the same however many members the element has: opening an element
// (which checks every path for a twin), reading, changing and adding members compare a bounded
// number of paths per member, where a walk of the member list would compare about n * n / 2.
TEST_F(CosyTest, FindingMembersDoesNotGrowWithTheElement) {
  for (const size_t n : {size_t{1000}, size_t{4000}}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(store.putElementText(LargeElementText(n))) << store.lastError();
    store.resetCounters();
    const CosyHandle h = cosyOpenElement(kName, kInstance);
    ASSERT_NE(h, 0u) << store.lastError();
    for (size_t i = 0; i < n; ++i) {
      const std::string path = "Big/Entry[" + std::to_string(i) + "]";
      ASSERT_EQ(property(h, path.c_str()), "v" + std::to_string(i));
      ASSERT_TRUE(cosySetProperty(h, path.c_str(), "STRING", "w", 0));
      ASSERT_TRUE(cosySetProperty(h, ("New/" + path).c_str(), "STRING", "x", 0));
    }
    EXPECT_EQ(cosyGetPropertySize(h, "Big/Entry[none]"), 0u);
    EXPECT_LE(store.counters().pathCompares, 8 * n);
    ASSERT_TRUE(cosySaveElement(h));
    cosyCloseElement(h);
  }
}

// The size that once held a module start up for many seconds loads, reads and saves whole.
TEST_F(CosyTest, ElementOfSixtyThousandMembersLoadsWhole) {
  constexpr size_t kMembers = 60000;
  ASSERT_TRUE(store.putElementText(LargeElementText(kMembers))) << store.lastError();
  const CosyHandle h = cosyOpenElement(kName, kInstance);
  ASSERT_NE(h, 0u) << store.lastError();
  Visit visit;
  EXPECT_TRUE(cosyIterateMembers(h, "Big", 0, recordMember, &visit));
  ASSERT_EQ(visit.seen.size(), kMembers);
  EXPECT_EQ(visit.seen.back(), "Big/Entry[59999]=STRING");
  EXPECT_EQ(property(h, "Big/Entry[31234]"), "v31234");
  ASSERT_TRUE(cosySetProperty(h, "Big/Entry[0]", "STRING", "first", 0));
  ASSERT_TRUE(cosySaveElement(h));
  cosyCloseElement(h);
  const CosyHandle again = cosyOpenElement(kName, kInstance);
  ASSERT_NE(again, 0u) << store.lastError();
  EXPECT_EQ(property(again, "Big/Entry[0]"), "first");
  EXPECT_EQ(property(again, "Big/Entry[59999]"), "v59999");
  cosyCloseElement(again);
}

// A load from outside calls the hooks of its kind, after the element is stored and without the
// store's lock (a hook reads the element); storing by other means calls none.
TEST_F(CosyTest, LoadFromOutsideNotifiesTheConfigLoadHooks) {
  struct Seen {
    std::vector<std::string> fqns;
    std::string typeId;
  };
  // Opens the element by the reported name from inside the hook, so the load must already be
  // finished and the store free to answer.
  auto hook = [](const yrnot_info_t* info, void* context) -> int32_t {
    auto* seen = static_cast<Seen*>(context);
    const char* fqn = yrnotInfoGetSysEFQName(info);
    seen->fqns.push_back(fqn ? fqn : "<none>");
    if (fqn != nullptr) {
      CosyHandle h = cosyOpenElementByFqn(fqn);
      seen->typeId = property(h, "pavoOrvaneTypeID");
      cosyCloseElement(h);
    }
    // An arbitrary number that is easy to recognise when notify returns the results of the hooks
    // it called.
    return 7;
  };
  Seen load, other;
  // A null hook is refused with 0, so real registrations are numbered from something else.
  EXPECT_EQ(yrnotHookAdd(YRNOT_KIND_CONFIG_LOAD, nullptr, &load), 0u);
  const uint32_t h1 = yrnotHookAdd(YRNOT_KIND_CONFIG_LOAD, hook, &load);
  // Registered for another kind, so a load must not reach it.
  const uint32_t h2 = yrnotHookAdd(3, hook, &other);
  ASSERT_NE(h1, 0u);
  ASSERT_NE(h2, 0u);
  EXPECT_NE(h1, h2);
  EXPECT_EQ(store.hookCount(), 2u);

  const std::string xml =
      "<?xml version=\"1.0\"?>\n<element name=\"pavoOrvane/TraceCfg\" instance=\"NewTraceConfig\" "
      "type=\"tracecfg\" owner=\"pavoOrvane\" version=\"5.5.0\">\n"
      "  <property path=\"pavoOrvaneTypeID\" type=\"STRING\">Loaded</property>\n</element>\n";
  // Named after the store's folder but placed beside it, so the store does not take it for one of
  // its own elements.
  const std::filesystem::path outside = store.folder().parent_path() / (store.folder().filename().string() + ".in");
  writeAll(outside, xml);
  ASSERT_TRUE(store.loadElement(outside)) << store.lastError();
  EXPECT_THAT(load.fqns, ElementsAre("pavoOrvane/TraceCfg/NewTraceConfig"));
  EXPECT_EQ(load.typeId, "Loaded");
  EXPECT_TRUE(other.fqns.empty());

  // Storing the text directly and two failed loads, one malformed and one missing, must add
  // nothing to the one call seen so far.
  ASSERT_TRUE(store.putElementText(xml));
  writeAll(outside, "<element");
  EXPECT_FALSE(store.loadElement(outside));
  EXPECT_FALSE(store.loadElement(outside.string() + ".missing"));
  EXPECT_EQ(load.fqns.size(), 1u) << "only a completed load notifies";

  EXPECT_THAT(store.notify(YRNOT_KIND_CONFIG_LOAD, ""), ElementsAre(7));
  EXPECT_EQ(load.fqns.back(), "<none>");
  EXPECT_EQ(yrnotInfoGetSysEFQName(nullptr), nullptr);

  EXPECT_EQ(yrnotHookRemove(h1), 0);
  // Removing the same hook twice, or the 0 of a refused registration, reports an error.
  EXPECT_NE(yrnotHookRemove(h1), 0);
  EXPECT_NE(yrnotHookRemove(0), 0);
  writeAll(outside, xml);
  ASSERT_TRUE(store.loadElement(outside));
  // The two entries are the first load and the direct notify; the load just made added none.
  EXPECT_EQ(load.fqns.size(), 2u) << "a removed hook is not called";
  // The second hook still works after the first is gone. No element a/b is stored, so its open
  // fails and only the name is recorded.
  EXPECT_THAT(store.notify(3, "a/b"), ElementsAre(7));
  EXPECT_THAT(other.fqns, ElementsAre("a/b"));
  EXPECT_EQ(yrnotHookRemove(h2), 0);
  EXPECT_EQ(store.hookCount(), 0u);
  std::filesystem::remove(outside);
}

// Letters, digits, the underscore and the hyphen stay as they are, a slash becomes a plus, and the
// other characters in these cases become a percent sign with two hex digits.
TEST(CosyFileName, EncodesEveryName) {
  struct Case {
    const char* name;
    const char* instance;
    const char* file;
  };
  // The dot separates name and instance, so dots inside them are encoded: "a.b" with "c" and "a"
  // with "b.c" get different files. A real plus is encoded because plus stands for the slash, and
  // "../z" keeps neither a dot nor a slash that would lead out of the folder.
  const Case cases[] = {
      {"pavoOrvane/TraceCfg", "NewTraceConfig", "pavoOrvane+TraceCfg.NewTraceConfig.xml"},
      {"a.b", "c", "a%2Eb.c.xml"},
      {"a", "b.c", "a.b%2Ec.xml"},
      {"x y", "../z", "x%20y.%2E%2E+z.xml"},
      {"a+b", "c_d-e", "a%2Bb.c_d-e.xml"},
  };
  for (const Case& c : cases) EXPECT_EQ(sim::ConfigStore::fileName(c.name, c.instance), c.file);
}

TEST(CosyFolder, PerControllerUnlessConfigured) {
  // Declared outside the scope so that the path can still be checked after its controller is gone.
  std::filesystem::path temp;
  {
    sim::Controller ctl;
    temp = ctl.config().folder();
    EXPECT_TRUE(std::filesystem::is_directory(temp));
    CosyHandle h = cosyCreateElement("a", "b", "t", "o");
    ASSERT_TRUE(cosySaveElement(h));
    // The handle is left open on purpose: the end of the controller has to deal with it.
    EXPECT_EQ(ctl.config().openHandles(), 1u);
  }
  EXPECT_FALSE(std::filesystem::exists(temp));  // removed with the controller, handles too
  // Derived from the folder that was just removed, which gives a name of its own for this run.
  const std::filesystem::path mine = temp.parent_path() / (temp.filename().string() + "-own");
  {
    sim::Options options;
    options.configFolder = mine.string();
    sim::Controller ctl(options);
    EXPECT_EQ(ctl.config().folder(), mine);
    // The handle left open under the first controller does not carry over to this one.
    EXPECT_EQ(ctl.config().openHandles(), 0u);
    CosyHandle h = cosyCreateElement("a", "b", "t", "o");
    ASSERT_TRUE(cosySaveElement(h));
  }
  EXPECT_TRUE(std::filesystem::exists(mine / "a.b.xml"));  // a configured folder stays
  {
    sim::Options options;
    options.configFolder = mine.string();
    sim::Controller ctl(options);
    // A later controller with the same folder finds what the earlier one saved, so the files are
    // all that is needed to carry elements across a boot.
    CosyHandle h = cosyOpenElement("a", "b");
    EXPECT_NE(h, 0u);
    cosyCloseElement(h);
  }
  // The controllers leave a configured folder in place, so the test removes it itself.
  std::filesystem::remove_all(mine);
}

}  // namespace
