#include "desktop/src/commands.hpp"
#include "desktop/src/open_files.hpp"
#include "test_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

namespace quill::desktop {
namespace {

using testing::spit;
using testing::TempDir;

TEST(OpenFiles, QueuesRecordingFilesOnceInOrder) {
  OpenFiles q;
  std::vector<std::string> args = {"/usr/bin/quillstep", "a.QUILLSTEP", "b.txt",
                                   "lap.quillstep.bak", "quillstep", "/abs/Lap.quillstep",
                                   "a.QUILLSTEP"};
  q.enqueue(args, "/work", 0);
  auto front = q.next();
  ASSERT_TRUE(front);
  EXPECT_EQ(json::write_compact(*front), R"({"id":1,"name":"a.QUILLSTEP"})");
  EXPECT_EQ(q.pending_path(1).value(), "/work/a.QUILLSTEP");
  EXPECT_EQ(q.pending_path(2).error(), "file_not_pending");
  ASSERT_TRUE(q.done(2)); // not the front entry: nothing removed
  EXPECT_EQ(json::get_int(*q.next(), "id"), 1);
  ASSERT_TRUE(q.done(1));
  EXPECT_EQ(json::get_int(*q.next(), "id"), 2);
  // A file that is queued again after it was done gets a new id.
  q.enqueue(std::vector<std::string>{"prog", "a.QUILLSTEP"}, "/work", 1);
  ASSERT_TRUE(q.done(2));
  EXPECT_EQ(json::write_compact(*q.next()), R"({"id":3,"name":"a.QUILLSTEP"})");
}

TEST(OpenFiles, LimitOfSixtyFourEntries) {
  OpenFiles q;
  std::vector<std::string> args;
  for (int i = 0; i < 64; ++i) args.push_back("f" + std::to_string(i) + ".quillstep");
  q.enqueue(args, "/w", 0);
  q.enqueue(std::vector<std::string>{"prog", "x.quillstep", "y.quillstep", "z.quillstep"}, "/w", 1);
  for (std::uint64_t id = 1; id <= 64; ++id) ASSERT_TRUE(q.done(id));
  EXPECT_TRUE(q.next()->is_null());
}

TEST(OpenFiles, FileLoadRefusesLinksFoldersAndLargeFiles) {
  TempDir dir;
  spit(dir.path / "a.quillstep", "bytes\0more");
  EXPECT_EQ(external_file_load(dir.path / "a.quillstep").value(), "bytes");
  std::filesystem::create_symlink(dir.path / "a.quillstep", dir.path / "link.quillstep");
  EXPECT_EQ(external_file_load(dir.path / "link.quillstep").error(), "file_unavailable");
  EXPECT_EQ(external_file_load(dir.path).error(), "file_unavailable");
  EXPECT_EQ(external_file_load(dir.path / "missing").error(), "file_unavailable");
  spit(dir.path / "big.quillstep", std::string(11, 'x'));
  EXPECT_EQ(external_file_load(dir.path / "big.quillstep", 10).error(), "record_limit_file:11:10");
  // The real limit reads in the code the recording format uses.
  ASSERT_EQ(::truncate((dir.path / "big.quillstep").c_str(), 536'870'913), 0);
  EXPECT_EQ(external_file_load(dir.path / "big.quillstep").error(),
            "record_limit_file:536870913:536870912");
}

// A FIFO named like a recording: refused as a file that cannot be read, without waiting for a
// writer that never comes (the read runs on a thread here so a hang fails the test instead of
// holding it).
TEST(OpenFiles, FileLoadRefusesAFifoWithoutWaiting) {
  TempDir dir;
  const auto fifo = dir.path / "x.quillstep";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto load = std::async(std::launch::async, [&] { return external_file_load(fifo); });
  if (load.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Release the blocked open so the thread can end, then fail.
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ADD_FAILURE() << "the load waited for a writer";
    if (writer >= 0) ::close(writer);
  }
  EXPECT_EQ(load.get().error(), "file_unavailable");
}

TEST(OpenFiles, PoisonedQueue) {
  OpenFiles q;
  try {
    auto guard = q.lock_for_tests().lock();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(q.next().error(), "file_queue_unavailable");
  EXPECT_EQ(q.pending_path(1).error(), "file_queue_unavailable");
  EXPECT_EQ(q.done(1).error(), "file_queue_unavailable");
}

} // namespace
} // namespace quill::desktop
