// Progress lines and the cancel watchdog of a migration run by the native host.
#include "service/migration_progress.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

using namespace quill;

// The expected text pins the envelope: the progress object becomes the value of a single member,
// its own members stay in input order, and one newline ends the line.
TEST(MigrationProgress, LineIsCompactWithOneMember) {
  auto progress = json::parse(R"({"phase": "copying", "done": 3, "total": 10})");
  ASSERT_TRUE(progress);
  EXPECT_EQ(service::migration_progress_line(*progress),
            "{\"migration_progress\":{\"phase\":\"copying\",\"done\":3,\"total\":10}}\n");
}

TEST(MigrationProgress, OffWritesNothingAndOnWritesTheLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Text still buffered in stdout would otherwise be flushed into the pipe after the swap and
  // spoil the compared string.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  service::migration_emit_progress(false, json::parse(R"({"phase":"scan"})").value());
  service::migration_emit_progress(true, json::parse(R"({"phase":"copying","done":1})").value());
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fds[1]);
  // The loop below ends only at end of file, which needs both write ends gone: restoring stdout
  // drops one and closing fds[1] the other.
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, "{\"migration_progress\":{\"phase\":\"copying\",\"done\":1}}\n");
}

TEST(MigrationProgress, WatchdogCancelsOnlyWhenInputEnds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread watchdog([&] { service::migration_stdin_watchdog(cancel, fds[0]); });
  // Data the parent writes is read and ignored; the flag stays clear while the pipe is open.
  std::string chunk(1000, 'x');
  ASSERT_EQ(::write(fds[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  // The pause gives the other thread time to take up the bytes, so a flag set by mere data would
  // show here.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(cancel->load());
  ::close(fds[1]);
  // The join returns only if end of file ends the watchdog, and it orders the final load after the
  // thread's last store.
  watchdog.join();
  EXPECT_TRUE(cancel->load());
  ::close(fds[0]);
}

TEST(MigrationProgress, UnreadableInputCancelsAtOnce) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  service::migration_stdin_watchdog(cancel, -1);
  EXPECT_TRUE(cancel->load());
}
