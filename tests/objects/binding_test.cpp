// The plain records and function tables through which the object host calls published objects
// and their iterators, the host-function lookup, and the keys of the member-name tables. A small
// probe object and iterator stand in for the real objects; every call goes through the function
// tables the way the host makes it.
#include "objects/OvixObject.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

#include <sim/Controller.h>
#include <sim/ObjectHost.h>

#include "objects/HostApi.h"
#include "ovtrace/OvTrace.h"
#include "support/StatusExpect.h"

namespace {

constexpr int32_t kReached = 0x1234;  // what the probe's operations answer

// The counts start at -1, a value that Invoke refuses, so an untouched field cannot be mistaken
// for the arguments of an accepted call.
struct Seen {
  int calls = 0;
  std::string name;
  int32_t inCount = -1;
  int32_t outCount = -1;
  uint64_t timeStamp = 0;
};

class ProbeIterator : public AbstractBaseHdaIterator {
 public:
  // The flag belongs to the test and must outlive the iterator, because it is read after the
  // iterator has been deleted. Null means that nobody wants to know.
  explicit ProbeIterator(bool* destroyed) : destroyed_(destroyed) {}
  ~ProbeIterator() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  // The incoming time stamp is kept before 99 replaces it, so a test can check both directions of
  // the reference: what the caller passed in and what comes back.
  int32_t do_ReadHdaValue(int32_t, uint64_t& timeStamp, ovix_var_container_t*) override {
    seen.timeStamp = timeStamp;
    timeStamp = 99;
    return kReached;
  }
  Seen seen;

 private:
  bool* destroyed_;
};

// Answers every operation with kReached and remembers its arguments.
class ProbeObject : public AbstractBaseOvixInstance {
 public:
  explicit ProbeObject(const ovix_typedecl_base_t* declaration = nullptr)
      : AbstractBaseOvixInstance("cat", "probe", declaration) {}
  int32_t do_Invoke(const char* member, int32_t inCount, const ovix_var_container_t*, int32_t outCount,
                    ovix_var_container_t*) override {
    note(member);
    seen.inCount = inCount;
    seen.outCount = outCount;
    return kReached;
  }
  int32_t do_GetVal(const char* member, ovix_var_container_t*) override { return note(member); }
  int32_t do_SetVal(const char* member, const ovix_var_container_t*) override { return note(member); }
  // The new iterator is handed out as its plain record, and whoever receives it must end it
  // through the table's Delete. The status is 0 and not kReached, since this call really succeeds
  // and the factory's caller tests for 0.
  int32_t createHdaIterator(const char* member, ovix_hda_iter_base_t*& iterator) override {
    note(member);
    iterator = new ProbeIterator(iteratorDestroyed);
    return 0;
  }
  Seen seen;
  bool* iteratorDestroyed = nullptr;

 private:
  // The shared recorder for the operations: the count shows whether a call got through the
  // argument checks, and the name is copied so that it stays readable after the caller's text is
  // gone.
  int32_t note(const char* member) {
    ++seen.calls;
    seen.name = member;
    return kReached;
  }
};

// The base classes' own behaviour.
class PlainObject : public AbstractBaseOvixInstance {
 public:
  PlainObject() : AbstractBaseOvixInstance("cat", "plain", nullptr) {}
};
class PlainIterator : public AbstractBaseHdaIterator {};

// The command answers with a function address in a signed 32-bit integer. The step through
// uint32_t stops sign extension where pointers are wider: 0x80001000 stays as it is and does not
// become 0xFFFFFFFF80001000. It relies on the function's address fitting into 32 bits.
ovix_hda_factory_fn Factory(ovix_instance_base_t* object) {
  const int32_t address = object->vtbl->InternalCmd(object, OVIX_CMD_HDA_FACTORY);
  return reinterpret_cast<ovix_hda_factory_fn>(static_cast<uintptr_t>(static_cast<uint32_t>(address)));
}

// A booted controller without the module: the host functions come from its export.
class BindingTest : public ::testing::Test {
 protected:
  // Host functions are cached after their first lookup, so the cache is dropped here and each test
  // starts by asking the export of its own controller.
  void SetUp() override { ovtrace::HostApiStaticConstruct(); }
  void TearDown() override {
    ovtrace::HostApiStaticConstruct();  // no fake of a test stays cached
    // The controller is a member and is destroyed after TearDown, so the host's counters can still
    // be read at this point.
    EXPECT_EQ(host().violations(), 0u);
    EXPECT_EQ(host().liveStorage(), 0u);
  }
  sim::ObjectHost& host() { return controller_.objectHost(); }

