// Heap, symbol table, system globals, error log, reset and loader of the runtime stand-in.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <rtapi/rt_api.h>
#include "sim/Controller.h"

namespace {

// Exercises the simulated runtime through the C calls a loaded module would make, and checks the
// outcome through sim::Controller, its heap and its error log. Tests that need a runtime boot a
// controller as a local object, and leaving the scope ends that boot so that the next one can
// start. Heap tests take the counts right after the boot as a baseline and compare against it.
// Armed faults are used up by the allocation calls that follow, so the order of requests matters.
// The loader test needs a module at OVTRACE_MODULE_PATH and is skipped when that cannot be read.
TEST(Heap, CountsBlocksAndFailsOnRequest) {
  sim::Controller ctl;
  sim::Heap& heap = ctl.heap();
  const int64_t blocks = heap.blocksInUse();
  const int64_t bytes = heap.bytesInUse();
  void* p = tlsf_malloc(100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(heap.blocksInUse(), blocks + 1);
  // At least 100 rather than exactly 100, which leaves the heap room to count a block larger than
  // requested.
  EXPECT_GE(heap.bytesInUse(), bytes + 100);
  p = tlsf_realloc(p, 5000);
  ASSERT_NE(p, nullptr);
  // A moved or grown block is still the same one block, so the count must not rise.
  EXPECT_EQ(heap.blocksInUse(), blocks + 1);
  EXPECT_GE(heap.bytesInUse(), bytes + 5000);
  tlsf_free(p);
  EXPECT_EQ(heap.blocksInUse(), blocks);
  EXPECT_EQ(heap.bytesInUse(), bytes);

  // The n-th request from now fails, once.
  const uint64_t failures = heap.failuresInjected();
  // Malloc and calloc share one count: a is request 1, b is request 2 and fails, c is request 3
  // and works again.
  heap.failNth(2);
  void* a = tlsf_malloc(8);
  void* b = tlsf_calloc(2, 8);
  void* c = tlsf_malloc(8);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(heap.failuresInjected(), failures + 1);

  // Every request fails while set; a failed growth keeps the block, shrinking still works.
  heap.failAll(true);
  EXPECT_EQ(tlsf_malloc(1), nullptr);
  // The failed growth leaves a valid and owned by the test, which is why it is still freed below.
  EXPECT_EQ(tlsf_realloc(a, 4096), nullptr);
  void* shrunk = tlsf_realloc(c, 4);
  EXPECT_NE(shrunk, nullptr);
  int dummy = 0;
  // Starts non-null so that the null check after the call proves that a failed request clears the
  // pointer.
  void* kernel = &dummy;
  EXPECT_EQ(RtkAllocateMemory(64, 0, &kernel), RTK_ERR_NO_MEMORY);
  EXPECT_EQ(kernel, nullptr);
  heap.failAll(false);
  tlsf_free(a);
  tlsf_free(shrunk);
  EXPECT_EQ(heap.blocksInUse(), blocks);
  // Failures are switched off by now, so the null comes from the product alone, which does not fit
  // into size_t.
  EXPECT_EQ(tlsf_calloc(SIZE_MAX / 2, 4), nullptr);  // overflow

  // A block from elsewhere leaves the counts alone; null is ignored.
  tlsf_free(malloc(10));
  tlsf_free(nullptr);
  EXPECT_EQ(heap.blocksInUse(), blocks);
  EXPECT_EQ(heap.bytesInUse(), bytes);
}

// Kernel blocks have their own counts, and a release must name the size that was requested.
TEST(Heap, KernelBlocksAreAlignedAndFreedWithTheirSize) {
  sim::Controller ctl;
  sim::Heap& heap = ctl.heap();
  const int64_t blocks = heap.kernelBlocksInUse();
  void* block = nullptr;
  ASSERT_EQ(RtkAllocateMemory(48, 0, &block), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
  EXPECT_EQ(heap.kernelBlocksInUse(), blocks + 1);
  // Compared with 48 itself and not with a baseline, so this relies on a fresh controller holding
  // no kernel bytes.
  EXPECT_EQ(heap.kernelBytesInUse(), 48);
  EXPECT_EQ(RtkFreeMemory(block, 32), RTK_ERR_ARGUMENT);  // wrong size: kept
  EXPECT_EQ(heap.kernelBlocksInUse(), blocks + 1);
  EXPECT_EQ(RtkFreeMemory(block, 48), 0);
  // The address is no longer known after the first release, which gives a different error than a
  // wrong size does.
  EXPECT_EQ(RtkFreeMemory(block, 48), RTK_ERR_HANDLE);
  EXPECT_EQ(heap.kernelBlocksInUse(), blocks);
  EXPECT_EQ(RtkAllocateMemory(0, 0, &block), RTK_ERR_ARGUMENT);
  EXPECT_EQ(RtkFreeMemory(nullptr, 0), RTK_ERR_ARGUMENT);
}

// Out-of-memory paths that retry or fall back only show their faults when the memory stays short.
TEST(Heap, FailsFromTheNthRequestOnUntilCancelled) {
  {
    // The inner scope destroys this controller before the second one is made at the end of the
    // test.
    sim::Controller ctl;
    sim::Heap& heap = ctl.heap();
    void* kept = tlsf_malloc(64);
    ASSERT_NE(kept, nullptr);
    const int64_t blocks = heap.blocksInUse();
    const uint64_t failures = heap.failuresInjected();

    heap.failFrom(3);
    void* a = tlsf_malloc(8);
    void* b = tlsf_calloc(1, 8);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    // Every kind of request fails from the third on; releasing and shrinking still work.
    EXPECT_EQ(tlsf_malloc(8), nullptr);
    EXPECT_EQ(tlsf_calloc(1, 8), nullptr);
    EXPECT_EQ(tlsf_realloc(a, 4096), nullptr);
    void* kernel = nullptr;
    EXPECT_EQ(RtkAllocateMemory(64, 0, &kernel), RTK_ERR_NO_MEMORY);
    kept = tlsf_realloc(kept, 16);
    EXPECT_NE(kept, nullptr);
    tlsf_free(b);
    EXPECT_EQ(tlsf_malloc(1), nullptr);
    // The five are malloc, calloc, the growing realloc, the kernel request and the malloc after
    // releasing b. The shrinking realloc is not counted.
    EXPECT_EQ(heap.failuresInjected(), failures + 5);

    // A new count starts afresh; a failNth meanwhile adds its one failure.
    heap.failFrom(3);
    // Both faults count the same requests: the first fails through failNth, the second works, the
    // third and fourth fail through failFrom. That adds three failures, hence 8 in total below.
    heap.failNth(1);
    EXPECT_EQ(tlsf_malloc(8), nullptr);
    void* c = tlsf_malloc(8);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(tlsf_malloc(8), nullptr);
    EXPECT_EQ(tlsf_malloc(8), nullptr);

    // Zero cancels the fault, so the next request works.
    heap.failFrom(0);
    void* d = tlsf_malloc(8);
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(heap.failuresInjected(), failures + 8);
    for (void* p : {a, c, d}) tlsf_free(p);
    EXPECT_EQ(heap.blocksInUse(), blocks);
    tlsf_free(kept);
    heap.failFrom(1);  // left set: the next boot cancels it
  }
  sim::Controller ctl;
  void* p = tlsf_malloc(8);
  EXPECT_NE(p, nullptr);
  tlsf_free(p);
}

// Needed just for its address, which the symbol test compares; it is not called there.
int32_t fakeClock(uint32_t*, uint32_t*, unsigned long*) { return 0; }

TEST(System, SymbolsCanBeRemovedAndAdded) {
  sim::Controller ctl;
  void* address = nullptr;
  EXPECT_EQ(SystemGotSearch("siosGetClockAndTimeUsec", &address, nullptr), 0);
  EXPECT_NE(address, nullptr);
  EXPECT_TRUE(ctl.removeSymbol("siosGetClockAndTimeUsec"));
  EXPECT_FALSE(ctl.removeSymbol("siosGetClockAndTimeUsec"));
  EXPECT_EQ(SystemGotSearch("siosGetClockAndTimeUsec", &address, nullptr), RTK_ERR_NOT_FOUND);
  // The address was set by the earlier search, so null here shows that a failed search clears it.
  EXPECT_EQ(address, nullptr);
  ctl.addSymbol("siosGetClockAndTimeUsec", reinterpret_cast<void*>(fakeClock));
  EXPECT_EQ(SystemGotSearch("siosGetClockAndTimeUsec", &address, nullptr), 0);
  EXPECT_EQ(address, reinterpret_cast<void*>(fakeClock));
  EXPECT_EQ(ctl.findSymbol("siosGetClockAndTimeUsec"), reinterpret_cast<void*>(fakeClock));
  EXPECT_EQ(SystemGotSearch(nullptr, &address, nullptr), RTK_ERR_ARGUMENT);
  EXPECT_EQ(SystemGotSearch("x", nullptr, nullptr), RTK_ERR_ARGUMENT);
}

// The first controller changes the symbol table, the service mode and the log; the second must
// start without any trace of that.
TEST(System, BootResetsTheSymbolTableAndTheGlobals) {
  {
    sim::Controller ctl;
    ctl.removeSymbol("siosGetClockAndTimeUsec");
    ctl.setServiceMode(1);
    ER_write_string(1, 0, 0, 0, "before");
  }
  sim::Options o;
  o.word70 = 0x1234;
  sim::Controller ctl(o);
  EXPECT_NE(ctl.findSymbol("siosGetClockAndTimeUsec"), nullptr);
  EXPECT_TRUE(ctl.errorLog().empty());
  void** anchor = GetRpsAnchorAddress();
  ASSERT_NE(anchor, nullptr);
  auto* record = static_cast<uint8_t*>(*anchor);
  ASSERT_EQ(record, ctl.systemGlobals());
  // Bytes 14 and 15 form a 16-bit number with the low byte first, as bytes 70 and 71 do: 0x1234 is
  // stored as 0x34, 0x12.
  EXPECT_EQ(record[14] | record[15] << 8, 3);  // simulated target
  EXPECT_EQ(record[21], 0);
  EXPECT_EQ(record[70], 0x34);
  EXPECT_EQ(record[71], 0x12);
  // The setters write into the record already handed out, so the pointer fetched earlier sees each
  // change.
  ctl.setServiceMode(1);
  ctl.setSimulationWord(0x0102);
  ctl.setWord70(0);
  EXPECT_EQ(record[21], 1);
  EXPECT_EQ(record[14], 2);
  EXPECT_EQ(record[15], 1);
  EXPECT_EQ(record[70] | record[71], 0);
  ctl.setAnchorRecord(nullptr);
  EXPECT_EQ(*GetRpsAnchorAddress(), nullptr);
  ctl.setAnchorRecord(ctl.systemGlobals());
  EXPECT_EQ(*GetRpsAnchorAddress(), record);
}

TEST(System, OneControllerAtATime) {
  sim::Controller ctl;
  EXPECT_EQ(sim::Controller::current(), &ctl);
  // The refused constructor must leave the first controller registered, which the next line
  // checks.
  EXPECT_THROW(sim::Controller second, std::logic_error);
  EXPECT_EQ(sim::Controller::current(), &ctl);
}

TEST(System, ErrorLogKeepsTheEntries) {
  sim::Controller ctl;
  ER_write_string(25206, 0, 1, 0, "unhandled exception: 'x'");
  // A null text is logged as an entry with an empty text.
  ER_write_string(25205, 0, 1, 0, nullptr);
  const auto log = ctl.errorLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].code, 25206);
  EXPECT_EQ(log[0].flags, 1u);
  EXPECT_EQ(log[0].text, "unhandled exception: 'x'");
  EXPECT_EQ(log[1].text, "");
  ctl.clearErrorLog();
  EXPECT_TRUE(ctl.errorLog().empty());
}

// EXPECT_EXIT runs the call in a child process, so the exit does not end the test run. The last
// argument is a pattern for the child's error output, hence the escaped parentheses.
TEST(SystemDeathTest, ResetEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SYS_reset(64), ::testing::ExitedWithCode(sim::kResetExitCode), "SYS_reset\\(64\\)");
}

