// The object host: the export of host functions, value containers and their storage, the
// host's strictness, the elementary declarations, the service registry and client calls into a
// published object.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>

#include <rtapi/rt_api.h>
#include "sim/Controller.h"
#include "sim/ObjectHost.h"
#include "support/StatusExpect.h"

namespace {

// Fetches a host function the way a client does: it looks up the one exported entry by name, then
// asks that entry for the function with the given id. An unknown id gives null, so tests of the
// mapping use void* as Fn and only compare. Where the result is called directly, the id has to be
// a known one.
template <typename Fn>
Fn api(uint32_t id) {
  void* entry = nullptr;
  EXPECT_EQ(SystemGotSearch(OVIX_API_EXPORT_NAME, &entry, nullptr), 0);
  auto get = reinterpret_cast<ovix_api_get_export_fn>(entry);
  return get ? reinterpret_cast<Fn>(get(id)) : nullptr;
}

// A service as the library publishes one: the object record after the table pointer.
struct PublishedService : KX::IAbstractService {
  // Must stay the first member. The registry is handed only the IAbstractService, and the record
  // is expected directly after its table pointer.
  ovix_instance_base_t* instance;
  // Holds taken minus holds returned; a registered service is held once.
  int held = 0;
  explicit PublishedService(ovix_instance_base_t* i) : instance(i) {}
  int acquire() override { return ++held; }
  int release() override { return --held; }
  uint32_t getClassification() const override { return 591; }
  const char* getInstanceName() const override { return "fake"; }
  bool hasInterface(KX::IfIdentifierType id) const override { return id == KX::kOvixInstanceInterface; }
};

// Denies having any interface, so the host may count it as a service but must not take it for an
// object. Its record pointer is null.
struct OtherService : PublishedService {
  OtherService() : PublishedService(nullptr) {}
  bool hasInterface(KX::IfIdentifierType) const override { return false; }
};

TEST(ObjectHostExport, MapsEachIdentifierToItsOwnFunction) {
  sim::Controller ctl;
  const uint32_t ids[] = {OVIX_ID_InitVariable,     OVIX_ID_InitArgs,         OVIX_ID_FreeVariable,
                          OVIX_ID_VarSetInt32,      OVIX_ID_VarSetInt64,      OVIX_ID_VarSetFloat,
                          OVIX_ID_VarSetDouble,     OVIX_ID_VarAttachString,  OVIX_ID_StringSetFromCString,
                          OVIX_ID_StringAttachCopy, OVIX_ID_InitTypeArrayVar, OVIX_ID_TypeGetDeclOfIecType};
  std::vector<void*> seen;
  for (uint32_t id : ids) {
    void* f = api<void*>(id);
    ASSERT_NE(f, nullptr) << std::hex << id;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), f), 0) << std::hex << id;
    seen.push_back(f);
  }
  EXPECT_EQ(api<void*>(0), nullptr);
  EXPECT_EQ(api<void*>(0x10D34E2B), nullptr);
}