  sim::Controller controller_;
};

// A missing instance wins over any other mistake: the second row also has a null name and a count
// of -1 and still answers NO_INSTANCE. A null array is accepted as long as its count is 0, whereas
// a negative count is refused even with a valid array.
TEST_F(BindingTest, InvokeChecksItsArgumentsInOrder) {
  ProbeObject probe;
  ovix_var_container_t containers[2] = {sim::ObjectHost::empty(), sim::ObjectHost::empty()};
  ovix_var_container_t* some = containers;
  struct Case {
    const char* what;
    bool nullObject;
    const char* name;
    int32_t inCount;
    ovix_var_container_t* in;
    int32_t outCount;
    ovix_var_container_t* out;
    int32_t expected;
  };
  const Case cases[] = {
      {"null instance", true, "M", 0, nullptr, 0, nullptr, OVTRACE_E_HOST_NO_INSTANCE},
      {"null instance before a bad name", true, nullptr, -1, nullptr, 0, nullptr, OVTRACE_E_HOST_NO_INSTANCE},
      {"null name", false, nullptr, 0, nullptr, 0, nullptr, OVTRACE_E_HOST_ARGUMENTS},
      {"empty name", false, "", 0, nullptr, 0, nullptr, OVTRACE_E_HOST_ARGUMENTS},
      {"negative inCount", false, "M", -1, some, 0, nullptr, OVTRACE_E_HOST_ARGUMENTS},
      {"inCount 1 without in", false, "M", 1, nullptr, 0, nullptr, OVTRACE_E_HOST_ARGUMENTS},
      {"negative outCount", false, "M", 0, nullptr, -1, some, OVTRACE_E_HOST_ARGUMENTS},
      {"outCount 1 without out", false, "M", 0, nullptr, 1, nullptr, OVTRACE_E_HOST_ARGUMENTS},
      {"no arguments at all", false, "M", 0, nullptr, 0, nullptr, kReached},
      {"inCount 0 with null in, outputs given", false, "M", 0, nullptr, 2, some, kReached},
      {"inputs and outputs", false, "M", 2, some, 1, some, kReached},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    probe.seen = {};
    ovix_instance_base_t* self = c.nullObject ? nullptr : probe.record();
    // The call takes the function from the shared table and not from the instance, because a null
    // instance has no table pointer to follow.
    EXPECT_STATUS(AbstractBaseOvixInstance::VTblRedir.Invoke(self, c.name, c.inCount, c.in, c.outCount, c.out),
                  c.expected);
    // A refused call must stop in the checking layer, so the probe has to count 0 calls there and
    // exactly 1 when the arguments pass.
    EXPECT_EQ(probe.seen.calls, c.expected == kReached ? 1 : 0);
    if (c.expected == kReached) {
      EXPECT_EQ(probe.seen.inCount, c.inCount);
      EXPECT_EQ(probe.seen.outCount, c.outCount);
    }
  }
}

// These two differ from Invoke: a missing name or container gives MISSING instead of ARGUMENTS,
// and an empty name is passed on to the object, which then decides about it.
TEST_F(BindingTest, GetValAndSetValNeedInstanceNameAndContainer) {
  ProbeObject probe;
  ovix_var_container_t value = sim::ObjectHost::empty();
  struct Case {
    const char* what;
    bool nullObject;
    const char* name;
    ovix_var_container_t* value;
    int32_t expected;
  };
  const Case cases[] = {
      {"null instance", true, "P", &value, OVTRACE_E_HOST_NO_INSTANCE},
      {"null instance and nothing else", true, nullptr, nullptr, OVTRACE_E_HOST_NO_INSTANCE},
      {"null name", false, nullptr, &value, OVTRACE_E_HOST_MISSING},
      {"null container", false, "P", nullptr, OVTRACE_E_HOST_MISSING},
      {"empty name reaches the object", false, "", &value, kReached},
      {"name and container", false, "P", &value, kReached},
  };
  for (const Case& c : cases) {
    // Reading and writing share one table of cases, so a change to the checks of one alone shows
    // up here.
    for (bool set : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (set ? " (SetVal)" : " (GetVal)"));
      probe.seen = {};
      ovix_instance_base_t* self = c.nullObject ? nullptr : probe.record();
      const int32_t status = set ? AbstractBaseOvixInstance::VTblRedir.SetVal(self, c.name, c.value)
                                 : AbstractBaseOvixInstance::VTblRedir.GetVal(self, c.name, c.value);
      EXPECT_STATUS(status, c.expected);
      EXPECT_EQ(probe.seen.calls, c.expected == kReached ? 1 : 0);
    }
  }
}

