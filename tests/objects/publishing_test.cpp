// Publication of the trace object and the records object through the runtime's service registry,
// as the host finds them, and their withdrawal.
#include "objects/Interface.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <sim/Logbooks.h>

#include "objects/ObjectsFixture.h"
#include "objects/OvixObject.h"
#include "ovtrace/OvTrace.h"
#include "support/FaultLoop.h"
#include "support/StatusExpect.h"

namespace objects_test {
namespace {

// Expected wrapper name: "Ovix@" and the instance's address as %p prints it. The buffer of 32
// holds the 5 characters of the prefix, a 64-bit address such as 0x7ffe12345678 and the
// terminator.
std::string WrapperName(const void* instance) {
  char text[32];
  snprintf(text, sizeof text, "Ovix@%p", instance);
  return text;
}

class PublishingTest : public ObjectsFixture {
 protected:
  // Collects the publication events found in "$diag". Their number tells a call that published
  // something from one that found nothing to do, since both return 0.
  std::vector<sim::LogEntry> publishedEvents() {
    std::vector<sim::LogEntry> found;
    for (const sim::LogEntry& e : ctl().logbooks().entries("$diag"))
      if (e.eventId == OVTRACE_I_OBJECTS_PUBLISHED) found.push_back(e);
    return found;
  }
  // Every registered service is a complete wrapper of an object, and the wrapper list holds
  // exactly those.
  void expectConsistent() {
    const auto objects = host().objects();
    // Comparing the two counts catches a wrapper that is on the list without being registered,
    // which the loop below would not meet.
    EXPECT_EQ(objects.size(), ovtrace::PublishedWrapperCount());
    for (const sim::PublishedObject& o : objects) {
      // These assertions guard the dereferences that follow. When one fails it leaves only this
      // helper, so the calling test goes on.
      ASSERT_NE(o.instance, nullptr);
      ASSERT_NE(o.service->getInstanceName(), nullptr);
      // One side is a std::string, so this compares characters, not pointers.
      EXPECT_EQ(o.service->getInstanceName(), WrapperName(o.instance));
    }
  }
};

TEST_F(PublishingTest, BothObjectsAreRegisteredInOrder) {
  const auto objects = host().objects();
  ASSERT_EQ(objects.size(), 2u);
  const char* const names[] = {kTraceObject, kRecordsObject};
  // The index ties each name to its place in the registry: the trace object comes first, the
  // records object second.
  for (size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const sim::PublishedObject& o = objects[i];
    ASSERT_NE(o.instance, nullptr);
    EXPECT_STREQ(o.instance->category, kCategory);
    EXPECT_STREQ(o.instance->name, names[i]);
    EXPECT_EQ(o.instance->vtbl, &AbstractBaseOvixInstance::VTblRedir);
    EXPECT_NE(sim::ObjectHost::type(o.instance), nullptr);
    EXPECT_EQ(o.service->getClassification(), 591u);
    EXPECT_EQ(o.service->getInstanceName(), WrapperName(o.instance));
    EXPECT_TRUE(o.service->hasInterface(KX::OvixIfWrapper::Identifier));
  }
  EXPECT_EQ(traceObject(), objects[0].instance);
  EXPECT_EQ(recordsObject(), objects[1].instance);
  EXPECT_EQ(ovtrace::PublishedWrapperCount(), 2u);
}

TEST_F(PublishingTest, PublishingTwiceAddsNothingAndLogsOnce) {
  const auto events = publishedEvents();
  ASSERT_EQ(events.size(), 1u);
  // Four signed 32-bit items: 5, 5, 0, 660.
  const std::vector<uint8_t> blob = {0x44, 5, 0, 0, 0, 0x44, 5, 0, 0, 0, 0x44, 0, 0, 0, 0, 0x44, 0x94, 0x02, 0, 0};
  // Each item is the byte 0x44 and a value with its low byte first, so the last one, 94 02 00 00,
  // is 0x0294 = 2 * 256 + 148 = 660.
  EXPECT_EQ(events[0].data, blob);
  EXPECT_EQ(events[0].objectName, "OvTrace");

  const auto before = host().objects();
  EXPECT_STATUS(_SetupOvixInstance(), 0);
  const auto after = host().objects();
  ASSERT_EQ(after.size(), before.size());
  // The same service pointers in the same places show that the second call kept the registered
  // wrappers and did not replace them.
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].service, before[i].service);
  EXPECT_EQ(publishedEvents().size(), 1u);
  EXPECT_EQ(ovtrace::PublishedWrapperCount(), 2u);
}