TEST(ObjectHostContainers, ScalarsInTheirNaturalWidth) {
  sim::Controller ctl;
  auto setInt32 = api<ovixVarSetInt32_fn>(OVIX_ID_VarSetInt32);
  auto setInt64 = api<ovixVarSetInt64_fn>(OVIX_ID_VarSetInt64);
  struct Case {
    uint32_t type;
    int64_t value;
    int64_t expect;  // as read back through the type
    uint8_t width;   // bytes of the value field written
  } cases[] = {
      {OVIX_TYPE_BOOL, 1, 1, 1},
      {OVIX_TYPE_INT, -2, -2, 2},
      {OVIX_TYPE_UINT, 70000, 4464, 2},
      {OVIX_TYPE_DINT, -100000, -100000, 4},
      {OVIX_TYPE_UDINT, -1, 0xFFFFFFFFll, 4},
      {OVIX_TYPE_LINT, -(1ll << 40), -(1ll << 40), 8},
      {OVIX_TYPE_ULINT, 1ll << 62, 1ll << 62, 8},
  };
  for (const Case& c : cases) {
    ovix_var_container_t v = sim::ObjectHost::empty();
    memset(v.value.raw, 0xEE, sizeof v.value.raw);
    const int32_t ok = rtapi::IecSize(c.type) == 8 ? setInt64(&v, c.type, c.value)
                                                   : setInt32(&v, c.type, static_cast<int32_t>(c.value));
    ASSERT_EQ(ok, 1) << c.type;
    EXPECT_EQ(v.type, c.type);
    EXPECT_EQ(v.flags, 0);
    EXPECT_EQ(sim::ObjectHost::readInteger(v), c.expect) << c.type;
    for (uint8_t i = c.width; i < 8; ++i) EXPECT_EQ(v.value.raw[i], 0) << c.type << " byte " << int(i);
  }
  sim::ObjectHost& host = ctl.objectHost();
  ovix_var_container_t r = host.makeReal(1.5f), d = host.makeLReal(-2.25), i = host.makeDint(-7),
                       b = host.makeBool(true), s = host.makeString("Hello");
  EXPECT_EQ(host.readReal(r), 1.5f);
  EXPECT_EQ(host.readLReal(d), -2.25);
  EXPECT_EQ(host.readDint(i), -7);
  EXPECT_EQ(host.readBool(b), true);
  EXPECT_EQ(host.readString(s), "Hello");
  // Readers insist on the kind.
  EXPECT_FALSE(host.readReal(d));
  EXPECT_FALSE(host.readDint(r));
  EXPECT_FALSE(host.readString(i));
  EXPECT_EQ(host.liveStorage(), 1u);  // the string's copy only
  for (ovix_var_container_t* v : {&r, &d, &i, &b, &s}) {
    host.free(*v);
    EXPECT_EQ(v->type, OVIX_TYPE_EMPTY);
  }
  EXPECT_EQ(host.liveStorage(), 0u);
  EXPECT_EQ(host.violations(), 0u) << ::testing::PrintToString(host.violationLog());
}

TEST(ObjectHostContainers, SetReleasesWhatTheContainerHeld) {
  sim::Controller ctl;
  sim::ObjectHost& host = ctl.objectHost();
  ovix_var_container_t v = host.makeStringArray({"a", "b"});
  // One block for the array and one for the copied text of each of its two elements.
  EXPECT_EQ(host.liveStorage(), 3u);
  // The setter frees the old contents, the array with its element texts, before it stores the
  // number; otherwise three blocks would leak here.
  api<ovixVarSetDouble_fn>(OVIX_ID_VarSetDouble)(&v, 3.0);
  EXPECT_EQ(host.liveStorage(), 0u);
  EXPECT_EQ(host.readLReal(v), 3.0);
  EXPECT_EQ(api<ovixVarAttachString_fn>(OVIX_ID_VarAttachString)(&v, nullptr), 0);

  // Init only empties: whatever the containers held is not looked at.
  ovix_var_container_t args[2];
  // With this pattern the type, flags and pointer hold garbage. A function that released the old
  // contents would run into it and count a violation, while InitArgs has to overwrite it unseen.
  memset(args, 0x5A, sizeof args);
  api<ovixInitArgs_fn>(OVIX_ID_InitArgs)(2, args);
  for (const ovix_var_container_t& a : args) {
    EXPECT_EQ(a.type, OVIX_TYPE_EMPTY);
    EXPECT_EQ(a.count | a.host | a.flags, 0);
    EXPECT_EQ(a.value.u64, 0u);
  }
  // A count of 0 allows a null pointer. With a count of 1 the same null is a violation, as the
  // strictness test shows.
  api<ovixInitArgs_fn>(OVIX_ID_InitArgs)(0, nullptr);
  EXPECT_EQ(host.violations(), 0u);
}