TEST_F(BindingTest, GetTypeGivesTheDeclarationOrNull) {
  const ovix_typedecl_base_t* decl = sim::ObjectHost::elementaryDecl(OVIX_TYPE_DINT);
  ProbeObject with(decl);
  ProbeObject without;
  EXPECT_EQ(AbstractBaseOvixInstance::VTblRedir.GetType(nullptr), nullptr);
  EXPECT_EQ(sim::ObjectHost::type(with.record()), decl);
  EXPECT_EQ(sim::ObjectHost::type(without.record()), nullptr);
}

TEST_F(BindingTest, InternalCommandsOfInstancesAndIterators) {
  PlainObject object;
  PlainIterator iterator;
  // The expected value is narrowed to 32 bits in the same way as the answer, so the comparison
  // holds for the bits that the command can carry.
  const auto factory = static_cast<int32_t>(reinterpret_cast<uintptr_t>(&Redir_HdaIteratorFactory));
  struct Case {
    bool onIterator;
    uint32_t command;
    int32_t expected;
  };
  // Command 0 answers -1 and other unknown commands answer 0. The factory command gives an address
  // on an instance but 0 on an iterator, which has no iterators of its own to offer.
  const Case cases[] = {
      {false, OVIX_CMD_HDA_FACTORY, factory}, {false, 0, -1}, {false, 1, 0}, {false, 0xFFFFFFFFu, 0},
      {true, OVIX_CMD_HDA_FACTORY, 0},        {true, 0, -1},  {true, 1, 0},  {true, 0xFFFFFFFFu, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.onIterator ? "iterator" : "instance") << ", command " << c.command);
    const int32_t answer = c.onIterator ? iterator.record()->vtbl->InternalCmd(iterator.record(), c.command)
                                        : object.record()->vtbl->InternalCmd(object.record(), c.command);
    EXPECT_EQ(answer, c.expected);
  }
  // Without an object the answer is 0 for command 0 as well, where a live object says -1.
  EXPECT_EQ(AbstractBaseOvixInstance::VTblRedir.InternalCmd(nullptr, OVIX_CMD_HDA_FACTORY), 0);
  EXPECT_EQ(AbstractBaseOvixInstance::VTblRedir.InternalCmd(nullptr, 0), 0);
  EXPECT_EQ(AbstractBaseHdaIterator::VTblRedir.InternalCmd(nullptr, 0), 0);
}

