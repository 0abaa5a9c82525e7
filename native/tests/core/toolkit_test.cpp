#include "core/digest.hpp"
#include "core/named_thread.hpp"
#include "core/parallel.hpp"
#include "core/poison_lock.hpp"
#include "platform/random.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

using namespace quill;

TEST(Digest, Sha256KnownVectors) {
  EXPECT_EQ(core::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(core::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::uint8_t bytes[] = {'a', 'b', 'c'};
  EXPECT_EQ(core::sha256_digest(bytes)[0], 0xba);

  // Fed in pieces, across the 64-byte blocks, the digest is that of the whole.
  std::string text;
  for (int i = 0; i < 300; ++i)
    text += static_cast<char>('a' + i % 26);
  core::Sha256Stream stream;
  for (std::size_t at = 0; at < text.size(); at += 37)
    stream.update(std::string_view(text).substr(at, 37));
  EXPECT_EQ(stream.finish(), core::sha256_digest(text));
  EXPECT_EQ(core::Sha256Stream().finish(), core::sha256_digest(""));
}

TEST(Random, TokensAndNames) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto token = platform::random_token();
    ASSERT_TRUE(token);
    ASSERT_EQ(token->size(), 43u);
    EXPECT_EQ(token->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 50u);
  auto name = platform::random_alphanumeric(6);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->size(), 6u);
  EXPECT_EQ(
      name->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
      std::string::npos);
}

TEST(Random, UuidTextForms) {
  // Both forms: where the digits that mark version 4 and the RFC 4122 variant stand, and where
  // the hyphens go. The digits-only form is the hyphenated one with its hyphens left out.
  struct Case {
    const char* name;
    std::expected<std::string, std::string> (*draw)();
    std::size_t length, version_at, variant_at;
    std::vector<std::size_t> hyphens;
  } cases[] = {
      {"hyphenated", platform::random_uuid_v4, 36, 14, 19, {8, 13, 18, 23}},
      {"digits only", platform::random_uuid_v4_hex, 32, 12, 16, {}},
  };
  for (const Case& c : cases) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
      auto text = c.draw();
      ASSERT_TRUE(text) << c.name;
      ASSERT_EQ(text->size(), c.length) << c.name << " " << *text;
      for (std::size_t at = 0; at < text->size(); ++at) {
        const bool hyphen = std::find(c.hyphens.begin(), c.hyphens.end(), at) != c.hyphens.end();
        const std::string_view allowed = hyphen ? "-" : "0123456789abcdef";
        EXPECT_NE(allowed.find((*text)[at]), std::string_view::npos) << c.name << " " << *text;
      }
      EXPECT_EQ((*text)[c.version_at], '4') << c.name << " " << *text;
      EXPECT_NE(std::string_view("89ab").find((*text)[c.variant_at]), std::string_view::npos)
          << c.name << " " << *text;
      seen.insert(*text);
    }
    EXPECT_EQ(seen.size(), 50u) << c.name;
  }
}

// A taker waiting in lock_ahead gets the lock before any plain taker, whenever that one came.
TEST(PoisonLock, ATakerWaitingAheadGoesFirst) {
  core::PoisonLock<std::vector<std::string>> state;
  std::optional<core::PoisonLock<std::vector<std::string>>::Guard> held(state.lock());
  std::atomic<bool> release_ahead{false};
  std::thread ahead([&] {
    auto g = state.lock_ahead();
    g->push_back("ahead");
    while (!release_ahead.load()) std::this_thread::yield();
  });
  while (state.waiting_ahead() == 0) std::this_thread::yield();
  std::thread plain([&] { state.lock()->push_back("plain"); });
  held.reset();
  // The plain taker cannot get in until the one ahead has had its hold.
  while (state.waiting_ahead() != 0) std::this_thread::yield();
  release_ahead = true;
  ahead.join();
  plain.join();
  EXPECT_EQ(*state.lock(), (std::vector<std::string>{"ahead", "plain"}));
}

// Plain takers already queued when a taker starts waiting ahead: at most one of them goes first.
TEST(PoisonLock, ATakerWaitingAheadPassesThePlainTakersQueuedBeforeIt) {
  constexpr int kPlain = 4;
  core::PoisonLock<std::vector<std::string>> state;
  std::optional<core::PoisonLock<std::vector<std::string>>::Guard> held(state.lock());
  std::vector<std::thread> plain;
  for (int i = 0; i < kPlain; ++i)
    plain.emplace_back([&] { state.lock()->push_back("plain"); });
  while (state.waiting_plain() != kPlain) std::this_thread::yield();
  std::thread ahead([&] { state.lock_ahead()->push_back("ahead"); });
  while (state.waiting_ahead() == 0) std::this_thread::yield();
  held.reset();
  ahead.join();
  for (std::thread& t : plain)
    t.join();
  const std::vector<std::string> order = *state.lock();
  ASSERT_EQ(order.size(), std::size_t(kPlain + 1));
  const auto at = std::find(order.begin(), order.end(), "ahead") - order.begin();
  EXPECT_LE(at, 1) << "the taker ahead waited behind " << at << " plain takers";
}