TEST(ObjectHostLifecycle, BootStartsEmptyAndShutdownReportsLeaks) {
  {
    sim::Controller ctl;
    sim::ObjectHost& host = ctl.objectHost();
    // Deliberately not freed: this is the one block that the report names when the controller goes
    // away.
    ovix_var_container_t left = host.makeString("left behind");
    ovix_instance_base_t record = {nullptr, "cat", "gone", nullptr};
    PublishedService service(&record);
    ASSERT_EQ(GetServiceRegistry()->addService(service, 0), 0);
    // Left switched off, and the service left registered, to show that neither carries over to the
    // next controller.
    host.setRegistryAvailable(false);
    (void)left;
    // The report is written while ctl is destroyed at the closing brace, so capturing starts
    // inside the scope and ends after it.
    testing::internal::CaptureStderr();
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("1 block(s) of host storage leaked"), std::string::npos);
  // A second controller in the same process must find the registry available, with no services,
  // objects, storage or violations from the first.
  sim::Controller ctl;
  sim::ObjectHost& host = ctl.objectHost();
  ASSERT_NE(GetServiceRegistry(), nullptr);
  EXPECT_EQ(GetServiceRegistry()->serviceCount(), 0u);
  EXPECT_TRUE(host.objects().empty());
  EXPECT_EQ(host.liveStorage(), 0u);
  EXPECT_EQ(host.violations(), 0u);
}

TEST(ObjectHostContainers, ArraysOwnTheirElements) {
  sim::Controller ctl;
  sim::ObjectHost& host = ctl.objectHost();
  ovix_var_container_t lr = host.makeLRealArray({1.0, -2.5, 1e300});
  EXPECT_EQ(lr.count, 3);
  EXPECT_EQ(lr.flags, OVIX_FLAG_ARRAY);
  EXPECT_EQ(host.readLRealArray(lr), (std::vector<double>{1.0, -2.5, 1e300}));
  EXPECT_FALSE(host.readLReal(lr));
  EXPECT_EQ(host.liveStorage(), 1u);

  // A string array: copies own their text, constant elements only refer to it.
  ovix_var_container_t sa = host.makeStringArray({"x", "yz"});
  auto setConst = api<ovixStringSetFromCString_fn>(OVIX_ID_StringSetFromCString);
  auto* e = static_cast<_ovix_string_impl_t*>(sa.value.elements);
  EXPECT_EQ(host.liveStorage(), 4u);
  setConst(&e[1], "const");  // releases the copy it replaces
  EXPECT_EQ(host.liveStorage(), 3u);
  EXPECT_EQ(host.readStringArray(sa), (std::vector<std::string>{"x", "const"}));

  ovix_var_container_t none = sim::ObjectHost::empty();
  ASSERT_EQ(api<ovixInitTypeArrayVar_fn>(OVIX_ID_InitTypeArrayVar)(&none, OVIX_TYPE_ULINT, 0), 1);
  EXPECT_EQ(host.readLRealArray(none), std::nullopt);  // ULINT, not LREAL
  EXPECT_EQ(api<ovixInitTypeArrayVar_fn>(OVIX_ID_InitTypeArrayVar)(&none, OVIX_TYPE_LREAL, 0x10000), 0);

  std::vector<ovix_var_container_t> all = {lr, sa, none};
  host.free(all);
  EXPECT_EQ(host.liveStorage(), 0u);
  EXPECT_EQ(host.violations(), 0u) << ::testing::PrintToString(host.violationLog());
}