bool hasTask(const sim::Controller& ctl, const std::string& name) {
  const auto tasks = ctl.tasks();
  return std::any_of(tasks.begin(), tasks.end(), [&](const sim::TaskInfo& t) { return t.name == name && !t.ended; });
}

TEST(Loader, LoadsStartsStopsAndUnloadsTheModuleRepeatedly) {
  sim::Controller ctl;
  EXPECT_FALSE(ctl.load("/nonexistent/module.so"));
  EXPECT_FALSE(ctl.loadError().empty());
  EXPECT_FALSE(ctl.load(__FILE__));  // no ELF file
  EXPECT_FALSE(ctl.loaded());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (!ctl.load(OVTRACE_MODULE_PATH)) {
      if (access(OVTRACE_MODULE_PATH, R_OK) != 0 || ctl.loadError().find("no module_ctor") != std::string::npos)
        GTEST_SKIP() << "the module is not built yet: " << ctl.loadError();
      FAIL() << ctl.loadError();
    }
    EXPECT_EQ(ctl.ctorResults(), (std::vector<int32_t>{0, 0}));
    EXPECT_NE(ctl.findSymbol("module_ctor"), nullptr);
    EXPECT_EQ(ctl.findSymbol("module_ctor"), ctl.moduleSymbol("module_ctor"));
    EXPECT_FALSE(ctl.load(OVTRACE_MODULE_PATH));  // loaded already
    EXPECT_TRUE(ctl.runUntil([&] { return hasTask(ctl, "OvTraceSys1"); }, 100000));
    EXPECT_EQ(ctl.unload(), 0);
    EXPECT_FALSE(ctl.loaded());
    EXPECT_EQ(ctl.findSymbol("module_ctor"), nullptr);
    EXPECT_FALSE(hasTask(ctl, "OvTraceSys1"));
  }
  EXPECT_EQ(ctl.unload(), -1);
}

}  // namespace
