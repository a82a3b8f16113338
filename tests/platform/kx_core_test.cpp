// The platform wrappers: files on file devices through their state table with busy and failing
// devices, the mutex, the exceptions, aligned blocks and the system queries.
#include <gtest/gtest.h>

#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <ovtrace/OvTrace.h>

#include "module/ModuleEntry.h"
#include "platform/KxCore.h"
#include "sim/Controller.h"
#include "sim/FileSystem.h"
#include "support/StatusExpect.h"

namespace {

using KX::Core::DevFile;
using sim::FileOp;

constexpr const char* kDevice = "TESTDEV";

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl_ = std::make_unique<sim::Controller>();
    ASSERT_EQ(module_ctor(0), 0);
    folder_ =
        std::filesystem::path(::testing::TempDir()) /
        ("kxcore_" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    ctl_->files().addDevice(kDevice, folder_);
  }
  void TearDown() override {
    module_dtor(0);
    ctl_.reset();
    std::filesystem::remove_all(folder_);
  }
  sim::FileSystem& files() { return ctl_->files(); }
  void hostFile(const std::string& name, const std::string& content) {
    std::ofstream(folder_ / name, std::ios::binary) << content;
  }

  std::unique_ptr<sim::Controller> ctl_;
  std::filesystem::path folder_;
};

// ---- DevFile state table ----

enum class Op { Create, Open, OpenOtherMode, OpenContinue, Write, Close };
enum class Fault { None, Busy, Error };

struct Step {
  Op op;
  Fault fault;
};

class DevFileStates : public PlatformTest {
 protected:
  // Runs op on file; the device reports busy or an I/O error for that one call when asked.
  long run(DevFile& file, Step step) {
    static constexpr FileOp kinds[] = {FileOp::Create, FileOp::Open,  FileOp::Open,
                                       FileOp::Create, FileOp::Write, FileOp::Close};
    const FileOp kind = kinds[static_cast<int>(step.op)];
    if (step.fault == Fault::Busy) files().injectBusy(kDevice, 1, kind);
    if (step.fault == Fault::Error) files().injectError(kDevice, FILE_ERR_IO, 1, kind);
    long status = 0;
    switch (step.op) {
      case Op::Create:
        status = file.create();
        break;
      case Op::Open:
        status = file.open(DevFile::kWrite, false);
        break;
      case Op::OpenOtherMode:
        status = file.open(DevFile::kRead, false);
        break;
      case Op::OpenContinue:
        status = file.open(DevFile::kWrite, true);
        break;
      case Op::Write:
        status = file.write("data", 4, nullptr);
        break;
      case Op::Close:
        status = file.close();
        break;
    }
    files().clearFaults();
    return status;
  }
};