TEST(ObjectHostStrictness, MisuseIsCountedNotAccepted) {
  sim::Controller ctl;
  sim::ObjectHost& host = ctl.objectHost();
  auto setInt32 = api<ovixVarSetInt32_fn>(OVIX_ID_VarSetInt32);
  auto setInt64 = api<ovixVarSetInt64_fn>(OVIX_ID_VarSetInt64);
  auto initArray = api<ovixInitTypeArrayVar_fn>(OVIX_ID_InitTypeArrayVar);
  auto freeVar = api<ovixFreeVariable_fn>(OVIX_ID_FreeVariable);
  auto attachCopy = api<ovixStringAttachCopy_fn>(OVIX_ID_StringAttachCopy);
  static char foreign[] = "not the host's";
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"Int32 with REAL",
       [&] {
         ovix_var_container_t v = sim::ObjectHost::empty();
         EXPECT_EQ(setInt32(&v, OVIX_TYPE_REAL, 1), 0);
       }},
      {"Int32 with LINT",
       [&] {
         ovix_var_container_t v = sim::ObjectHost::empty();
         EXPECT_EQ(setInt32(&v, OVIX_TYPE_LINT, 1), 0);
       }},
      {"Int64 with DINT",
       [&] {
         ovix_var_container_t v = sim::ObjectHost::empty();
         EXPECT_EQ(setInt64(&v, OVIX_TYPE_DINT, 1), 0);
       }},
      {"Int32 beyond the codes",
       [&] {
         ovix_var_container_t v = sim::ObjectHost::empty();
         EXPECT_EQ(setInt32(&v, 300, 1), 0);
       }},
      {"array of DINT",
       [&] {
         ovix_var_container_t v = sim::ObjectHost::empty();
         EXPECT_EQ(initArray(&v, OVIX_TYPE_DINT, 2), 0);
       }},
      {"foreign string",
       [&] {
         ovix_var_container_t v = sim::ObjectHost::empty();
         v.type = OVIX_TYPE_STRING;
         v.value.str = foreign;
         freeVar(&v);
       }},
      {"forged host mark",
       [&] {
         ovix_var_container_t v = host.makeString("x");
         ovix_var_container_t forged = v;
         forged.value.str = foreign;
         freeVar(&forged);
         freeVar(&v);
       }},
      {"double free through a copy",
       [&] {
         ovix_var_container_t v = host.makeString("twice"), copy = v;
         freeVar(&v);
         freeVar(&copy);
       }},
      {"array freed twice",
       [&] {
         ovix_var_container_t v = host.makeLRealArray({1.0}), copy = v;
         freeVar(&v);
         freeVar(&copy);
       }},
      {"element not set by the host",
       [&] {
         ovix_var_container_t v = sim::ObjectHost::empty();
         ASSERT_EQ(initArray(&v, OVIX_TYPE_STRING, 1), 1);
         static_cast<_ovix_string_impl_t*>(v.value.elements)[0] = _ovix_string_impl_t{foreign, 1};
         freeVar(&v);
       }},
      {"null container", [&] { freeVar(nullptr); }},
      {"InitArgs without containers", [&] { api<ovixInitArgs_fn>(OVIX_ID_InitArgs)(1, nullptr); }},
  };
  for (const auto& [what, run] : cases) {
    const uint64_t before = host.violations();
    run();
    EXPECT_EQ(host.violations(), before + 1) << what;
    EXPECT_EQ(host.liveStorage(), 0u) << what;
  }
  EXPECT_EQ(host.violationLog().size(), std::size(cases));

  // A leak shows at reset: counted, and the storage released.
  host.clearViolations();
  ovix_var_container_t leaked = host.makeString("leak");
  _ovix_string_impl_t element = {nullptr, 0};
  EXPECT_EQ(attachCopy(&element, "loose copy"), 1);
  EXPECT_EQ(host.liveStorage(), 2u);
  EXPECT_EQ(host.reset(), 2u);
  EXPECT_EQ(host.violations(), 2u);
  EXPECT_EQ(host.liveStorage(), 0u);
  (void)leaked;
}