TEST_F(BindingTest, FactoryChecksAndClearsItsResult) {
  ProbeObject probe;
  ovix_hda_factory_fn factory = Factory(probe.record());
  ASSERT_EQ(factory, &Redir_HdaIteratorFactory);
  // Its address serves as a non-null start value, so that a cleared result can be told from one
  // that was never touched.
  ovix_hda_iter_base_t dummy{nullptr};

  struct Case {
    const char* what;
    bool nullObject;
    const char* name;
    bool resultPointer;
    int32_t expected;
  };
  const Case cases[] = {
      {"null instance", true, "It", true, OVTRACE_E_HOST_NO_INSTANCE},
      {"null result pointer", false, "It", false, OVTRACE_E_HOST_MISSING},
      {"null name", false, nullptr, true, OVTRACE_E_HOST_MISSING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ovix_hda_iter_base_t* result = &dummy;
    // In the null-name row the instance and the result pointer are both good, so the result is set
    // to null although the call fails. With a null instance the check ends earlier and the
    // caller's pointer keeps its old value.
    EXPECT_STATUS(factory(c.nullObject ? nullptr : probe.record(), c.name, c.resultPointer ? &result : nullptr),
                  c.expected);
    // The result is cleared once there is one to clear.
    EXPECT_EQ(result, c.nullObject || !c.resultPointer ? &dummy : nullptr);
  }
  // None of the three refused calls may have reached createHdaIterator.
  EXPECT_EQ(probe.seen.calls, 0);

  // The base object makes no iterators.
  PlainObject plain;
  ovix_hda_iter_base_t* result = &dummy;
  EXPECT_STATUS(Factory(plain.record())(plain.record(), "It", &result), OVTRACE_E_HOST_NOT_SUPPORTED);
  EXPECT_EQ(result, nullptr);
}

TEST_F(BindingTest, HostMakesAndDestroysAnIteratorThroughTheTables) {
  ProbeObject probe;
  bool destroyed = false;
  probe.iteratorDestroyed = &destroyed;
  ovix_hda_iter_base_t* iter = nullptr;
  ASSERT_EQ(sim::ObjectHost::createIterator(probe.record(), "RecordedDataPoint1", iter), 0);
  ASSERT_NE(iter, nullptr);
  EXPECT_EQ(probe.seen.name, "RecordedDataPoint1");
  EXPECT_EQ(iter->vtbl, &AbstractBaseHdaIterator::VTblRedir);
  EXPECT_FALSE(destroyed);
  // Delete gets just the plain record, yet the flag is set by the derived destructor. This holds
  // only while the table function gets back to the C++ object and destroys it through a virtual
  // destructor.
  iter->vtbl->Delete(iter);
  EXPECT_TRUE(destroyed);

  AbstractBaseHdaIterator::VTblRedir.Delete(nullptr);  // nothing to destroy, no crash
}

TEST_F(BindingTest, ReadHdaValueNeedsATimeStampOrAContainer) {
  ProbeIterator probe(nullptr);
  ovix_var_container_t value = sim::ObjectHost::empty();
  // Taking the function from the table allows the null-instance call below, which could not go
  // through a record.
  const auto read = AbstractBaseHdaIterator::VTblRedir.ReadHdaValue;

  EXPECT_STATUS(read(nullptr, OVIX_READ_HDA_FIRST, nullptr, &value), OVTRACE_E_HOST_NO_INSTANCE);
  EXPECT_STATUS(read(probe.record(), OVIX_READ_HDA_FIRST, nullptr, nullptr), OVTRACE_E_HOST_ARGUMENTS);

  // The odd start value is needed because the field is 0 by default; without it, the check for 0
  // would pass even if the iterator had not been called.
  probe.seen.timeStamp = 12345;
  EXPECT_EQ(read(probe.record(), OVIX_READ_HDA_NEXT, nullptr, &value), kReached);
  EXPECT_EQ(probe.seen.timeStamp, 0u) << "reads from time stamp 0";

  uint64_t timeStamp = 77;
  // One of the two outputs is enough. The iterator sees the caller's 77 and writes 99, and the
  // caller's variable must then hold 99.
  EXPECT_EQ(read(probe.record(), OVIX_READ_HDA_NEXT, &timeStamp, nullptr), kReached);
  EXPECT_EQ(probe.seen.timeStamp, 77u);
  EXPECT_EQ(timeStamp, 99u) << "the time stamp is written back";
}

TEST_F(BindingTest, BaseDefaultsEmptyWhatTheyFillAndAreNotSupported) {
  PlainObject object;
  ovix_instance_base_t* self = object.record();

  // The container starts with a value in it, so the test can see that the default empties it even
  // though the call reports an error. A caller therefore never reads a stale value after a
  // refusal.
  ovix_var_container_t value = host().makeDint(5);
  EXPECT_STATUS(self->vtbl->GetVal(self, "Any", &value), OVTRACE_E_HOST_NOT_SUPPORTED);
  EXPECT_EQ(value.type, OVIX_TYPE_EMPTY);

  const ovix_var_container_t in = host().makeDint(1);
  EXPECT_STATUS(self->vtbl->SetVal(self, "Any", &in), OVTRACE_E_HOST_NOT_SUPPORTED);

  // Three filled containers are passed with an outCount of 2. The first two must be emptied and
  // the third must keep its DINT, which shows that the loop stops at the count given.
  ovix_var_container_t out[3] = {host().makeDint(1), host().makeDint(2), host().makeDint(3)};
  EXPECT_STATUS(self->vtbl->Invoke(self, "Any", 1, &in, 2, out), OVTRACE_E_HOST_NOT_SUPPORTED);
  EXPECT_EQ(out[0].type, OVIX_TYPE_EMPTY);
  EXPECT_EQ(out[1].type, OVIX_TYPE_EMPTY);
  EXPECT_EQ(out[2].type, OVIX_TYPE_DINT) << "only outCount containers are emptied";
  EXPECT_STATUS(self->vtbl->Invoke(self, "Any", 0, nullptr, 0, nullptr), OVTRACE_E_HOST_NOT_SUPPORTED);

  PlainIterator iterator;
  // A start value other than 0 makes the reset visible. The later call repeats this with a null
  // container, which the default has to tolerate.
  uint64_t timeStamp = 500;
  value = host().makeDint(5);
  EXPECT_STATUS(sim::ObjectHost::readHda(iterator.record(), OVIX_READ_HDA_FIRST, timeStamp, value),
                OVTRACE_E_HOST_NOT_SUPPORTED);
  EXPECT_EQ(timeStamp, 0u);
  EXPECT_EQ(value.type, OVIX_TYPE_EMPTY);
  timeStamp = 500;
  EXPECT_STATUS(iterator.record()->vtbl->ReadHdaValue(iterator.record(), OVIX_READ_HDA_LAST, &timeStamp, nullptr),
                OVTRACE_E_HOST_NOT_SUPPORTED);
  EXPECT_EQ(timeStamp, 0u);
}

// The plain record lies one pointer behind the start of the C++ object, after the virtual table
// pointer. The address that the host holds is thus not the address of the object, and a cast
// between the two has to account for the offset.
TEST_F(BindingTest, RecordsFollowTheVirtualTablePointer) {
  PlainObject object;
  PlainIterator iterator;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(object.record()) - reinterpret_cast<uintptr_t>(&object), sizeof(void*));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(iterator.record()) - reinterpret_cast<uintptr_t>(&iterator), sizeof(void*));
  EXPECT_STREQ(object.record()->category, "cat");
  EXPECT_STREQ(object.record()->name, "plain");
}