TEST_F(DevFileStates, WhichStatesAllowWhichOperation) {
  const Step create{Op::Create, Fault::None}, createBusy{Op::Create, Fault::Busy},
      createFails{Op::Create, Fault::Error}, open{Op::Open, Fault::None}, openBusy{Op::Open, Fault::Busy},
      openFails{Op::Open, Fault::Error}, write{Op::Write, Fault::None}, writeBusy{Op::Write, Fault::Busy},
      writeFails{Op::Write, Fault::Error}, close{Op::Close, Fault::None}, closeBusy{Op::Close, Fault::Busy},
      closeFails{Op::Close, Fault::Error};
  const struct {
    const char* what;
    std::vector<Step> before;
    Step op;
    long want;
    int32_t wantState;
  } rows[] = {
      {"write before anything", {}, write, OVTRACE_E_WRONG_STATE, 0},
      {"create", {}, create, 0, 256},
      {"create busy", {}, createBusy, OVTRACE_E_BUSY, 257},
      {"create fails", {}, createFails, OVTRACE_E_RUNTIME(FILE_ERR_IO), 258},
      {"create again while busy", {createBusy}, create, 0, 256},
      {"create after failure", {createFails}, create, 0, 256},
      {"create when created", {create}, create, OVTRACE_E_WRONG_STATE, 256},
      {"create when open", {open}, create, OVTRACE_E_WRONG_STATE, 260},
      {"create when written", {create, write}, create, OVTRACE_E_WRONG_STATE, 1},
      {"create after close", {create, close}, create, 0, 256},
      {"create after failed open", {openFails}, create, 0, 256},
      {"open", {}, open, 0, 260},
      {"open busy", {}, openBusy, OVTRACE_E_BUSY, 261},
      {"open fails", {}, openFails, OVTRACE_E_RUNTIME(FILE_ERR_IO), 262},
      {"open again while busy", {openBusy}, open, 0, 260},
      {"open busy, other mode", {openBusy}, {Op::OpenOtherMode, Fault::None}, OVTRACE_E_WRONG_STATE, 261},
      {"open after failure", {openFails}, open, 0, 260},
      {"open when open", {open}, open, OVTRACE_E_WRONG_STATE, 260},
      {"open when created", {create}, open, OVTRACE_E_WRONG_STATE, 256},
      {"open after failed create", {createFails}, open, 0, 260},
      {"open while create busy", {createBusy}, open, OVTRACE_E_WRONG_STATE, 257},
      {"open continues a busy create", {createBusy}, {Op::OpenContinue, Fault::None}, 0, 256},
      {"open after close", {open, close}, open, 0, 260},
      {"write when created", {create}, write, 0, 1},
      {"write when open", {open}, write, 0, 1},
      {"write busy", {create}, writeBusy, OVTRACE_E_BUSY, 3},
      {"write again while busy", {create, writeBusy}, write, 0, 1},
      {"write fails", {create}, writeFails, OVTRACE_E_RUNTIME(FILE_ERR_IO), 2},
      {"write after failure", {create, writeFails}, write, 0, 1},
      {"write when closed", {create, close}, write, OVTRACE_E_WRONG_STATE, 264},
      {"write when open failed", {openFails}, write, OVTRACE_E_WRONG_STATE, 262},
      {"close", {create}, close, 0, 264},
      {"close busy", {create}, closeBusy, OVTRACE_E_BUSY, 265},
      {"close again while busy", {create, closeBusy}, close, 0, 264},
      {"close fails", {create, write}, closeFails, OVTRACE_E_RUNTIME(FILE_ERR_IO), 2},
      {"write after failed close", {create, closeFails}, write, 0, 1},
      {"close never opened", {}, close, OVTRACE_E_FILE_NOT_OPEN, 0},
      {"close after failed create", {createFails}, close, OVTRACE_E_FILE_NOT_OPEN, 264},
      {"close twice", {create, close}, close, OVTRACE_E_FILE_NOT_OPEN, 264},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "f" + std::to_string(++n) + ".bin";
    hostFile("existing" + std::to_string(n) + ".bin", "0123456789");
    // Rows that open a file successfully use an existing one.
    auto opensFile = [](Step s) { return (s.op == Op::Open || s.op == Op::OpenOtherMode) && s.fault != Fault::Error; };
    const bool opens = opensFile(row.op) || std::any_of(row.before.begin(), row.before.end(), opensFile);
    DevFile file(kDevice, opens ? ("existing" + std::to_string(n) + ".bin").c_str() : name.c_str());
    for (Step step : row.before) run(file, step);
    EXPECT_EQ(run(file, row.op), row.want);
    EXPECT_EQ(file.state(), row.wantState);
  }
  EXPECT_EQ(files().openFileCount(), 0u) << "every file closed by its destructor";
}