TEST(ObjectHostDeclarations, ElementaryTypesCarryTheirHostBits) {
  sim::Controller ctl;
  auto declOf = api<ovixTypeGetDeclOfIecType_fn>(OVIX_ID_TypeGetDeclOfIecType);
  for (uint32_t code = 0; code < 30; ++code) {
    const ovix_typedecl_base_t* d = declOf(code);
    // Codes 1 to 23 have a declaration except for 15 and 22; 0 and the codes from 24 up yield
    // null.
    const bool has = code >= 1 && code <= 23 && code != 15 && code != 22;
    ASSERT_EQ(d != nullptr, has) << code;
    if (!d) continue;
    EXPECT_STREQ(d->name, rtapi::IecType(code).name);
    EXPECT_EQ(sim::ObjectHost::attr(d, OVIX_ATTR_CLASSIFIER), int32_t(OVIX_CLASS_ELEMENTARY));
    // One number packs the type code and the size in bytes; the two macros below take it apart
    // again.
    const uint32_t bits = static_cast<uint32_t>(sim::ObjectHost::attr(d, OVIX_ATTR_HOST_BITS));
    EXPECT_EQ(bits, rtapi::OvixHostBits(code));
    EXPECT_EQ(OVIX_HOST_CODE(bits), code);
    EXPECT_EQ(OVIX_HOST_SIZE(bits), rtapi::IecSize(code));
    EXPECT_EQ(sim::ObjectHost::attr(d, OVIX_ATTR_HAS_BASE), 0);
    // Acquire and release return the same number, so the count does not move. Clients may pair the
    // calls as usual without ever freeing a static record.
    EXPECT_EQ(d->vtbl->acquire(d), 0x7FFFFFFE);
    EXPECT_EQ(d->vtbl->release(d), 0x7FFFFFFE);
    EXPECT_TRUE(sim::ObjectHost::members(d).empty());
    EXPECT_EQ(d, declOf(code));  // static, the same record every time
  }
  // The table's functions accept a null declaration: an attribute reads as 0 and the member list
  // reports -1.
  EXPECT_EQ(declOf(OVIX_TYPE_LREAL)->vtbl->getRawDeclAttr(nullptr, OVIX_ATTR_CLASSIFIER), 0);
  EXPECT_EQ(declOf(OVIX_TYPE_LREAL)->vtbl->getRawMemberArray(nullptr, nullptr), -1);
}

TEST(ObjectHostRegistry, AddRemoveLookupAndTwice) {
  sim::Controller ctl;
  sim::ObjectHost& host = ctl.objectHost();
  KX::IServiceRegistry* reg = GetServiceRegistry();
  ASSERT_EQ(reg, &host.registry());
  ovix_instance_base_t record = {nullptr, "cat", "one", nullptr};
  PublishedService a(&record);
  OtherService other;
  EXPECT_EQ(reg->addService(a, 0), 0);
  // A service can be registered only once. The refused call takes no second hold, as a.held is
  // still 1 below.
  EXPECT_EQ(reg->addService(a, 0), OVIX_REG_ERR_PRESENT);
  EXPECT_EQ(reg->addService(other, 0), 0);
  EXPECT_EQ(reg->serviceCount(), 2u);
  EXPECT_EQ(a.held, 1);
  EXPECT_EQ(reg->findService(KX::kOvixInstanceInterface, 0), &a);
  // The second argument picks among the services that have the interface. Number 0 is a; there is
  // no number 1, because other denies the interface although it is registered.
  EXPECT_EQ(reg->findService(KX::kOvixInstanceInterface, 1), nullptr);
  // Two services are registered but only one is an object: other does not offer the instance
  // interface.
  ASSERT_EQ(host.objects().size(), 1u);
  EXPECT_EQ(host.objects()[0].instance, &record);
  EXPECT_EQ(host.find("cat", "one"), &record);
  EXPECT_EQ(host.find("cat", "two"), nullptr);
  EXPECT_EQ(reg->removeService(a), 0);
  EXPECT_EQ(reg->removeService(a), OVIX_REG_ERR_ABSENT);
  // Removing gives back the hold that adding took, and the failed second removal does not release
  // again.
  EXPECT_EQ(a.held, 0);
  EXPECT_EQ(host.find("cat", "one"), nullptr);
  host.setRegistryAvailable(false);
  // Clients get null while the registry is switched off. The registry object itself lives on, so
  // reg can be used again below.
  EXPECT_EQ(GetServiceRegistry(), nullptr);
  host.setRegistryAvailable(true);
  // The result counts leaked storage, not services. The still registered other is dropped without
  // being reported.
  EXPECT_EQ(host.reset(), 0u);
  EXPECT_EQ(reg->serviceCount(), 0u);
  EXPECT_EQ(host.violations(), 0u);
}

