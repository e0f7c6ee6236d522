// Per-thread data-file handles: at most three threads keep theirs, and reads from several threads
// at once (the suite also runs under ThreadSanitizer) deliver the right bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/compressed_block.h"
#include "storage/packed_archive.h"
#include "tests/storage/archive_test_support.h"

using namespace storage;

namespace {

using namespace archive_test;

// A thread that runs the jobs it is given, one at a time, and keeps its identity meanwhile.
class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  ~Worker() {
    Run(nullptr);
    thread_.join();
  }
  // Runs job on the worker and waits for it; a null job ends the worker.
  void Run(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = std::move(job);
    pending_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !pending_; });
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void Loop() {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return pending_; });
      auto job = std::move(job_);
      if (job) job();
      pending_ = false;
      changed_.notify_all();
      if (!job) return;
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool pending_ = false;
  std::thread thread_;
};

// Gives the calling thread its handle of the name's data file.
void Touch(PackedArchive& fs, const std::string& name) {
  std::shared_ptr<platform::File> handle;
  EXPECT_TRUE(fs.GetDataFile(name, handle).ok());
  EXPECT_NE(handle, nullptr);
}

TEST(ArchiveHandleSets, FourthThreadDropsTheLeastRecentlyUsedSet) {
  TempDir dir;
  PackedArchive fs(platform::Env::Default(), dir.path());
  ASSERT_TRUE(fs.OpenArchive().ok());
  ASSERT_TRUE(Store(fs, NameIn(1, 0), "shared bytes"));
  fs.CloseAll(false).IgnoreError();

  Worker a, b, c, d;
  std::unique_ptr<Stream> keptByA;
  a.Run([&] { keptByA = fs.Open(NameIn(1, 0), OpenMode::Read); });
  b.Run([&] { Touch(fs, NameIn(1, 0)); });
  c.Run([&] { Touch(fs, NameIn(1, 0)); });
  a.Run([&] { Touch(fs, NameIn(2, 0)); });  // a is now the most recent; b the least
  EXPECT_EQ(fs.HandleSetCount(), 3u);
  d.Run([&] { Touch(fs, NameIn(1, 0)); });
  EXPECT_EQ(fs.HandleSetCount(), 3u);
  EXPECT_FALSE(fs.HasHandleSet(b.id()));
  EXPECT_TRUE(fs.HasHandleSet(a.id()));
  EXPECT_TRUE(fs.HasHandleSet(c.id()));
  EXPECT_TRUE(fs.HasHandleSet(d.id()));

  // b comes back and drops c, the least recently used of c, a, d.
  b.Run([&] { Touch(fs, NameIn(1, 0)); });
  EXPECT_FALSE(fs.HasHandleSet(c.id()));
  // c comes back and drops a; a's open file still reads through the handle it holds.
  c.Run([&] { Touch(fs, NameIn(1, 0)); });
  EXPECT_FALSE(fs.HasHandleSet(a.id()));
  a.Run([&] {
    ASSERT_NE(keptByA, nullptr);
    EXPECT_TRUE(keptByA->IsValid());
    char buffer[12];
    EXPECT_EQ(keptByA->Read(buffer, 12), 12);
    EXPECT_EQ(std::string(buffer, 12), "shared bytes");
    keptByA.reset();
  });
}

TEST(ArchiveHandleSets, ConcurrentReadersGetTheirBytes) {
  TempDir dir;
  PackedArchive fs(platform::Env::Default(), dir.path());
  ASSERT_TRUE(fs.OpenArchive().ok());
  std::vector<std::pair<std::string, std::string>> files;
  for (int k = 0; k < 24; ++k) {
    std::string content = Content("entry" + std::to_string(k), k, 2000 + 300 * k);
    files.emplace_back("entry" + std::to_string(k), content);
    // Every third entry as a compressed block, so the shared decompression buffer is in play.
    ASSERT_TRUE(
        Store(fs, files.back().first,
              k % 3 == 0 ? storage::CompressBlock(content + std::string(4000, 'x')) : content));
    if (k % 3 == 0) files.back().second = content + std::string(4000, 'x');
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t k = (t + round) % files.size(), n = 0; n < files.size();
             ++n, k = (k + 1) % files.size()) {
          if (ReadEntry(fs, files[k].first) != files[k].second) mismatches++;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_LE(fs.HandleSetCount(), 3u);
}

}  // namespace