TEST_F(PlatformTest, WritesAdvanceThePositionAndAppendStartsAtTheEnd) {
  DevFile file(kDevice, "w.bin");
  ASSERT_EQ(file.create(), 0);
  EXPECT_EQ(file.length(), 0);
  unsigned written = 99;
  EXPECT_STATUS(file.write(nullptr, 3, &written), OVTRACE_E_NULL_POINTER);
  EXPECT_STATUS(file.write("x", 0, &written), OVTRACE_E_LENGTH_ZERO);
  EXPECT_EQ(file.state(), DevFile::kCreated);
  ASSERT_EQ(file.write("0123456789", 10, &written), 0);
  EXPECT_EQ(written, 10u);
  ASSERT_EQ(file.write("abcde", 5, &written), 0);
  EXPECT_EQ(written, 5u);
  EXPECT_EQ(file.position(), 15);
  EXPECT_EQ(file.length(), 15);
  files().injectBusy(kDevice, 1, FileOp::Write);
  EXPECT_STATUS(file.write("zz", 2, &written), OVTRACE_E_BUSY);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(file.position(), 15) << "busy leaves the position";
  ASSERT_EQ(file.close(), 0);
  EXPECT_EQ(file.ident(), 0u);
  EXPECT_EQ(file.length(), -1);
  EXPECT_EQ(file.position(), -1);
  EXPECT_EQ(files().readFile(kDevice, "w.bin"), "0123456789abcde");

  ASSERT_EQ(file.open(DevFile::kWrite | DevFile::kAppend, false), 0);
  EXPECT_EQ(file.length(), 15);
  EXPECT_EQ(file.position(), 15);
  ASSERT_EQ(file.write("!", 1, nullptr), 0);
  ASSERT_EQ(file.close(), 0);
  EXPECT_EQ(files().readFile(kDevice, "w.bin"), "0123456789abcde!");
}

TEST_F(PlatformTest, BusyCreateIsRepeatedWithTheSameCall) {
  DevFile file(kDevice, "busy.bin");
  files().injectBusy(kDevice, 2, FileOp::Create);
  const uint32_t before = files().calls(FileOp::Create);
  EXPECT_STATUS(file.create(), OVTRACE_E_BUSY);
  EXPECT_STATUS(file.create(), OVTRACE_E_BUSY);
  EXPECT_EQ(file.open(DevFile::kWrite, true), 0);
  EXPECT_EQ(files().calls(FileOp::Create) - before, 3u);
  EXPECT_EQ(file.state(), DevFile::kCreated);
}

TEST_F(PlatformTest, CloseOfAFileTheDeviceDroppedCountsAsClosed) {
  DevFile file(kDevice, "dropped.bin");
  ASSERT_EQ(file.create(), 0);
  files().dropOpenFiles(kDevice);
  EXPECT_STATUS(file.close(), OVTRACE_E_RUNTIME(FILE_ERR_CLOSED_TWICE));
  EXPECT_EQ(file.ident(), 0u);
  EXPECT_EQ(file.state(), DevFile::kClosed);
}

TEST_F(PlatformTest, DestructorClosesAlsoWhileTheDeviceIsBriefBusy) {
  {
    DevFile file(kDevice, "d.bin");
    ASSERT_EQ(file.create(), 0);
    // Three closes answer busy, so the destructor needs at least a fourth try. The inner block
    // ends the object's life before the open files are counted.
    files().injectBusy(kDevice, 3, FileOp::Close);
  }
  EXPECT_EQ(files().openFileCount(), 0u);
}