TEST_F(PublishingTest, WithdrawingTwiceWithdrawsOnceAndAllowsANewPublication) {
  ASSERT_EQ(host().objects().size(), 2u);
  _RemoveOvixInstance();
  EXPECT_TRUE(host().objects().empty());
  EXPECT_EQ(host().registry().serviceCount(), 0u);
  EXPECT_EQ(ovtrace::PublishedWrapperCount(), 0u);
  // The second withdrawal starts with an empty wrapper list and has to leave the registry as it
  // is.
  _RemoveOvixInstance();
  EXPECT_EQ(host().registry().serviceCount(), 0u);

  EXPECT_STATUS(_SetupOvixInstance(), 0);
  EXPECT_NE(traceObject(), nullptr);
  EXPECT_NE(recordsObject(), nullptr);
  // One event comes from the fixture's start and one from the call above. Withdrawing does not
  // take the first out of the logbook.
  EXPECT_EQ(publishedEvents().size(), 2u);
  expectConsistent();
}

TEST_F(PublishingTest, UnloadWithdrawsAndTheObjectsStay) {
  ovix_instance_base_t* trace = traceObject();
  ASSERT_NE(trace, nullptr);
  EXPECT_EQ(host().liveStorage(), 0u);
  EXPECT_EQ(host().violations(), 0u);
  module_dtor(0);
  // The test unloads and loads the module itself, so it keeps the fixture's flag in step by hand:
  // false after the unload, true once both load calls have returned 0.
  started_ = false;
  EXPECT_TRUE(host().objects().empty());
  EXPECT_EQ(host().registry().serviceCount(), 0u);
  EXPECT_EQ(ovtrace::PublishedWrapperCount(), 0u);

  // A new load publishes again.
  ASSERT_EQ(module_ctor(0), 0);
  ASSERT_EQ(module_ctor(1), 0);
  started_ = true;
  ctl().settle();
  EXPECT_EQ(host().objects().size(), 2u);
  EXPECT_NE(traceObject(), nullptr);
}

// Out of memory at any allocation of publishing: each object is either registered with a
// complete wrapper or not at all, nothing leaks, and a later call publishes the rest.
TEST_F(PublishingTest, HeapFailureLeavesNothingHalfRegistered) {
  // The fixture has already published both objects. Without this withdrawal the first run would
  // have nothing left to allocate.
  _RemoveOvixInstance();
  test::FaultLoop(
      ctl().heap(), nullptr, [&] { return _SetupOvixInstance(); },
      [&](const test::FaultRun& run, int32_t status) {
        expectConsistent();
        if (!run.injected) {
          EXPECT_STATUS(status, 0);
          EXPECT_EQ(host().objects().size(), 2u);
        } else {
          EXPECT_STATUS(status, OVTRACE_E_NO_MEMORY);
          // Zero or one object may be registered here, depending on which allocation failed, but
          // never both, because the call reported an error.
          EXPECT_LT(host().objects().size(), 2u);
        }
        // The retry has to cope with either state: it adds what is missing and keeps what is
        // already registered.
        EXPECT_STATUS(_SetupOvixInstance(), 0);
        EXPECT_NE(traceObject(), nullptr);
        EXPECT_NE(recordsObject(), nullptr);
        expectConsistent();
        // Empties the registry again, so that the next run starts from the same state and
        // publishes both objects from the beginning.
        _RemoveOvixInstance();
        EXPECT_EQ(host().registry().serviceCount(), 0u);
      });
}

class WithoutRegistryTest : public PublishingTest {
 protected:
  // The registry has to be missing before the module starts, because the test's first checks look
  // at what that start left behind.
  void prepare(sim::Controller& c) override { c.objectHost().setRegistryAvailable(false); }
};

TEST_F(WithoutRegistryTest, NothingIsPublishedAndNothingLogged) {
  EXPECT_EQ(host().registry().serviceCount(), 0u);
  EXPECT_EQ(ovtrace::PublishedWrapperCount(), 0u);
  EXPECT_TRUE(publishedEvents().empty());
  // A missing registry is not an error for the caller: the status is 0, though nothing was
  // registered.
  EXPECT_STATUS(_SetupOvixInstance(), 0);
  EXPECT_EQ(host().registry().serviceCount(), 0u);
  _RemoveOvixInstance();  // nothing to withdraw

  // Once the registry is there, publishing works.
  host().setRegistryAvailable(true);
  EXPECT_STATUS(_SetupOvixInstance(), 0);
  EXPECT_EQ(host().objects().size(), 2u);
  // Exactly one event: neither the start nor the first explicit call logged anything while the
  // registry was missing.
  EXPECT_EQ(publishedEvents().size(), 1u);
}

