// A process killed (SIGKILL) at random moments while it stores files, saves the index or swaps
// in a repacked archive never leaves an archive that fails to open, nor an entry whose bytes are
// not the bytes stored for it. The child processes are forks of the test; every round checks
// the archive from the parent.
#include <gtest/gtest.h>

#ifdef _WIN32

// The children are forks of the test, killed with SIGKILL: Windows has neither.
constexpr const char* kNoFork = "the killed children are forks of the test; Windows has no fork";
TEST(CrashSafety, KilledWhileStoringAndSavingIndex) { GTEST_SKIP() << kNoFork; }
TEST(CrashSafety, KilledWhileRepackingAndSwapping) { GTEST_SKIP() << kNoFork; }
TEST(CrashSafety, ReplacedFilesLeftByAKillAreRemovedByTheNextOpening) { GTEST_SKIP() << kNoFork; }

#else

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/compressed_block.h"
#include "storage/packing_swap.h"
#include "storage/repacking.h"
#include "tests/storage/archive_test_support.h"

using namespace storage;

namespace {

using namespace archive_test;
using Clock = std::chrono::steady_clock;

// What a verified archive held.
struct Verified {
  bool opened = false;
  std::set<std::string> names;
  int bad = 0;
};

Verified Verify(const std::string& root) {
  Verified result;
  PackedArchive fs(platform::Env::Default(), root);
  result.opened = fs.OpenArchive().ok();
  if (!result.opened) return result;
  for (const auto& entry : fs.Entries()) {
    result.names.insert(entry.name);
    std::string bytes = ReadEntry(fs, entry.name);
    if (!CheckContent(entry.name, bytes)) {
      ADD_FAILURE() << "entry " << entry.name << " holds " << bytes.size() << " wrong bytes";
      result.bad++;
    }
  }
  return result;
}

// Stores, replaces and removes entries and saves the index, forever.
[[noreturn]] void StoreForever(const std::string& root, uint32_t seed) {
  std::mt19937 random(seed);
  for (;;) {
    PackedArchive fs(platform::Env::Default(), root);
    if (!fs.OpenArchive().ok()) _exit(3);
    for (int batch = 0; batch < 4; ++batch) {
      for (int k = 0; k < 6; ++k) {
        // Few names in two data files, so that replaced and removed ranges meet new appends.
        int pick = static_cast<int>(random() % 12);
        std::string name = NameIn(1 + pick % 2, pick / 2, "file");
        if (random() % 4 == 0) {
          fs.Remove(name);
          continue;
        }
        std::string content = Content(name, random(), 1 + random() % 30000);
        std::string bytes = random() % 3 == 0 ? storage::CompressBlock(content) : content;
        if (!Store(fs, name, bytes)) _exit(4);
      }
      fs.SaveIndex().IgnoreError();
    }
    fs.CloseAll(true).IgnoreError();
  }
}

// Kills `pid` and reaps it; false when it had ended on its own (it must not).
bool KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(CrashSafety, KilledWhileStoringAndSavingIndex) {
  TempDir dir;
  std::mt19937 random(20261215);
  size_t checked = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) StoreForever(dir.path(), static_cast<uint32_t>(round * 7919 + 1));
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 400000));
    ASSERT_TRUE(KillAndReap(pid)) << "the storing child failed on its own";
    Verified v = Verify(dir.path());
    ASSERT_TRUE(v.opened);
    ASSERT_EQ(v.bad, 0);
    checked += v.names.size();
  }
  EXPECT_GT(checked, 100u);  // the rounds did store and save entries
}

// Repacks the archive and swaps it in; writes 'S' to `signal` just before the swap.
[[noreturn]] void RepackOnce(const std::string& root, bool compress, int signal) {
  archive_test::SilentHost host;
  auto fs = std::make_unique<PackedArchive>(platform::Env::Default(), root);
  if (!fs->OpenArchive().ok()) _exit(3);
  bool ok = RunRepacking(host, *fs, compress);
  char s = 'S';
  if (::write(signal, &s, 1) != 1) _exit(6);
  bool swapped = FinishRepacking(fs, ok);
  _exit(ok && swapped ? 0 : 5);
}