TEST_F(PlatformTest, StaticFileOperationsTranslateTheDeviceStatus) {
  hostFile("a.txt", "A");
  EXPECT_EQ(DevFile::CopyFile(kDevice, "a.txt", kDevice, "b.txt", false), 0);
  EXPECT_STATUS(DevFile::CopyFile(kDevice, "a.txt", kDevice, "b.txt", false), OVTRACE_E_RUNTIME(FILE_ERR_EXISTS));
  EXPECT_EQ(DevFile::CopyFile(kDevice, "a.txt", kDevice, "b.txt", true), 0);
  EXPECT_EQ(DevFile::RenameFile(kDevice, "b.txt", "c.txt"), 0);
  EXPECT_EQ(DevFile::DeleteFile(kDevice, "c.txt"), 0);
  EXPECT_STATUS(DevFile::DeleteFile(kDevice, "c.txt"), OVTRACE_E_RUNTIME(FILE_ERR_NOT_FOUND));
  EXPECT_NE(DevFile::GetSysError(), 0u);
  files().injectBusy(kDevice, 1, FileOp::Delete);
  EXPECT_STATUS(DevFile::DeleteFile(kDevice, "a.txt"), OVTRACE_E_BUSY);
  EXPECT_STATUS(DevFile::DeleteFile(kDevice, nullptr), OVTRACE_E_NULL_POINTER);
  EXPECT_STATUS(DevFile::DeleteFile("NODEV", "a.txt"), OVTRACE_E_RUNTIME(FILE_ERR_DEVICE));
}

TEST_F(PlatformTest, NamesThatCannotBeCopiedReportOutOfMemory) {
  ctl_->heap().failNth(1);
  DevFile file(kDevice, "n.bin");
  EXPECT_STATUS(file.create(), OVTRACE_E_NO_MEMORY);
  EXPECT_STATUS(file.open(DevFile::kRead, false), OVTRACE_E_NO_MEMORY);
  DevFile nameless(kDevice, nullptr);
  EXPECT_STATUS(nameless.create(), OVTRACE_E_NULL_POINTER);
  EXPECT_EQ(files().calls(FileOp::Create), 0u);
}

// ---- Mutex and exceptions ----

#if defined(__clang__)
// The analysis knows no recursive mutex; this test takes one twice on purpose.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif
TEST_F(PlatformTest, MutexIsRecursiveForItsHolder) {
  KX::Core::Mutex mutex("m");
  ASSERT_NE(mutex.handle(), 0u);
  EXPECT_EQ(mutex.lock(), 0);
  EXPECT_EQ(mutex.lock(), 0);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    KX::Core::MutexLock lock(mutex);
    entered = true;
  });
  EXPECT_EQ(mutex.unlock(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered);
  EXPECT_EQ(mutex.unlock(), 0);
  other.join();
  EXPECT_TRUE(entered);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

TEST_F(PlatformTest, MutexThatCannotBeCreatedThrowsWithTheRuntimeError) {
  ctl_->failNextCreate(sim::KernelObject::Section);
  try {
    KX::Core::Mutex mutex("TraceLock");
    FAIL() << "no exception";
  } catch (const KX::RuntimeException& e) {
    EXPECT_STATUS(e.status(), OVTRACE_E_RUNTIME(RTK_ERR_NO_MEMORY));
    EXPECT_STREQ(e.what(), "RtkCreateCriticalSection() <TraceLock> failed (Error 8197)");
  }
}

TEST(KxExceptions, DefaultTextsAndFormatting) {
  EXPECT_STREQ(KX::RuntimeException(5, "").what(), "<KX::RuntimeError>");
  EXPECT_STREQ(KX::RuntimeException(5, nullptr).what(), "<KX::RuntimeError>");
  EXPECT_STREQ(KX::ArgumentException(5, "").what(), "<KX::ArgumentError>");
  EXPECT_STREQ(KX::ArgumentException(5, "bad").what(), "bad");
  EXPECT_EQ(KX::RuntimeException(5, "").status(), 5);
  try {
    KX::ThrowArgumentException(-7, "%s:%d", std::string(100, 'x').c_str(), 1);
  } catch (const KX::ArgumentException& e) {
    // The formatted text would be 100 + 2 = 102 characters long. It is cut to 79, which leaves
    // room for the terminator in 80 bytes.
    EXPECT_EQ(std::string(e.what()), std::string(79, 'x'));
    EXPECT_EQ(e.status(), -7);
  }
  try {
    KX::ThrowRuntimeException(3, "n=%d", 42);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "n=42");
    // The exception is caught as std::runtime_error, which knows no status(). The cast crosses to
    // the KX::Exception base of the same object and would throw std::bad_cast if there were none.
    EXPECT_EQ(dynamic_cast<const KX::Exception&>(e).status(), 3);
  }
  EXPECT_THROW(KX::RuntimeException::Throw(1, "t"), KX::RuntimeException);
  EXPECT_THROW(KX::ArgumentException::Throw(1, "t"), KX::Exception);
}