// ---- The service wrapper on its own ----

class WrapperTest : public ::testing::Test {
 protected:
  sim::Controller controller_;
  // An instance built by hand, with the category and name under which the registry lookup below
  // finds it.
  ovix_instance_base_t instance_{&AbstractBaseOvixInstance::VTblRedir, "cat", "inst", nullptr};
};

TEST_F(WrapperTest, AnswersTheObjectInterfaceOnly) {
  KX::OvixIfWrapper wrapper(&instance_);
  struct Case {
    KX::IfIdentifierType id;
    bool expected;
  };
  // Only the exact pair may match. The near misses change one number by one or swap the two, so a
  // check of just one half, or in the wrong order, would fail. The first number, 0x24F, is 591,
  // the value that getClassification returns.
  const Case cases[] = {
      {{0x0000024Fu, 0x32220618u}, true},
      {{0x0000024Eu, 0x32220618u}, false},
      {{0x0000024Fu, 0x32220619u}, false},
      {{0x32220618u, 0x0000024Fu}, false},
      {{0u, 0u}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.id.high << ", " << c.id.low);
    EXPECT_EQ(wrapper.hasInterface(c.id), c.expected);
  }
}

TEST_F(WrapperTest, LayoutNameClassificationAndCounting) {
  KX::OvixIfWrapper wrapper(&instance_);
  ovix_instance_base_t* field = nullptr;
  memcpy(&field, reinterpret_cast<const char*>(&wrapper) + sizeof(void*),
         sizeof field);  // NOLINT(bugprone-sizeof-expression)
  EXPECT_EQ(field, &instance_) << "the instance follows the table pointer";
  EXPECT_EQ(wrapper.getInstanceName(), WrapperName(&instance_));
  EXPECT_EQ(std::string(wrapper.getInstanceName()).rfind("Ovix@", 0), 0u);
  EXPECT_EQ(wrapper.getClassification(), 591u);
  EXPECT_EQ(wrapper.acquire(), 1);
  EXPECT_EQ(wrapper.acquire(), 1);
  EXPECT_EQ(wrapper.release(), 1);
}

TEST_F(WrapperTest, DestroyingARegisteredWrapperRemovesIt) {
  static ovix_instance_base_t* s_instance = nullptr;
  // Assigned apart from the declaration, because a static's initializer runs only once and a
  // repeated run of the test has a new instance_. Being static, the variable can be used by the
  // getter without a capture.
  s_instance = &instance_;
  KX::OvixIfWrapper* wrapper = CreateIfWrapperInstance([]() noexcept { return s_instance; });
  ASSERT_NE(wrapper, nullptr);
  KX::IServiceRegistry& registry = controller_.objectHost().registry();
  ASSERT_EQ(registry.addService(*wrapper, 0), 0);
  EXPECT_EQ(controller_.objectHost().find("cat", "inst"), &instance_);
  // No explicit removal comes first: the destructor itself has to take the service out of the
  // registry.
  delete wrapper;
  EXPECT_EQ(registry.serviceCount(), 0u);
}

TEST_F(WrapperTest, NoWrapperForAMissingInstanceOrWithoutMemory) {
  EXPECT_EQ(CreateIfWrapperInstance([]() noexcept -> ovix_instance_base_t* { return nullptr; }), nullptr);

  static ovix_instance_base_t* s_instance = nullptr;
  s_instance = &instance_;
  const auto getter = []() noexcept { return s_instance; };
  sim::Heap& heap = controller_.heap();
  const int64_t blocks = heap.blocksInUse();
  // Creation allocates twice, first the wrapper and then its name. When the second allocation
  // fails, the wrapper already made must be given back, or the heap would stay above the count
  // taken before.
  for (uint32_t nth : {1u, 2u}) {
    SCOPED_TRACE(nth == 1 ? "no memory for the wrapper" : "no memory for its name");
    heap.failNth(nth);
    EXPECT_EQ(CreateIfWrapperInstance(getter), nullptr);
    heap.failNth(0);
    EXPECT_EQ(heap.blocksInUse(), blocks);
  }
  KX::OvixIfWrapper* wrapper = CreateIfWrapperInstance(getter);
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(wrapper->instance(), &instance_);
  // The caller owns what the factory returns. Deleting it has to free the name as well as the
  // wrapper to get back to the starting count.
  delete wrapper;
  EXPECT_EQ(heap.blocksInUse(), blocks);
}

}  // namespace
}  // namespace objects_test