// ---- A published object written against the plain view only ----

struct Fake {
  // Must stay the first member: self() turns a pointer to it back into the Fake around it.
  ovix_instance_base_t base;
  double value = 0;
  std::string lastName;
};

// Gets from the record in the table calls to the object's own data. It drops the const because
// FakeGetVal notes the name through a const record. It may only be used on records that lie inside
// a Fake.
Fake* self(const ovix_instance_base_t* b) { return reinterpret_cast<Fake*>(const_cast<ovix_instance_base_t*>(b)); }

const ovix_typedecl_base_t* FakeGetType(const ovix_instance_base_t* b) { return b->decl; }

// Declared ahead because FakeInternalCmd hands out its address, while the body needs the iterator
// and its table further down.
int32_t FakeFactory(ovix_instance_base_t*, const char*, ovix_hda_iter_base_t** iter);

int32_t FakeInternalCmd(ovix_instance_base_t*, uint32_t command, ...) {
  // The factory's address travels as the 32-bit result of the command, so it has to fit into 32
  // bits. This is the way a client gets from the object to its iterators.
  if (command == OVIX_CMD_HDA_FACTORY) return static_cast<int32_t>(reinterpret_cast<uintptr_t>(&FakeFactory));
  return command == 0 ? -1 : 0;
}

int32_t FakeGetVal(const ovix_instance_base_t* b, const char* name, ovix_var_container_t* v) {
  self(b)->lastName = name;
  if (strcmp(name, "Value") != 0) return OVTRACE_E_HOST_NOT_SUPPORTED;
  return api<ovixVarSetDouble_fn>(OVIX_ID_VarSetDouble)(v, self(b)->value) ? 0 : -1;
}

int32_t FakeSetVal(ovix_instance_base_t* b, const char* name, const ovix_var_container_t* v) {
  if (strcmp(name, "Value") != 0 || v->type != OVIX_TYPE_LREAL) return OVTRACE_E_HOST_ARGUMENTS;
  self(b)->value = v->value.r64;
  return 0;
}

// Echo(text in) -> (text out, length out).
int32_t FakeInvoke(ovix_instance_base_t*, const char* name, int32_t inCount, const ovix_var_container_t* in,
                   int32_t outCount, ovix_var_container_t* out) {
  if (strcmp(name, "Echo") != 0 || inCount != 1 || outCount != 2 || in[0].type != OVIX_TYPE_STRING)
    return OVTRACE_E_HOST_ARGUMENTS;
  if (!api<ovixVarAttachString_fn>(OVIX_ID_VarAttachString)(&out[0], in[0].value.str)) return -1;
  api<ovixVarSetInt32_fn>(OVIX_ID_VarSetInt32)(&out[1], OVIX_TYPE_DINT, static_cast<int32_t>(strlen(in[0].value.str)));
  return 0;
}

struct FakeIter {
  // Must stay the first member, since IterDelete casts the base pointer back to the whole
  // iterator.
  ovix_hda_iter_base_t base;
  int deleted = 0;
};
// The only iterator, handed out by FakeFactory. It is static, so deleting it just counts and the
// test can still read the count afterwards.
FakeIter g_iter;