// ---- Memory ----

TEST_F(PlatformTest, AlignedBlocks) {
  sim::Heap& heap = ctl_->heap();
  // The first block also grows the list of live blocks; without room for that it is not kept.
  heap.failNth(2);
  // The block itself is the first allocation and the growing list the second, which fails. The
  // block must be given back then, hence the count of 0.
  EXPECT_EQ(KX::Core::AllocateAlignedMem(8), nullptr);
  EXPECT_EQ(heap.kernelBlocksInUse(), 0);
  // All rows fit one formula: size + 4 rounded up to a multiple of 16, plus 16. So 12 gives 16 +
  // 16 = 32, while 13 gives 32 + 16 = 48.
  const struct {
    uint32_t size;
    int64_t requested;
  } rows[] = {{0, 32}, {1, 32}, {12, 32}, {13, 48}, {100, 128}};
  for (const auto& row : rows) {
    const int64_t before = heap.kernelBytesInUse();
    void* block = KX::Core::AllocateAlignedMem(row.size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    EXPECT_EQ(heap.kernelBytesInUse() - before, row.requested) << row.size;
    memset(block, 0xA5, row.size);
    KX::Core::FreeAlignedMem(block);
    EXPECT_EQ(heap.kernelBytesInUse(), before);
  }
  void* block = KX::Core::AllocateAlignedMem(64);
  const int64_t blocks = heap.kernelBlocksInUse();
  KX::Core::FreeAlignedMem(static_cast<char*>(block) + 4);   // not aligned: ignored
  KX::Core::FreeAlignedMem(static_cast<char*>(block) + 16);  // inside the block: ignored
  EXPECT_EQ(heap.kernelBlocksInUse(), blocks);
  KX::Core::FreeAlignedMem(block);
  // The block left the list with the first call, so freeing it again does nothing, and neither
  // does null. Just one block is gone in the end.
  KX::Core::FreeAlignedMem(block);
  KX::Core::FreeAlignedMem(nullptr);
  EXPECT_EQ(heap.kernelBlocksInUse(), blocks - 1);
  heap.failAll(true);
  EXPECT_EQ(KX::Core::AllocateAlignedMem(16), nullptr);
  heap.failAll(false);
  // Rounding this size up in 32 bits would wrap to 0 and yield a tiny block, so it has to be
  // refused. Allocation failures are switched off first so that the size alone is the cause.
  EXPECT_EQ(KX::Core::AllocateAlignedMem(0xFFFFFFF0u), nullptr);
  // Blocks still live at unload are freed with the module.
  ASSERT_NE(KX::Core::AllocateAlignedMem(40), nullptr);
  module_dtor(0);
  EXPECT_EQ(heap.kernelBlocksInUse(), 0);
  EXPECT_EQ(heap.blocksInUse(), 0);
  // TearDown stops the module once more, so it has to be running again.
  ASSERT_EQ(module_ctor(0), 0);
}

TEST_F(PlatformTest, ModuleHeapFunctions) {
  sim::Heap& heap = ctl_->heap();
  const int64_t blocks = heap.blocksInUse();
  char* copy = KX::Core::HeapStrdup("text");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "text");
  EXPECT_EQ(heap.blocksInUse(), blocks + 1);
  // The returned pointer replaces the old one, which must not be used any more; the text moves
  // along into the larger block.
  copy = static_cast<char*>(KX::Core::HeapRealloc(copy, 100));
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "text");
  KX::Core::HeapFree(copy);
  KX::Core::HeapFree(nullptr);
  auto* zeros = static_cast<uint8_t*>(KX::Core::HeapCalloc(4, 8));
  ASSERT_NE(zeros, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(zeros[i], 0);
  KX::Core::HeapFree(zeros);
  EXPECT_EQ(heap.blocksInUse(), blocks);
  heap.failNth(1);
  EXPECT_EQ(KX::Core::HeapStrdup("x"), nullptr);
  // The armed failure was used up by the call before, so this null comes from the null argument.
  EXPECT_EQ(KX::Core::HeapStrdup(nullptr), nullptr);
}

