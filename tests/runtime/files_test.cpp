// File devices of the host runtime: confinement to the device folder, the file calls, the
// archive packer, and the injected busy and failure reports.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <rtapi/rt_api.h>
#include "sim/FileSystem.h"

namespace fs = std::filesystem;

namespace {

class FileDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ovrt_files_" + std::to_string(getpid()) + "_" +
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

// Tries to leave the device folder by absolute names, by parent steps with either slash, and by
// links. The statuses tell the cases apart: a name that is wrong by its form gives FILE_ERR_NAME,
// a path that meets a link gives FILE_ERR_ACCESS, and a missing parent folder gives
// FILE_ERR_NOT_FOUND.
TEST_F(FileDeviceTest, NamesStayInsideTheDeviceFolder) {
  fs::create_directories(dev() / "sub");
  fs::create_directory_symlink(root_ / "outside", dev() / "escape");
  fs::create_symlink(root_ / "outside" / "secret.txt", dev() / "secret.lnk");
  // This link sits below an ordinary folder, so checking just the first part of a path would miss
  // it.
  fs::create_directory_symlink(root_ / "outside", dev() / "sub" / "deeper");

  struct Case {
    const char* name;
    uint16_t create;
    uint16_t openRead;
  };
  // Each name is created first and then opened for reading, so the last two rows can be opened
  // only because the create just before made them. The last row also shows that a dot and a
  // doubled slash are dropped from the path.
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
    // The number 77 is no identifier handed out here; a failed call has to replace it by 0.
    uint32_t ident = 77, length = 0;
    EXPECT_EQ(FileCreate("USER", c.name, &ident), c.create);
    EXPECT_EQ(ident != 0, c.create == 0);
    if (ident != 0) {
      EXPECT_EQ(FileClose(ident), 0);
    }
    // Set again so that a failed open must clear it too; a leftover 77 would go to FileClose and
    // fail there.
    ident = 77;
    EXPECT_EQ(FileOpen("USER", c.name, 0, &ident, &length), c.openRead);
    if (ident != 0) {
      EXPECT_EQ(FileClose(ident), 0);
    }
    if (c.create != 0) {
      // Read after the open, which fails in the same rows as the create. Names refused by their
      // form must leave a system error as well.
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
  // Mode 2 allows overwriting, so the refusal here and on the next line comes from the link and
  // not from an existing target.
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
  // The name now makes an ordinary file inside the device; if the link were still there, this
  // would be refused as in the table above.
  EXPECT_EQ(FileCreate("USER", "secret.lnk", &ident), 0);
  EXPECT_EQ(FileClose(ident), 0);

  EXPECT_EQ(slurp(root_ / "outside" / "secret.txt"), "secret");
  // Exactly one entry means that none of the calls above created or moved anything into the
  // outside folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "outside"), fs::directory_iterator()), 1);
  EXPECT_EQ(sim::fileSystem().openFileCount(), 0u);
}

// Walks through the normal life of files and folders and, after most successes, repeats the call
// to get its error. File b stays open from the start until after a.csv has been closed, reopened
// and truncated, which shows that identifiers are independent of each other.
TEST_F(FileDeviceTest, FileCallsWorkAndReportTheirErrors) {
  uint32_t a = 0, b = 0, length = 0, got = 0;
  ASSERT_EQ(FileCreate("USER", "a.csv", &a), 0);
  ASSERT_EQ(FileCreate("USER", "b.csv", &b), 0);
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(FileWrite(a, 0, "hello", 5), 0);
  EXPECT_EQ(FileWrite(a, 5, " world", 6), 0);
  // Writes go to the given offset and do not truncate: "hello" at 0, " world" at 5, then "J" over
  // the first letter make "Jello world", 11 bytes.
  EXPECT_EQ(FileWrite(a, 0, "J", 1), 0);
  // A write of no bytes succeeds even with a null pointer.
  EXPECT_EQ(FileWrite(a, 11, nullptr, 0), 0);
  EXPECT_EQ(FileClose(a), 0);
  EXPECT_EQ(FileClose(a), FILE_ERR_IDENT);
  EXPECT_EQ(FileWrite(a, 0, "x", 1), FILE_ERR_IDENT);
  EXPECT_EQ(sim::fileSystem().readFile("USER", "a.csv"), "Jello world");

  ASSERT_EQ(FileOpen("USER", "a.csv", 0, &a, &length), 0);
  EXPECT_EQ(length, 11u);
  char buffer[32] = {};
  // Asks for 32 bytes at offset 6 of 11. Reaching the end is no error: the status is 0 and got
  // holds the 5 bytes that were there.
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

  // The last argument decides about an existing target: 0 refuses it, 2 replaces it.
  EXPECT_EQ(FileCopy("USER", "b.csv", "USER", "a.csv", 0), FILE_ERR_EXISTS);
  EXPECT_EQ(FileCopy("USER", "b.csv", "USER", "a.csv", 2), 0);
  // A copy that emptied its target before reading would lose the content here; the check of b.csv
  // below would see it.
  EXPECT_EQ(FileCopy("USER", "b.csv", "USER", "b.csv", 2), 0);  // onto itself: kept
  EXPECT_EQ(FileCopy("USER", "b.csv", "OTHER", "c.csv", 0), 0);
  EXPECT_EQ(sim::fileSystem().readFile("USER", "a.csv"), "bee");
  EXPECT_EQ(sim::fileSystem().readFile("USER", "b.csv"), "bee");
  EXPECT_EQ(sim::fileSystem().readFile("OTHER", "c.csv"), "bee");
  // A rename has no overwrite mode and refuses a name already taken.
  EXPECT_EQ(FileRename("USER", "a.csv", "b.csv"), FILE_ERR_EXISTS);
  EXPECT_EQ(FileRename("USER", "a.csv", "z.csv"), 0);
  EXPECT_EQ(FileRename("USER", "a.csv", "y.csv"), FILE_ERR_NOT_FOUND);
  EXPECT_EQ(FileDelete("USER", "z.csv"), 0);
  EXPECT_EQ(FileDelete("USER", "z.csv"), FILE_ERR_NOT_FOUND);

  EXPECT_EQ(DirCreate("USER", "tmp"), 0);
  EXPECT_EQ(DirCreate("USER", "tmp"), FILE_ERR_EXISTS);
  // Only one level is created per call: tmp/run does not exist yet, so the deeper folder has no
  // parent.
  EXPECT_EQ(DirCreate("USER", "tmp/run/deep"), FILE_ERR_NOT_FOUND);
  EXPECT_EQ(DirCreate("USER", "tmp/run"), 0);
  ASSERT_EQ(FileCreate("USER", "tmp/run/data_001.csv", &a), 0);
  EXPECT_EQ(FileClose(a), 0);
  EXPECT_EQ(DirDeleteEx("USER", "tmp", 0), FILE_ERR_ACCESS);  // not empty
  EXPECT_EQ(DirDeleteEx("USER", "tmp", 1), 0);
  EXPECT_FALSE(fs::exists(dev() / "tmp"));
  EXPECT_EQ(DirDeleteEx("USER", "tmp", 1), FILE_ERR_NOT_FOUND);
  // The flag for deleting with content is set, so only the name check stands between this call and
  // the whole device folder.
  EXPECT_EQ(DirDeleteEx("USER", "", 1), FILE_ERR_NAME);  // never the device itself
  EXPECT_TRUE(fs::exists(dev()));
  EXPECT_EQ(sim::fileSystem().openFileCount(), 0u);
}

// Faults are set up in the file system and used up by matching calls, so a caller's retry loop can
// be tested without a real failing disk. The order of the blocks matters, since ident stays open
// across them and the call counts at the end cover the whole test.
TEST_F(FileDeviceTest, InjectedBusyAndFailuresDriveRetries) {
  uint32_t ident = 0;
  // Busy for two writes only: creation is not affected, and a busy write writes nothing.
  sim::fileSystem().injectBusy("USER", 2, sim::FileOp::Write);
  ASSERT_EQ(FileCreate("USER", "f.csv", &ident), 0);
  EXPECT_EQ(FileWrite(ident, 0, "ab", 2), FILE_ERR_BUSY);
  EXPECT_EQ(FileWrite(ident, 0, "ab", 2), FILE_ERR_BUSY);
  // The same offset and data are sent again: the identifier survives a busy write, and the two
  // injected faults are now used up.
  EXPECT_EQ(FileWrite(ident, 0, "ab", 2), 0);
  EXPECT_EQ(sim::fileSystem().readFile("USER", "f.csv"), "ab");

  // The second write fails from then on, with the system error the fault names; other devices
  // are not touched.
  sim::FileFault fault;
  fault.device = "USER";
  fault.op = sim::FileOp::Write;
  // Lets one matching write pass before the fault starts, so "cd" is stored and the first "ef"
  // fails.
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
  // Only "ab" and "cd" are there; the two failed writes at offset 4 added nothing.
  EXPECT_EQ(sim::fileSystem().readFile("USER", "f.csv"), "abcd");

  // A close that the device reports as "closed already" does close the file.
  sim::fileSystem().clearFaults();
  sim::fileSystem().injectError("USER", FILE_ERR_CLOSED_TWICE, 1, sim::FileOp::Close);
  EXPECT_EQ(FileClose(ident), FILE_ERR_CLOSED_TWICE);
  EXPECT_EQ(FileClose(ident), FILE_ERR_IDENT);

  // Any-kind busy on a device, for creation: the caller retries until it goes through.
  sim::fileSystem().injectBusy("USER", 3);
  // Counts the first attempt too: three busy answers and one success make 4.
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
  // Refused calls count as well. Creates: f.csv, g.csv and four tries for h.csv make 6. Writes:
  // three for "ab", three for "cd" and "ef", one on OTHER and one after the drop make 8.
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
  // The count with a device name covers that device alone, without a name all of them; an unknown
  // device counts 0.
  EXPECT_EQ(sim::fileSystem().openFileCount("USER"), 2u);
  EXPECT_EQ(sim::fileSystem().openFileCount("OTHER"), 1u);
  EXPECT_EQ(sim::fileSystem().openFileCount("NOPE"), 0u);
  EXPECT_EQ(sim::fileSystem().openFileCount(), 3u);

  // Faults are used in the order they were injected: the first close gets the I/O error and the
  // next two are busy, whichever file they are for.
  sim::fileSystem().injectError("USER", FILE_ERR_IO, 1, sim::FileOp::Close);
  sim::fileSystem().injectBusy("USER", 2, sim::FileOp::Close);
  EXPECT_EQ(FileClose(a), FILE_ERR_IO);
  EXPECT_EQ(FileClose(a), FILE_ERR_BUSY);
  EXPECT_EQ(FileClose(b), FILE_ERR_BUSY);
  EXPECT_EQ(sim::fileSystem().openFileCount("USER"), 2u);
  // A write through the same identifier is the proof that the failed closes released nothing; its
  // content is checked after the real close.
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
  // Repeated attempts neither wear the fault out nor close the file, so the same identifier still
  // works once the fault is cleared.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(FileClose(other), FILE_ERR_BUSY);
  EXPECT_EQ(sim::fileSystem().openFileCount("OTHER"), 1u);
  sim::fileSystem().clearFaults();
  EXPECT_EQ(FileClose(other), 0);
  EXPECT_EQ(sim::fileSystem().openFileCount(), 0u);
}

// Two creates fail with different system errors, one in each thread. The main thread must still
// see its own error after the other thread has failed later.
TEST_F(FileDeviceTest, SystemErrorBelongsToTheCallingThread) {
  uint32_t ident = 0;
  sim::fileSystem().injectError("USER", FILE_ERR_IO, 1, sim::FileOp::Create);
  // Names neither device nor operation, yet it hits the create in the thread below. The fault
  // injected before it is used up first, by the create in this thread.
  sim::FileFault fault;
  fault.sysError = EROFS;
  sim::fileSystem().inject(fault);
  EXPECT_EQ(FileCreate("USER", "a.csv", &ident), FILE_ERR_IO);
  // The first fault named no system error; FILE_ERR_IO then comes with EIO.
  EXPECT_EQ(FileIoGetSysError(), static_cast<uint32_t>(EIO));
  uint32_t other = 0;
  // The error has to be read inside the thread that made the call. Joining before the check makes
  // the value in other complete and free of a race.
  std::thread([&] {
    FileCreate("USER", "b.csv", &ident);
    other = FileIoGetSysError();
  }).join();
  EXPECT_EQ(other, static_cast<uint32_t>(EROFS));
  EXPECT_EQ(FileIoGetSysError(), static_cast<uint32_t>(EIO));
}

// Output and exit status of a shell command.
std::pair<std::string, int> Shell(const std::string& command) {
  // Only standard output is collected. The number is what pclose returns, a wait status and not
  // the plain exit code: 0 means a normal exit with code 0. It is -1 if the command could not be
  // started.
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return {out, -1};
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  // The output is read to its end before pclose waits; a command still writing could otherwise be
  // stopped by the closed pipe.
  return {out, pclose(p)};
}

// Files other than the archive's own that the packer leaves in a folder (its partial writes).
std::vector<std::string> Leftovers(const fs::path& folder) {
  // Looks only at the folder itself, not below it, and matches ".part" anywhere in the name.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.find(".part") != std::string::npos) names.push_back(name);
  }
  return names;
}

// Adds a folder to pack, tmp/N, holding two plain files and things the packer has to leave out: a
// subfolder with a file in it and a link to the outside file. A further file lies beside the
// folder.
class ZipArchiveTest : public FileDeviceTest {
 protected:
  void SetUp() override {
    // Has to run first: it clears the test folder and registers the devices that the paths below
    // belong to.
    FileDeviceTest::SetUp();
    fs::create_directories(dev() / "tmp" / "N" / "sub");
    // Written before a.csv, while the tests expect a.csv first, so the archive's order is by name
    // and not by creation.
    std::ofstream(dev() / "tmp" / "N" / "b.csv") << "b1\r\nb2\r\n";
    std::ofstream(dev() / "tmp" / "N" / "a.csv") << "a\r\n";
    std::ofstream(dev() / "tmp" / "N" / "sub" / "inner.csv") << "inner";
    std::ofstream(dev() / "tmp" / ".mark") << "";
    fs::create_symlink(root_ / "outside" / "secret.txt", dev() / "tmp" / "N" / "secret.lnk");
  }
  // The path on the host, for the shell commands, which know nothing of devices.
  std::string archive(const std::string& name = "N.tar.gz") const { return (dev() / name).string(); }
};

TEST_F(ZipArchiveTest, PacksTheFolderFilesByTheirNames) {
  // An archive of that name exists already; packing replaces it without a special mode.
  std::ofstream(dev() / "N.tar.gz") << "an older archive";
  ASSERT_EQ(zipArchive("USER", "N.tar.gz", "USER", "tmp/N"), 0);
  // Neither the subfolder, the link, nor what lies beside the folder is packed.
  EXPECT_EQ(Shell("tar -tzf '" + archive() + "'"), std::make_pair(std::string("a.csv\nb.csv\n"), 0));
  EXPECT_EQ(Shell("tar -xOzf '" + archive() + "' b.csv"), std::make_pair(std::string("b1\r\nb2\r\n"), 0));
  // A second, independent reader checks the sizes in the headers along with the contents: "a" with
  // its line end is 3 bytes, the two lines of b.csv are 8.
  EXPECT_EQ(Shell("python3 -c \"import sys, tarfile; t = tarfile.open(sys.argv[1], 'r:gz'); "
                  "print([(m.name, m.size, t.extractfile(m).read().decode()) for m in t])\" '" +
                  archive() + "'")
                .first,
            "[('a.csv', 3, 'a\\r\\n'), ('b.csv', 8, 'b1\\r\\nb2\\r\\n')]\n");
  EXPECT_TRUE(fs::exists(dev() / "tmp" / "N" / "a.csv")) << "the source stays";

  // Across devices, and an empty folder gives an empty archive.
  fs::create_directories(root_ / "other" / "empty");
  ASSERT_EQ(zipArchive("OTHER", "e.tar.gz", "USER", "tmp/N"), 0);
  EXPECT_EQ(Shell("tar -tzf '" + (root_ / "other" / "e.tar.gz").string() + "'").first, "a.csv\nb.csv\n");
  ASSERT_EQ(zipArchive("USER", "empty.tar.gz", "OTHER", "empty"), 0);
  // Exit status 0 matters here: an empty folder must give an archive that tar can read, not a file
  // of no bytes at all or none.
  EXPECT_EQ(Shell("tar -tzf '" + archive("empty.tar.gz") + "'"), std::make_pair(std::string(), 0));
  EXPECT_TRUE(Leftovers(dev()).empty());
  // One count for each archive, also when source and target are on different devices.
  EXPECT_EQ(sim::fileSystem().calls(sim::FileOp::Zip), 3u);
  EXPECT_EQ(sim::fileSystem().openFileCount(), 0u);
}

// The target and the source are checked alike, each against its own device. A source that is a
// plain file counts as a folder not found, and an existing folder is not replaced by an archive.
TEST_F(ZipArchiveTest, NamesStayInsideTheirDevices) {
  fs::create_directory_symlink(root_ / "outside", dev() / "escape");
  struct Case {
    const char* device;
    const char* archive;
    const char* srcDevice;
    const char* folder;
    uint16_t status;
  };
  // The table keeps only the pointer from c_str(), so this string has to outlive it.
  const std::string absolute = (root_ / "outside" / "x.tar.gz").string();
  const Case cases[] = {
      {"USER", "../x.tar.gz", "USER", "tmp/N", FILE_ERR_NAME},
      {"USER", absolute.c_str(), "USER", "tmp/N", FILE_ERR_NAME},
      {"USER", "escape/x.tar.gz", "USER", "tmp/N", FILE_ERR_ACCESS},
      {"USER", "x.tar.gz", "USER", "../outside", FILE_ERR_NAME},
      {"USER", "x.tar.gz", "USER", "escape", FILE_ERR_ACCESS},
      {"USER", "x.tar.gz", "USER", "", FILE_ERR_NAME},
      {"USER", "x.tar.gz", "USER", "missing", FILE_ERR_NOT_FOUND},
      {"USER", "x.tar.gz", "USER", "tmp/N/a.csv", FILE_ERR_NOT_FOUND},
      {"USER", "tmp", "USER", "tmp/N", FILE_ERR_ACCESS},  // a folder is not replaced
      {"NOPE", "x.tar.gz", "USER", "tmp/N", FILE_ERR_DEVICE},
      {"USER", "x.tar.gz", "NOPE", "tmp/N", FILE_ERR_DEVICE},
      {"USER", "x.tar.gz", "USER", nullptr, FILE_ERR_NAME},
  };
  for (const Case& c : cases) {
    // A null name is replaced for the message, since streaming a null char pointer is undefined.
    EXPECT_EQ(zipArchive(c.device, c.archive, c.srcDevice, c.folder), c.status)
        << c.device << ":" << (c.archive ? c.archive : "null") << " from " << (c.folder ? c.folder : "null");
  }
  EXPECT_FALSE(fs::exists(dev() / "x.tar.gz"));
  std::vector<std::string> outside;
  for (const auto& e : fs::directory_iterator(root_ / "outside")) outside.push_back(e.path().filename().string());
  // Compares the whole listing, so both a new file outside and the loss of the bait would fail.
  EXPECT_EQ(outside, std::vector<std::string>{"secret.txt"});
  EXPECT_TRUE(Leftovers(dev()).empty());
}

// A failure, injected or met while writing, leaves an earlier archive as it was and no partial one.
TEST_F(ZipArchiveTest, FailuresLeaveNoHalfArchive) {
  // This content is the reference for the whole test: it must survive every failure and be
  // replaced only by the last call.
  std::ofstream(dev() / "N.tar.gz") << "an older archive";
  sim::fileSystem().injectError("USER", FILE_ERR_IO, 1, sim::FileOp::Zip);
  EXPECT_EQ(zipArchive("USER", "N.tar.gz", "USER", "tmp/N"), FILE_ERR_IO);
  sim::fileSystem().injectBusy("USER", 1, sim::FileOp::Zip);
  EXPECT_EQ(zipArchive("USER", "N.tar.gz", "USER", "tmp/N"), FILE_ERR_BUSY);
  // The source's device has its own faults.
  sim::fileSystem().injectError("OTHER", FILE_ERR_ACCESS, 1, sim::FileOp::Zip);
  // The fault of the source's device is reported although this test never makes a folder tmp
  // there, so it comes before the search for the folder.
  EXPECT_EQ(zipArchive("USER", "N.tar.gz", "OTHER", "tmp"), FILE_ERR_ACCESS);
  EXPECT_EQ(slurp(dev() / "N.tar.gz"), "an older archive");

  // The host refuses to let the archive grow past a limit half-way through.
  std::string noise(1 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : noise) c = static_cast<char>(random());
  std::ofstream(dev() / "tmp" / "N" / "c.bin", std::ios::binary) << noise;
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  // Passing the file size limit raises SIGXFSZ, which by default ends the process. Ignored, it
  // lets the write fail with EFBIG, so the packer gets to handle the error.
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  // Only the soft limit is lowered; with the hard limit untouched, the old value can be set again
  // without privileges.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The status is kept and checked only after limit and signal handler are restored, as both apply
  // to the whole process.
  const uint16_t status = zipArchive("USER", "N.tar.gz", "USER", "tmp/N");
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(status, FILE_ERR_IO);
  EXPECT_EQ(FileIoGetSysError(), static_cast<uint32_t>(EFBIG));
  EXPECT_EQ(slurp(dev() / "N.tar.gz"), "an older archive");
  EXPECT_TRUE(Leftovers(dev()).empty());

  sim::fileSystem().clearFaults();
  ASSERT_EQ(zipArchive("USER", "N.tar.gz", "USER", "tmp/N"), 0);
  EXPECT_EQ(Shell("tar -tzf '" + archive() + "'").first, "a.csv\nb.csv\nc.bin\n");
  // Failed attempts count too: I/O error, busy, the source's fault, the size limit and the final
  // success. Clearing the faults does not clear the counts.
  EXPECT_EQ(sim::fileSystem().calls(sim::FileOp::Zip), 5u);
}

}  // namespace