void IterDelete(ovix_hda_iter_base_t* it) { ++reinterpret_cast<FakeIter*>(it)->deleted; }
int32_t IterCmd(ovix_hda_iter_base_t*, uint32_t, ...) { return 0; }
// Derives the time and the value from the action, so the test can tell which action arrived:
// action 4 gives time 4000 and value 2.0.
int32_t IterRead(ovix_hda_iter_base_t*, int32_t action, uint64_t* ts, ovix_var_container_t* v) {
  *ts = 1000u * static_cast<uint64_t>(action);
  return api<ovixVarSetFloat_fn>(OVIX_ID_VarSetFloat)(v, 0.5f * static_cast<float>(action)) ? 0 : -1;
}
// Filled by position, so the order has to follow the fields of the table type: delete, command,
// read.
constexpr ovix_hda_iter_vtbl_t kIterTable = {IterDelete, IterCmd, IterRead};

int32_t FakeFactory(ovix_instance_base_t*, const char* name, ovix_hda_iter_base_t** iter) {
  *iter = nullptr;
  if (strcmp(name, "Series") != 0) return OVTRACE_E_HOST_NOT_SUPPORTED;
  g_iter.base.vtbl = &kIterTable;
  *iter = &g_iter.base;
  return 0;
}

// Also filled by position: type, internal command, invoke, get, set.
constexpr ovix_instance_vtbl_t kFakeTable = {FakeGetType, FakeInternalCmd, FakeInvoke, FakeGetVal, FakeSetVal};

TEST(ObjectHostClient, CallsAPublishedObjectThroughItsTable) {
  sim::Controller ctl;
  sim::ObjectHost& host = ctl.objectHost();
  static const ovix_typedecl_base_t decl = {nullptr, "FakeIf", nullptr, OVIX_CLASS_INTERFACE, 0};
  Fake fake;
  fake.base = {&kFakeTable, "test/Fake", "Obj", &decl};
  PublishedService service(&fake.base);
  ASSERT_EQ(GetServiceRegistry()->addService(service, 0), 0);

  ovix_instance_base_t* o = host.find("test/Fake", "Obj");
  ASSERT_EQ(o, &fake.base);
  EXPECT_EQ(host.type(o), &decl);
  EXPECT_EQ(host.internalCmd(o, 0), -1);

  ovix_var_container_t in = host.makeLReal(4.5), out = sim::ObjectHost::empty();
  EXPECT_EQ(host.setVal(o, "Value", in), 0);
  EXPECT_EQ(host.getVal(o, "Value", out), 0);
  EXPECT_EQ(host.readLReal(out), 4.5);
  EXPECT_STATUS(host.getVal(o, "Other", out), OVTRACE_E_HOST_NOT_SUPPORTED);
  EXPECT_EQ(out.type, OVIX_TYPE_EMPTY);

  std::vector<ovix_var_container_t> args = {host.makeString("hello")}, results;
  EXPECT_EQ(host.invoke(o, "Echo", args, results, 2), 0);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(host.readString(results[0]), "hello");
  EXPECT_EQ(host.readDint(results[1]), 5);
  EXPECT_NE(results[0].value.str, args[0].value.str);  // the host's own copy

  ovix_hda_iter_base_t* it = nullptr;
  EXPECT_EQ(host.createIterator(o, "Series", it), 0);
  ASSERT_EQ(it, &g_iter.base);
  uint64_t ts = 0;
  EXPECT_EQ(host.readHda(it, OVIX_READ_HDA_LAST, ts, out), 0);
  EXPECT_EQ(ts, 4000u);
  EXPECT_EQ(host.readReal(out), 2.0f);
  sim::ObjectHost::deleteIterator(it);
  EXPECT_EQ(g_iter.deleted, 1);

  host.free(in);
  host.free(out);
  host.free(args);
  host.free(results);
  EXPECT_EQ(host.liveStorage(), 0u);
  EXPECT_EQ(host.violations(), 0u) << ::testing::PrintToString(host.violationLog());
  EXPECT_EQ(GetServiceRegistry()->removeService(service), 0);
}

}  // namespace