TEST(PoisonLock, AnEscapingExceptionPoisonsOnlyThroughExclusiveGuards) {
  core::PoisonLock<int, std::shared_mutex> state(1);
  try {
    auto g = state.read();
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state.is_poisoned());
  {
    auto g = state.lock();
    EXPECT_FALSE(g.poisoned());
    *g = 2;
  }
  try {
    auto g = state.lock();
    *g = 3;
    throw std::runtime_error("writer failed half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(state.is_poisoned());
  auto g = state.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, 3);
  // Held here, so another thread cannot take it without waiting.
  auto other = core::NamedThread::spawn("", [&] {
    EXPECT_FALSE(state.try_lock());
    EXPECT_FALSE(state.try_read());
  });
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->join());
}

TEST(NamedThread, OsNameIsCutToFifteenBytesAndExceptionsAreCaught) {
  std::string os_name, full_name;
  auto t = core::NamedThread::spawn("quillstep-service-long", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os_name = buf;
    full_name = core::current_thread_name();
  });
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name(), "quillstep-service-long");
  ASSERT_TRUE(t->join());
  EXPECT_EQ(os_name, "quillstep-servi");
  EXPECT_EQ(full_name, "quillstep-service-long");
  EXPECT_EQ(t->join().error(), "thread is not joinable");

  auto failing =
      core::NamedThread::spawn("gt7-udp-relay", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->join().error(), "boom");
}

// Every index runs once, on a worker number below the threads asked for, however the counts and
// threads compare; a job's exception comes out once every other job has ended.
TEST(ParallelFor, EveryIndexOnceAndTheFailureAfterTheRest) {
  const struct {
    std::size_t count, threads;
  } cases[] = {{0, 4}, {1, 4}, {3, 4}, {4, 4}, {100, 4}, {100, 1}, {7, 0}, {1000, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " jobs on " + std::to_string(c.threads));
    std::vector<std::atomic<int>> runs(c.count);
    std::atomic<bool> worker_in_range{true};
    core::parallel_for(c.count, c.threads, [&](std::size_t i, std::size_t worker) {
      runs[i].fetch_add(1);
      if (worker >= std::max<std::size_t>(c.threads, 1)) worker_in_range = false;
    });
    EXPECT_TRUE(worker_in_range);
    for (std::size_t i = 0; i < c.count; ++i)
      EXPECT_EQ(runs[i].load(), 1) << i;
  }
  for (std::size_t failing : {std::size_t{0}, std::size_t{5}, std::size_t{63}}) {
    std::atomic<int> running{0}, ended{0};
    try {
      core::parallel_for(64, 4, [&](std::size_t i, std::size_t) {
        ++running;
        if (i == failing) {
          --running;
          throw std::runtime_error("job " + std::to_string(i));
        }
        --running;
        ++ended;
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "job " + std::to_string(failing));
      EXPECT_EQ(running.load(), 0); // nothing still running when it comes out
      EXPECT_LE(ended.load(), 63);
    }
  }
  // Callers at once share the process's helpers: never more jobs run at a time than callers plus
  // the helpers there are, and every helper is back once they ended, a failed call's too.
  const std::size_t all = core::ParallelHelpers::take(1000);
  core::ParallelHelpers::release(all);
  constexpr std::size_t kCallers = 6;
  std::atomic<std::size_t> active{0}, most{0};
  std::vector<std::thread> callers;
  for (std::size_t c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      try {
        core::parallel_for(200, 4, [&](std::size_t i, std::size_t) {
          const std::size_t now = ++active;
          for (std::size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          std::this_thread::yield();
          --active;
          if (c == 0 && i == 150) throw std::runtime_error("caller 0");
        });
      } catch (const std::runtime_error&) {
      }
    });
  for (auto& t : callers)
    t.join();
  EXPECT_LE(most.load(), kCallers + all);
  const std::size_t back = core::ParallelHelpers::take(1000);
  core::ParallelHelpers::release(back);
  EXPECT_EQ(back, all);
}
