// File devices of the host runtime: confinement to the device folder, the file calls, and the
// injected busy and failure reports.
#include <errno.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <rtapi/rt_api.h>
#include "sim/FileSystem.h"

namespace fs = std::filesystem;

namespace {

class FileDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("ovrt_files_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    sim::fileSystem().reset();
    sim::fileSystem().addDevice("USER", root_ / "dev");
    sim::fileSystem().addDevice("OTHER", root_ / "other");
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "outside" / "secret.txt") << "secret";
  }
  void TearDown() override {
    sim::fileSystem().reset();
    fs::remove_all(root_);
  }
  std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::path dev() const { return root_ / "dev"; }
  fs::path root_;
};

TEST_F(FileDeviceTest, NamesStayInsideTheDeviceFolder) {
  fs::create_directories(dev() / "sub");
  fs::create_directory_symlink(root_ / "outside", dev() / "escape");
  fs::create_symlink(root_ / "outside" / "secret.txt", dev() / "secret.lnk");
  fs::create_directory_symlink(root_ / "outside", dev() / "sub" / "deeper");

  struct Case {
    const char* name;
    uint16_t create;
    uint16_t openRead;
  };
  const Case cases[] = {
      {"/etc/passwd", FILE_ERR_NAME, FILE_ERR_NAME},
      {"\\etc\\passwd", FILE_ERR_NAME, FILE_ERR_NAME},
      {"../outside/secret.txt", FILE_ERR_NAME, FILE_ERR_NAME},
      {"sub/../../outside/secret.txt", FILE_ERR_NAME, FILE_ERR_NAME},
      {"sub\\..\\..\\outside\\secret.txt", FILE_ERR_NAME, FILE_ERR_NAME},
      {"escape/secret.txt", FILE_ERR_ACCESS, FILE_ERR_ACCESS},
      {"sub/deeper/secret.txt", FILE_ERR_ACCESS, FILE_ERR_ACCESS},
      {"secret.lnk", FILE_ERR_ACCESS, FILE_ERR_ACCESS},
      {"", FILE_ERR_NAME, FILE_ERR_NAME},
      {"missing/data.csv", FILE_ERR_NOT_FOUND, FILE_ERR_NOT_FOUND},
      {"sub", FILE_ERR_ACCESS, FILE_ERR_ACCESS},
      {"sub/data.csv", 0, 0},
      {"./sub//top.csv", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t ident = 77, length = 0;
    EXPECT_EQ(FileCreate("USER", c.name, &ident), c.create);
    EXPECT_EQ(ident != 0, c.create == 0);
    if (ident != 0) {
      EXPECT_EQ(FileClose(ident), 0);
    }
    ident = 77;
    EXPECT_EQ(FileOpen("USER", c.name, 0, &ident, &length), c.openRead);
    if (ident != 0) {
      EXPECT_EQ(FileClose(ident), 0);
    }
    if (c.create != 0) {
      EXPECT_NE(FileIoGetSysError(), 0u);
    }
  }
  EXPECT_TRUE(fs::exists(dev() / "sub" / "data.csv"));
  EXPECT_TRUE(fs::exists(dev() / "sub" / "top.csv"));

  // The other calls refuse links and ".." as well.
  EXPECT_EQ(DirDeleteEx("USER", "escape", 1), FILE_ERR_ACCESS);
  EXPECT_EQ(DirDeleteEx("USER", "sub/deeper", 1), FILE_ERR_ACCESS);
  EXPECT_EQ(DirCreate("USER", "escape/new"), FILE_ERR_ACCESS);
  EXPECT_EQ(DirCreate("USER", "../new"), FILE_ERR_NAME);
  EXPECT_EQ(FileCopy("USER", "secret.lnk", "USER", "copy.txt", 0), FILE_ERR_ACCESS);
  EXPECT_EQ(FileCopy("USER", "sub/data.csv", "USER", "escape/copy.txt", 2), FILE_ERR_ACCESS);
  EXPECT_EQ(FileCopy("USER", "sub/data.csv", "USER", "secret.lnk", 2), FILE_ERR_ACCESS);
  EXPECT_EQ(FileRename("USER", "sub/data.csv", "escape/moved.csv"), FILE_ERR_ACCESS);
  EXPECT_EQ(FileRename("USER", "sub/data.csv", "../moved.csv"), FILE_ERR_NAME);
  EXPECT_EQ(FileDelete("USER", "escape/secret.txt"), FILE_ERR_ACCESS);
  EXPECT_FALSE(sim::fileSystem().hostPath("USER", "escape/secret.txt"));
  EXPECT_FALSE(sim::fileSystem().readFile("USER", "secret.lnk"));
  // Deleting a link removes the link, not what it points to; then the name is free again.
  EXPECT_EQ(FileDelete("USER", "secret.lnk"), 0);
  uint32_t ident = 0;
  EXPECT_EQ(FileCreate("USER", "secret.lnk", &ident), 0);
  EXPECT_EQ(FileClose(ident), 0);

  EXPECT_EQ(slurp(root_ / "outside" / "secret.txt"), "secret");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "outside"), fs::directory_iterator()), 1);
  EXPECT_EQ(sim::fileSystem().openFileCount(), 0u);
}