TEST(CrashSafety, KilledWhileRepackingAndSwapping) {
  TempDir dir;
  std::set<std::string> names;
  {
    PackedArchive fs(platform::Env::Default(), dir.path());
    ASSERT_TRUE(fs.OpenArchive().ok());
    for (int number = 1; number <= 8; ++number) {
      for (int k = 0; k < 5; ++k) {
        std::string name = EncodedNameIn(number, k);
        names.insert(name);
        ASSERT_TRUE(Store(fs, name, Content(name, number * 100 + k, 2000 + 3000 * k)));
      }
    }
    ASSERT_TRUE(fs.CloseAll(true).ok());
  }

  // One undisturbed run measures how long the swap and the whole run take.
  auto run = [&](bool compress, int& readFd) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      RepackOnce(dir.path(), compress, fds[1]);
    }
    ::close(fds[1]);
    readFd = fds[0];
    return pid;
  };
  auto waitSignal = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, 20000) == 1 && ::read(fd, &c, 1) == 1 && c == 'S';
  };
  int fd = -1;
  auto start = Clock::now();
  pid_t pid = run(false, fd);
  ASSERT_TRUE(waitSignal(fd));
  auto swapStart = Clock::now();
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fd);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto swapUs =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - swapStart).count();
  auto totalUs =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  Verified first = Verify(dir.path());
  ASSERT_TRUE(first.opened);
  ASSERT_EQ(first.names, names);

  std::mt19937 random(4242);
  // At least 28 rounds; more while too few kills have landed inside the swap, which a loaded
  // machine makes slower and less regular than the calibration run.
  int killedInSwap = 0;
  for (int round = 0; round < 28 || (killedInSwap < 5 && round < 120); ++round) {
    SCOPED_TRACE(round);
    bool inSwap = round % 2 == 0;
    pid = run(round % 3 == 0, fd);
    if (inSwap) {
      ASSERT_TRUE(waitSignal(fd));
      swapStart = Clock::now();
      std::this_thread::sleep_for(std::chrono::microseconds(random() % (swapUs + 1)));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % (totalUs + 1)));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ::close(fd);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "the repacking child failed on its own";
      // The swap was quicker than the calibration: aim well inside the duration just seen.
      if (inSwap) {
        auto seenUs =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - swapStart).count();
        swapUs = std::min<long long>(swapUs, seenUs) / 2;
      }
    } else if (inSwap) {
      killedInSwap++;
    }
    // Every fourth round leaves the recovery to the next child, which may be killed in it.
    if (round % 4 == 1) continue;
    Verified v = Verify(dir.path());
    ASSERT_TRUE(v.opened);
    ASSERT_EQ(v.bad, 0);
    ASSERT_EQ(v.names, names);
  }
  EXPECT_GE(killedInSwap, 5);
}

// Repacks the archive and swaps it in exactly as FinishRepacking does, then writes 'S' to
// `signal` and waits to be killed before the replaced files are removed.
[[noreturn]] void RepackAndStopBeforeRemoval(const std::string& root, int signal) {
  archive_test::SilentHost host;
  auto fs = std::make_unique<PackedArchive>(platform::Env::Default(), root);
  if (!fs->OpenArchive().ok()) _exit(3);
  if (!RunRepacking(host, *fs, false)) _exit(4);
  storage::ArchiveFiles files{fs->GetRoot(), fs->IndexFileName(), fs->DataFileBaseName()};
  fs.reset();
  if (!storage::CleanupOldFiles(platform::Env::Default(), files, nullptr) ||
      !storage::ApplyNewFiles(platform::Env::Default(), files, nullptr)) {
    _exit(5);
  }
  char s = 'S';
  if (::write(signal, &s, 1) != 1) _exit(6);
  for (;;) ::pause();
}

TEST(CrashSafety, ReplacedFilesLeftByAKillAreRemovedByTheNextOpening) {
  TempDir dir;
  std::set<std::string> names;
  uint64_t liveBytes = 0;
  {
    PackedArchive fs(platform::Env::Default(), dir.path());
    ASSERT_TRUE(fs.OpenArchive().ok());
    for (int number = 1; number <= 8; ++number) {
      for (int k = 0; k < 3; ++k) {
        std::string name = EncodedNameIn(number, k);
        std::string content = Content(name, number * 10 + k, 1000 + 700 * k);
        ASSERT_TRUE(Store(fs, name, content));
        // The middle entry goes again, so that the old data files hold gaps.
        if (k == 1) {
          ASSERT_TRUE(fs.Remove(name));
        } else {
          names.insert(name);
          liveBytes += content.size();
        }
      }
    }
    ASSERT_TRUE(fs.CloseAll(true).ok());
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    RepackAndStopBeforeRemoval(dir.path(), fds[1]);
  }
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  char c = 0;
  const bool swapped = ::poll(&p, 1, 20000) == 1 && ::read(fds[0], &c, 1) == 1 && c == 'S';
  ::close(fds[0]);
  ASSERT_TRUE(KillAndReap(pid));
  ASSERT_TRUE(swapped) << "the child did not reach the end of the swap";

  auto oldFiles = [&] {
    std::vector<std::string> found;
    for (int number = 0; number <= 8; ++number) {
      std::string path = DataPath(dir.path(), number, ".old");
      if (::access(path.c_str(), F_OK) == 0) found.push_back(path);
    }
    return found;
  };
  // The kill left the whole replaced set beside the new archive.
  ASSERT_EQ(oldFiles().size(), 9u);

  Verified v = Verify(dir.path());
  ASSERT_TRUE(v.opened);
  EXPECT_EQ(v.bad, 0);
  EXPECT_EQ(v.names, names);
  // The replaced data files are gone; the index's backup stays, as after every save.
  EXPECT_EQ(oldFiles(), std::vector<std::string>{DataPath(dir.path(), 0, ".old")});
  // What opened is the repacked set: its data files hold the live bytes and no gap.
  uint64_t dataBytes = 0;
  for (int number = 1; number <= 8; ++number) {
    dataBytes += Slurp(DataPath(dir.path(), number)).size();
  }
  EXPECT_EQ(dataBytes, liveBytes);
}

}  // namespace

#endif  // _WIN32