// The hash starts at 0 and takes hash * 33 + byte for each character. For "ab" that is 97 * 33 +
// 98 = 3299 = 0xCE3. Read as a signed char, 0xFF would be -1 and give 0xFFFFFFFF instead.
TEST(NameKeyTest, DjbHashValues) {
  struct Case {
    const char* text;
    uint32_t expected;
  };
  const Case cases[] = {
      {nullptr, 0},
      {"", 0},
      {"a", 0x61},
      {"ab", 0xCE3},
      {"\xFF", 0xFF},  // bytes count unsigned
      {"TraceStatus", 0x387CAAF3},
      {"RecordedDataPoint32", 0x4F3294D1},  // wraps modulo 2^32
      {"GetRecordedDataArray", 0xDEE1A0C1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "null" : c.text);
    EXPECT_EQ(CalculateDjbHash(c.text), c.expected);
  }
}

// The second array holds the same text at another address, so equality there has to come from the
// content. The unequal rows cover a different last character, a different first one, a shorter
// text and null on one side.
TEST(NameKeyTest, KeysEqualByPointerOrByContent) {
  const char a[] = "DataPoint1";
  const char sameText[] = "DataPoint1";
  struct Case {
    const char* left;
    const char* right;
    bool equal;
  };
  const Case cases[] = {
      {a, a, true},        {a, sameText, true},      {nullptr, nullptr, true}, {a, nullptr, false},
      {nullptr, a, false}, {a, "DataPoint2", false}, {a, "XataPoint1", false}, {a, "DataPoint", false},
      {"", "", true},      {"", a, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.left ? c.left : "null") << " vs " << (c.right ? c.right : "null"));
    EXPECT_EQ(OvixRawStringWrapper{c.left} == OvixRawStringWrapper{c.right}, c.equal);
  }

  // A table keyed by declaration texts finds a name the host passes in its own storage.
  std::unordered_map<OvixRawStringWrapper, int, OvixRawStringHash> table{{{"TraceStatus"}, 1}, {{"TriggerTime"}, 2}};
  // The string has its own buffer, so its address cannot match the key's. The lookup works because
  // both the hash and the comparison use the characters.
  const std::string fromHost = "TriggerTime";
  const auto it = table.find(OvixRawStringWrapper{fromHost.c_str()});
  ASSERT_NE(it, table.end());
  EXPECT_EQ(it->second, 2);
  EXPECT_EQ(table.find(OvixRawStringWrapper{"Trigger"}), table.end());
}