TEST_F(FileDeviceTest, FileCallsWorkAndReportTheirErrors) {
  uint32_t a = 0, b = 0, length = 0, got = 0;
  ASSERT_EQ(FileCreate("USER", "a.csv", &a), 0);
  ASSERT_EQ(FileCreate("USER", "b.csv", &b), 0);
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(FileWrite(a, 0, "hello", 5), 0);
  EXPECT_EQ(FileWrite(a, 5, " world", 6), 0);
  EXPECT_EQ(FileWrite(a, 0, "J", 1), 0);
  EXPECT_EQ(FileWrite(a, 11, nullptr, 0), 0);
  EXPECT_EQ(FileClose(a), 0);
  EXPECT_EQ(FileClose(a), FILE_ERR_IDENT);
  EXPECT_EQ(FileWrite(a, 0, "x", 1), FILE_ERR_IDENT);
  EXPECT_EQ(sim::fileSystem().readFile("USER", "a.csv"), "Jello world");

  ASSERT_EQ(FileOpen("USER", "a.csv", 0, &a, &length), 0);
  EXPECT_EQ(length, 11u);
  char buffer[32] = {};
  EXPECT_EQ(FileRead(a, 6, buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "world");
  EXPECT_EQ(FileWrite(a, 0, "x", 1), FILE_ERR_ACCESS);  // opened for reading
  EXPECT_EQ(FileClose(a), 0);
  EXPECT_EQ(FileOpen("USER", "a.csv", 7, &a, &length), FILE_ERR_ACCESS);
  EXPECT_EQ(FileOpen("USER", "none.csv", 0, &a, &length), FILE_ERR_NOT_FOUND);
  EXPECT_EQ(FileCreate("NOPE", "a.csv", &a), FILE_ERR_DEVICE);

  // Create truncates an existing file.
  ASSERT_EQ(FileCreate("USER", "a.csv", &a), 0);
  EXPECT_EQ(FileClose(a), 0);
  EXPECT_EQ(sim::fileSystem().readFile("USER", "a.csv"), "");
  EXPECT_EQ(FileWrite(b, 0, "bee", 3), 0);
  EXPECT_EQ(FileClose(b), 0);

  EXPECT_EQ(FileCopy("USER", "b.csv", "USER", "a.csv", 0), FILE_ERR_EXISTS);
  EXPECT_EQ(FileCopy("USER", "b.csv", "USER", "a.csv", 2), 0);
  EXPECT_EQ(FileCopy("USER", "b.csv", "USER", "b.csv", 2), 0);  // onto itself: kept
  EXPECT_EQ(FileCopy("USER", "b.csv", "OTHER", "c.csv", 0), 0);
  EXPECT_EQ(sim::fileSystem().readFile("USER", "a.csv"), "bee");
  EXPECT_EQ(sim::fileSystem().readFile("USER", "b.csv"), "bee");
  EXPECT_EQ(sim::fileSystem().readFile("OTHER", "c.csv"), "bee");
  EXPECT_EQ(FileRename("USER", "a.csv", "b.csv"), FILE_ERR_EXISTS);
  EXPECT_EQ(FileRename("USER", "a.csv", "z.csv"), 0);
  EXPECT_EQ(FileRename("USER", "a.csv", "y.csv"), FILE_ERR_NOT_FOUND);
  EXPECT_EQ(FileDelete("USER", "z.csv"), 0);
  EXPECT_EQ(FileDelete("USER", "z.csv"), FILE_ERR_NOT_FOUND);

  EXPECT_EQ(DirCreate("USER", "tmp"), 0);
  EXPECT_EQ(DirCreate("USER", "tmp"), FILE_ERR_EXISTS);
  EXPECT_EQ(DirCreate("USER", "tmp/run/deep"), FILE_ERR_NOT_FOUND);
  EXPECT_EQ(DirCreate("USER", "tmp/run"), 0);
  ASSERT_EQ(FileCreate("USER", "tmp/run/data_001.csv", &a), 0);
  EXPECT_EQ(FileClose(a), 0);
  EXPECT_EQ(DirDeleteEx("USER", "tmp", 0), FILE_ERR_ACCESS);  // not empty
  EXPECT_EQ(DirDeleteEx("USER", "tmp", 1), 0);
  EXPECT_FALSE(fs::exists(dev() / "tmp"));
  EXPECT_EQ(DirDeleteEx("USER", "tmp", 1), FILE_ERR_NOT_FOUND);
  EXPECT_EQ(DirDeleteEx("USER", "", 1), FILE_ERR_NAME);  // never the device itself
  EXPECT_TRUE(fs::exists(dev()));
  EXPECT_EQ(sim::fileSystem().openFileCount(), 0u);
}

TEST_F(FileDeviceTest, InjectedBusyAndFailuresDriveRetries) {
  uint32_t ident = 0;
  // Busy for two writes only: creation is not affected, and a busy write writes nothing.
  sim::fileSystem().injectBusy("USER", 2, sim::FileOp::Write);
  ASSERT_EQ(FileCreate("USER", "f.csv", &ident), 0);
  EXPECT_EQ(FileWrite(ident, 0, "ab", 2), FILE_ERR_BUSY);
  EXPECT_EQ(FileWrite(ident, 0, "ab", 2), FILE_ERR_BUSY);
  EXPECT_EQ(FileWrite(ident, 0, "ab", 2), 0);
  EXPECT_EQ(sim::fileSystem().readFile("USER", "f.csv"), "ab");

  // The second write fails from then on, with the system error the fault names; other devices
  // are not touched.
  sim::FileFault fault;
  fault.device = "USER";
  fault.op = sim::FileOp::Write;
  fault.after = 1;
  fault.count = sim::FileFault::kForever;
  fault.sysError = ENOSPC;
  sim::fileSystem().inject(fault);
  EXPECT_EQ(FileWrite(ident, 2, "cd", 2), 0);
  EXPECT_EQ(FileWrite(ident, 4, "ef", 2), FILE_ERR_IO);
  EXPECT_EQ(FileIoGetSysError(), static_cast<uint32_t>(ENOSPC));
  EXPECT_EQ(FileWrite(ident, 4, "ef", 2), FILE_ERR_IO);
  uint32_t other = 0;
  ASSERT_EQ(FileCreate("OTHER", "g.csv", &other), 0);
  EXPECT_EQ(FileWrite(other, 0, "ok", 2), 0);
  EXPECT_EQ(sim::fileSystem().readFile("USER", "f.csv"), "abcd");

  // A close that the device reports as "closed already" does close the file.
  sim::fileSystem().clearFaults();
  sim::fileSystem().injectError("USER", FILE_ERR_CLOSED_TWICE, 1, sim::FileOp::Close);
  EXPECT_EQ(FileClose(ident), FILE_ERR_CLOSED_TWICE);
  EXPECT_EQ(FileClose(ident), FILE_ERR_IDENT);

  // Any-kind busy on a device, for creation: the caller retries until it goes through.
  sim::fileSystem().injectBusy("USER", 3);
  int tries = 1;
  while (FileCreate("USER", "h.csv", &ident) == FILE_ERR_BUSY) ++tries;
  EXPECT_EQ(tries, 4);
  EXPECT_NE(ident, 0u);

  // A device that forgets its open files.
  sim::fileSystem().dropOpenFiles("USER");
  EXPECT_EQ(FileWrite(ident, 0, "x", 1), FILE_ERR_IDENT);
  EXPECT_EQ(FileClose(ident), FILE_ERR_CLOSED_TWICE);
  EXPECT_EQ(FileClose(ident), FILE_ERR_IDENT);
  EXPECT_EQ(FileClose(other), 0);
  EXPECT_EQ(sim::fileSystem().openFileCount(), 0u);
  EXPECT_EQ(sim::fileSystem().calls(sim::FileOp::Create), 6u);
  EXPECT_EQ(sim::fileSystem().calls(sim::FileOp::Write), 8u);
}

// A close that fails or is busy leaves the file open on its device until a later close goes
// through; each device counts only its own open files.
TEST_F(FileDeviceTest, FailedAndBusyClosesKeepTheFileOpen) {
  uint32_t a = 0, b = 0, other = 0;
  ASSERT_EQ(FileCreate("USER", "a.csv", &a), 0);
  ASSERT_EQ(FileCreate("USER", "b.csv", &b), 0);
  ASSERT_EQ(FileCreate("OTHER", "c.csv", &other), 0);
  EXPECT_EQ(sim::fileSystem().openFileCount("USER"), 2u);
  EXPECT_EQ(sim::fileSystem().openFileCount("OTHER"), 1u);
  EXPECT_EQ(sim::fileSystem().openFileCount("NOPE"), 0u);
  EXPECT_EQ(sim::fileSystem().openFileCount(), 3u);

  sim::fileSystem().injectError("USER", FILE_ERR_IO, 1, sim::FileOp::Close);
  sim::fileSystem().injectBusy("USER", 2, sim::FileOp::Close);
  EXPECT_EQ(FileClose(a), FILE_ERR_IO);
  EXPECT_EQ(FileClose(a), FILE_ERR_BUSY);
  EXPECT_EQ(FileClose(b), FILE_ERR_BUSY);
  EXPECT_EQ(sim::fileSystem().openFileCount("USER"), 2u);
  EXPECT_EQ(FileWrite(a, 0, "still", 5), 0) << "the file is still open";
  EXPECT_EQ(FileClose(a), 0);
  EXPECT_EQ(sim::fileSystem().openFileCount("USER"), 1u);
  EXPECT_EQ(FileClose(b), 0);
  EXPECT_EQ(sim::fileSystem().openFileCount("USER"), 0u);
  EXPECT_EQ(sim::fileSystem().readFile("USER", "a.csv"), "still");

  sim::FileFault forever;
  forever.device = "OTHER";
  forever.op = sim::FileOp::Close;
  forever.status = FILE_ERR_BUSY;
  forever.count = sim::FileFault::kForever;
  sim::fileSystem().inject(forever);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(FileClose(other), FILE_ERR_BUSY);
  EXPECT_EQ(sim::fileSystem().openFileCount("OTHER"), 1u);
  sim::fileSystem().clearFaults();
  EXPECT_EQ(FileClose(other), 0);
  EXPECT_EQ(sim::fileSystem().openFileCount(), 0u);
}

TEST_F(FileDeviceTest, SystemErrorBelongsToTheCallingThread) {
  uint32_t ident = 0;
  sim::fileSystem().injectError("USER", FILE_ERR_IO, 1, sim::FileOp::Create);
  sim::FileFault fault;
  fault.sysError = EROFS;
  sim::fileSystem().inject(fault);
  EXPECT_EQ(FileCreate("USER", "a.csv", &ident), FILE_ERR_IO);
  EXPECT_EQ(FileIoGetSysError(), static_cast<uint32_t>(EIO));
  uint32_t other = 0;
  std::thread([&] {
    FileCreate("USER", "b.csv", &ident);
    other = FileIoGetSysError();
  }).join();
  EXPECT_EQ(other, static_cast<uint32_t>(EROFS));
  EXPECT_EQ(FileIoGetSysError(), static_cast<uint32_t>(EIO));
}

}  // namespace