// ---- System queries ----

int32_t SaysSimulated() { return 1; }
int32_t SaysReal() { return 0; }

TEST_F(PlatformTest, SimulatedTarget) {
  const struct {
    const char* what;
    // The whole 16-bit word must equal 3: 0x0103 has 3 in its low byte and still counts as real.
    uint16_t word14;
    // Null means that the runtime does not offer the symbol, and the legacy word decides. When the
    // symbol exists it wins, so SaysReal gives false even though the word is 3.
    int32_t (*symbol)();
    bool want;
  } rows[] = {
      {"legacy word 3", 3, nullptr, true},
      {"legacy word 2", 2, nullptr, false},
      {"legacy word 0x0103", 0x0103, nullptr, false},
      {"runtime says simulated", 0, &SaysSimulated, true},
      {"runtime says real", 3, &SaysReal, false},
  };
  for (const auto& row : rows) {
    // The way to answer is remembered after the first query, so without the reset a row would
    // inherit the choice of the row before.
    KX::Core::SysQueriesReset();
    ctl_->setSimulationWord(row.word14);
    if (row.symbol != nullptr) {
      ctl_->addSymbol("targetIsYrSim", reinterpret_cast<void*>(row.symbol));
    } else {
      ctl_->removeSymbol("targetIsYrSim");
    }
    EXPECT_EQ(KX::Core::IsYrSim(), row.want) << row.what;
    // The choice is kept: the legacy word no longer matters.
    ctl_->setSimulationWord(row.want ? 0 : 3);
    // The word now says the opposite of what the row wants, so a query that fell back to it would
    // flip. Only the rows with the symbol can ask again, as the legacy rows take their answer from
    // that word.
    if (row.symbol != nullptr) {
      EXPECT_EQ(KX::Core::IsYrSim(), row.want) << row.what;
    }
  }
  KX::Core::SysQueriesReset();
  ctl_->removeSymbol("targetIsYrSim");
  ctl_->setAnchorRecord(nullptr);
  EXPECT_FALSE(KX::Core::IsYrSim()) << "no system globals";
  EXPECT_FALSE(KX::Core::IsServiceMode());
  EXPECT_EQ(KX::Core::_GetSysGlobalsPtr(), nullptr);
}

TEST_F(PlatformTest, ServiceModeAndSymbols) {
  EXPECT_FALSE(KX::Core::IsServiceMode());
  ctl_->setServiceMode(1);
  EXPECT_TRUE(KX::Core::IsServiceMode());
  EXPECT_EQ(KX::Core::_GetSysGlobalsPtr(), ctl_->systemGlobals());
  EXPECT_EQ(KX::Core::GetAddressOfSymbol(nullptr), nullptr);
  EXPECT_EQ(KX::Core::GetAddressOfSymbol("noSuchSymbol"), nullptr);
  int target = 0;
  ctl_->addSymbol("someSymbol", &target);
  EXPECT_EQ(KX::Core::GetAddressOfSymbol("someSymbol"), &target);
  volatile long word = 5;
  // The exchange returns the old value, 5, and leaves the new one in place.
  EXPECT_EQ(KX::Core::_InterlockedExchange(&word, 9), 5);
  EXPECT_EQ(word, 9);
}

}  // namespace