// The value STRING + 256 agrees with STRING in its low byte, so a check of that byte alone would
// wrongly accept it.
TEST(ArgTextTest, OnlyAScalarStringHasAText) {
  ovix_var_container_t v = sim::ObjectHost::empty();
  const char* text = "abc";
  struct Case {
    const char* what;
    uint32_t type;
    uint8_t flags;
    bool hasText;
  };
  const Case cases[] = {
      {"STRING", OVIX_TYPE_STRING, 0, true}, {"STRING array", OVIX_TYPE_STRING, OVIX_FLAG_ARRAY, false},
      {"DINT", OVIX_TYPE_DINT, 0, false},    {"no usable value", OVIX_TYPE_STRING + 256, 0, false},
      {"empty", OVIX_TYPE_EMPTY, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    v.type = c.type;
    v.flags = c.flags;
    // The text pointer is set in the refused rows too, so null there comes from the type and the
    // flags and not from a missing text. In the good row the comparison is by address: the same
    // pointer comes back, not a copy.
    v.value.str = text;
    EXPECT_EQ(OvixApi::ArgText(&v), c.hasText ? text : nullptr);
  }
  EXPECT_EQ(OvixApi::ArgText(nullptr), nullptr);
}

// ---- Host-function lookup ----

constinit int32_t g_fakeSetInt32Value = 0;

// The value goes to a global because a plain function pointer has no state of its own. The global
// tells whether the fake or the real function was reached.
int32_t FakeSetInt32(ovix_var_container_t* var, uint32_t, int32_t value) {
  g_fakeSetInt32Value = value;
  var->value.i32 = -1;  // marks the container as touched by the fake
  return 1;
}

// An export that has no ovixVarSetDouble.
void* ExportWithoutSetDouble(uint32_t identifier) {
  // Other identifiers go on to the real export, so just this one function is missing and the rest
  // can be tested beside it.
  return identifier == OVIX_ID_VarSetDouble ? nullptr : _im_ovixApiGetExport(identifier);
}

// An export whose ovixVarSetInt32 is the fake.
void* ExportWithFakeSetInt32(uint32_t identifier) {
  return identifier == OVIX_ID_VarSetInt32 ? reinterpret_cast<void*>(&FakeSetInt32) : _im_ovixApiGetExport(identifier);
}

class HostLookupTest : public BindingTest {
 protected:
  // Rebinding the name affects later lookups. Functions that were already looked up keep their
  // address until HostApiStaticConstruct drops them.
  void useExport(void* (*exportFn)(uint32_t)) {
    controller_.addSymbol(OVIX_API_EXPORT_NAME, reinterpret_cast<void*>(exportFn));
  }
  void restoreExport() { useExport(&_im_ovixApiGetExport); }
};

TEST_F(HostLookupTest, WithoutTheExportEveryFunctionIsANoOpForGood) {
  // The export has to go before the first OvixApi call, since a function found earlier would stay
  // in use and hide its absence.
  ASSERT_TRUE(controller_.removeSymbol(OVIX_API_EXPORT_NAME));
  ovix_var_container_t v = host().makeDint(5);
  const ovix_var_container_t before = v;
  _ovix_string_impl_t element{nullptr, 0};

  // Each wrapper has to cope with the missing export: the ones with a result answer 0 or null, and
  // the void ones simply return.
  EXPECT_EQ(OvixApi::VarSetInt32(&v, OVIX_TYPE_DINT, 7), 0);
  EXPECT_EQ(OvixApi::VarSetInt64(&v, OVIX_TYPE_LINT, 7), 0);
  EXPECT_EQ(OvixApi::VarSetFloat(&v, 1.5f), 0);
  EXPECT_EQ(OvixApi::VarSetDouble(&v, 1.5), 0);
  EXPECT_EQ(OvixApi::VarAttachString(&v, "x"), 0);
  EXPECT_EQ(OvixApi::InitTypeArrayVar(&v, OVIX_TYPE_LREAL, 4), 0);
  OvixApi::InitVariable(&v);
  OvixApi::InitArgs(1, &v);
  OvixApi::FreeVariable(&v);
  EXPECT_EQ(OvixApi::StringAttachCopy(&element, "x"), 0);
  OvixApi::StringSetFromCString(&element, "x");
  EXPECT_EQ(OvixApi::TypeGetDeclOfIecType(OVIX_TYPE_DINT), nullptr);
  // Every byte, padding included: the no-ops write nothing at all.
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
  EXPECT_EQ(memcmp(&v, &before, sizeof v), 0) << "the no-ops leave the container alone";
  EXPECT_EQ(element.text, nullptr);

  // The export appearing later changes nothing: the no-ops are kept.
  restoreExport();
  EXPECT_EQ(OvixApi::VarSetInt32(&v, OVIX_TYPE_DINT, 7), 0);
  EXPECT_EQ(OvixApi::TypeGetDeclOfIecType(OVIX_TYPE_DINT), nullptr);
  EXPECT_EQ(v.type, OVIX_TYPE_DINT);

  // A new load asks again.
  ovtrace::HostApiStaticConstruct();
  // After the cache is dropped, the restored export is asked again and the declaration is found.
  EXPECT_EQ(OvixApi::TypeGetDeclOfIecType(OVIX_TYPE_DINT), sim::ObjectHost::elementaryDecl(OVIX_TYPE_DINT));
}

TEST_F(HostLookupTest, AFunctionTheExportLacksIsANoOpAndTheOthersWork) {
  useExport(&ExportWithoutSetDouble);
  ovix_var_container_t v = host().makeDint(5);
  // The lookup fails for this one function, and the 5 in the container survives. The next call
  // writes 9 through the real function, so one missing entry does not disable the others.
  EXPECT_EQ(OvixApi::VarSetDouble(&v, 2.5), 0);
  EXPECT_EQ(sim::ObjectHost::readDint(v), 5);
  EXPECT_EQ(OvixApi::VarSetInt32(&v, OVIX_TYPE_DINT, 9), 1);
  EXPECT_EQ(sim::ObjectHost::readDint(v), 9);

  restoreExport();
  EXPECT_EQ(OvixApi::VarSetDouble(&v, 2.5), 0) << "a missing function is not looked up again";
  EXPECT_EQ(sim::ObjectHost::readDint(v), 9);
}

TEST_F(HostLookupTest, AFunctionIsLookedUpOnceAndKept) {
  useExport(&ExportWithFakeSetInt32);
  ovix_var_container_t v = host().makeDint(5);
  g_fakeSetInt32Value = 0;
  EXPECT_EQ(OvixApi::VarSetInt32(&v, OVIX_TYPE_DINT, 7), 1);
  EXPECT_EQ(g_fakeSetInt32Value, 7);

  restoreExport();
  EXPECT_EQ(OvixApi::VarSetInt32(&v, OVIX_TYPE_DINT, 8), 1);
  EXPECT_EQ(g_fakeSetInt32Value, 8) << "the address found first is kept";

  ovtrace::HostApiStaticConstruct();
  EXPECT_EQ(OvixApi::VarSetInt32(&v, OVIX_TYPE_DINT, 9), 1);
  // The fake's global still shows 8 while the container reads 9, which proves that the third call
  // went to the real function after the cache was dropped.
  EXPECT_EQ(g_fakeSetInt32Value, 8);
  EXPECT_EQ(sim::ObjectHost::readDint(v), 9);
}

}  // namespace
