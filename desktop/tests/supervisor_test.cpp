/*
 * Steps the backend supervisor through starts, failures, stops and lock trouble without real
 * waiting or a real service. Harness fills SupervisorDeps with a clock the test moves by hand, a
 * start function that fails or succeeds as queued, and a list that catches log lines. A first
 * desktop_connection starts the backend; after that a test changes FakeControl or the clock and
 * calls tick, which runs one supervisor pass and answers the phase. FakeControl is shared between
 * the test and the service held by BackendState, so a change is there for the next tick to find.
 */
#include "desktop/src/crash_reports.hpp"
#include "desktop/src/diagnostics.hpp"
#include "desktop/src/supervisor.hpp"
#include "test_util.hpp"

#include <thread>
#include <vector>

namespace quill::desktop {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A stand-in for the embedded service whose life the test decides.
struct FakeControl {
  bool running = true;
  // Answers both data_retained and storage_failed, and makes stop_for_update refuse unless data
  // loss is allowed.
  bool retained = false;
  // Success by default. An error set here is what stop() returns, although the service counts as
  // ended by then.
  std::expected<void, std::string> stop_result{};
  int stops = 0;
};

// The supervisor owns the service, so the test steers it through the shared control and needs no
// pointer to the service itself.
class FakeService final : public BackendService {
public:
  explicit FakeService(std::shared_ptr<FakeControl> c) : c_(std::move(c)) {
    // The connection answer is checked against these: port 4321 and a token of 43 characters.
    port = 4321;
    token = std::string(43, 't');
  }
  bool is_running() override { return c_->running; }
  std::expected<void, std::string> stop() override {
    ++c_->stops;
    c_->running = false;
    return c_->stop_result;
  }
  bool data_retained() override { return c_->retained; }
  bool storage_failed() override { return c_->retained; }
  // Ends the service even when it refuses. With data retained, allow turns "update_save_failed"
  // into "data_loss_accepted"; otherwise the answer is "saved".
  std::expected<std::string, std::string> stop_for_update(bool allow) override {
    c_->running = false;
    if (c_->retained) return allow ? std::expected<std::string, std::string>("data_loss_accepted")
                                   : std::unexpected(std::string("update_save_failed"));
    return std::string("saved");
  }

private:
  std::shared_ptr<FakeControl> c_;
};

// The callbacks capture this, so a Harness must stay where it was built. state is declared last
// and therefore destroyed first, while the clock, reports and lines its callbacks use still exist.
struct Harness {
  TempDir dir;
  std::chrono::nanoseconds clock{0};
  std::vector<std::string> failures; // start results queued: empty text = success
  std::vector<std::optional<json::value>> receiver_configs;
  // Null until a start succeeds, then replaced at each successful start: it belongs to the newest
  // service.
  std::shared_ptr<FakeControl> control;
  Reports reports{dir.path / "logs"};
  std::vector<std::string> lines;
  std::unique_ptr<BackendState> state;

  explicit Harness(std::optional<std::string> smoke = std::string("udp")) {
    SupervisorDeps deps;
    deps.now = [this] { return clock; };
    deps.data_dir = [this]() -> std::expected<std::filesystem::path, std::string> {
      return dir.path / "data";
    };
    deps.start = [this](BackendStartRequest r)
        -> std::expected<std::unique_ptr<BackendService>, std::string> {
      // Recorded before the outcome is chosen, so failed starts leave an entry too.
      receiver_configs.push_back(r.receiver_config);
      // Takes the queue from the front; once it is empty, starts succeed. Three queued texts mean
      // three failures and then a working fourth start.
      std::string next = failures.empty() ? "" : failures.front();
      if (!failures.empty()) failures.erase(failures.begin());
      if (!next.empty()) return std::unexpected(next);
      control = std::make_shared<FakeControl>();
      return std::make_unique<FakeService>(control);
    };
    deps.log_desktop = [this](std::string_view level, std::string_view m) {
      lines.push_back(std::string(level) + " " + std::string(m));
    };
    deps.reports = &reports;
    deps.smoke_test = smoke;
    state = std::make_unique<BackendState>(std::move(deps));
    EXPECT_TRUE(create_logs_folder(dir.path / "logs"));
  }

  // Takes the state lock for one pass, so a caller must have let go of its own guard on the fields
  // first.
  std::string tick() {
    auto guard = state->fields.lock();
    supervisor_tick(*state, *guard);
    return guard->phase;
  }
  // Lines begin with their level, so a prefix such as "ERROR Telemetry service failed: " picks by
  // level and text together.
  int count(std::string_view prefix) const {
    int n = 0;
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }
};

// Ticks alone must not start a service; the empty receiver_configs shows that the start function
// was not called.
TEST(Supervisor, NothingStartsBeforeTheFirstConnection) {
  Harness h;
  for (int i = 0; i < 5; ++i) {
    h.clock += 1s;
    EXPECT_EQ(h.tick(), "stopped");
  }
  EXPECT_TRUE(h.receiver_configs.empty());
  EXPECT_EQ(json::write_compact(desktop_status(*h.state)),
            R"({"phase":"stopped","storageFailed":false,"connection":null})");
}

// The starts fall at 0 s, 2 s and 12 s on the test clock: a wait of 2 s after the first failure
// and 10 s after the second. The third failure ends the retries.
TEST(Supervisor, ThreeFailedStartsBlockWithOneIncident) {
  Harness h;
  h.failures = {"boom 1", "boom 2", "boom 3"};
  auto first = desktop_connection(*h.state);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "backend_recovering");
  std::vector<std::string> phases;
  phases.push_back(h.tick()); // still before the 2 s start time
  h.clock += 2s;
  {
    // Scoped so the lock is free again for the next tick.
    auto guard = h.state->fields.lock();
    EXPECT_EQ(guard->attempts, 1);
  }
  phases.push_back(h.tick()); // second start fails: 10 s wait
  h.clock += 9s;
  // At 11 s, one second short of the third start.
  phases.push_back(h.tick());
  h.clock += 1s;
  phases.push_back(h.tick()); // third start fails: blocked
  h.clock += 60s;
  // At 72 s nothing has been tried again; the count of three start lines below confirms it.
  phases.push_back(h.tick());
  EXPECT_EQ(phases, (std::vector<std::string>{"recovering", "recovering", "recovering", "blocked",
                                              "blocked"}));
  EXPECT_EQ(h.count("ERROR Telemetry service failed: "), 3);
  EXPECT_EQ(h.count("INFO Starting telemetry service"), 3);
  auto incident = h.reports.pending_incident();
  ASSERT_TRUE(incident);
  EXPECT_EQ(incident->kind, "backend");
  // The receiver of a desktop test stays on loopback without discovery.
  ASSERT_FALSE(h.receiver_configs.empty());
  EXPECT_EQ(json::write_compact(*h.receiver_configs[0]),
            R"({"host":"127.0.0.1","port":0,"auto_discover":false})");
  // A connection request re-arms a blocked backend and starts at once.
  auto again = desktop_connection(*h.state);
  // The three queued failures are used up, so this fourth start succeeds.
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(json::get_int(*again, "port"), 4321);
  EXPECT_EQ(json::get_string(*again, "token")->size(), 43u);
}

TEST(Supervisor, CleanEndRestartsAfterTwoSecondsAndLongRunResetsAttempts) {
  Harness h;
  ASSERT_TRUE(desktop_connection(*h.state));
  h.clock += 61s;
  EXPECT_EQ(h.tick(), "running");
  // The service ends by itself with no error from stop(), so the failure is logged under the
  // general code "backend_stopped".
  h.control->running = false;
  EXPECT_EQ(h.tick(), "recovering");
  EXPECT_EQ(h.count("ERROR Telemetry service failed: backend_stopped"), 1);
  h.clock += 2s;
  EXPECT_EQ(h.tick(), "running");
  auto guard = h.state->fields.lock();
  EXPECT_EQ(guard->attempts, 2);
}

TEST(Supervisor, EndWithRetainedDataBlocksAndKeepsTheService) {
  Harness h;
  ASSERT_TRUE(desktop_connection(*h.state));
  h.control->running = false;
  h.control->retained = true;
  // This error text takes the place of "backend_stopped" in the log.
  h.control->stop_result = std::unexpected(std::string("Archive flush failed"));
  EXPECT_EQ(h.tick(), "blocked");
  // Well past the 2 s after which a clean end restarts. The phase holds, and the failure is logged
  // once, not once per tick.
  h.clock += 30s;
  EXPECT_EQ(h.tick(), "blocked");
  EXPECT_EQ(h.count("ERROR Telemetry service failed: Archive flush failed"), 1);
  auto guard = h.state->fields.lock();
  EXPECT_TRUE(guard->held);
  // The service object is kept because it still has the unsaved data; a restart would replace it.
  EXPECT_TRUE(guard->service);
}

TEST(Supervisor, SmokeTestValueChoosesTheReceiver) {
  Harness h(std::string("1"));
  ASSERT_TRUE(desktop_connection(*h.state));
  ASSERT_EQ(h.receiver_configs.size(), 1u);
  // No receiver configuration is passed for "1", whereas the default "udp" passes the loopback
  // one.
  EXPECT_FALSE(h.receiver_configs[0]);
}

TEST(Supervisor, StopCommandsAndPoisonedState) {
  Harness h;
  // With no service started there is nothing to lose, so the stop answers "saved".
  EXPECT_EQ(stop_desktop_backend(*h.state, false).value(), "saved");
  ASSERT_TRUE(desktop_connection(*h.state));
  h.control->retained = true;
  auto refused = stop_desktop_backend(*h.state, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "update_save_failed");
  EXPECT_EQ(json::copy_member(desktop_status(*h.state), "phase"), "blocked");
  EXPECT_EQ(stop_desktop_backend(*h.state, true).value(), "data_loss_accepted");
  EXPECT_EQ(h.count("INFO Update shutdown: "), 2);

  // A supervisor lock left poisoned: commands answer "backend_unavailable", the support bundle
  // says so instead of "starting", and the status answers the busy form.
  try {
    // The exception destroys the guard during unwinding, and that is what poisons the lock.
    auto guard = h.state->fields.lock();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(desktop_connection(*h.state).error(), "backend_unavailable");
  EXPECT_EQ(retry_desktop_backend(*h.state).error(), "backend_unavailable");
  EXPECT_EQ(backend_phase_now(*h.state), "backend_unavailable");
  // This form has no storageFailed member, since that could not be read from the locked state.
  EXPECT_EQ(json::write_compact(desktop_status(*h.state)), R"({"phase":"starting","connection":null})");
}

TEST(Supervisor, BusyLockReadsAsStartingAndThreadEnds) {
  Harness h;
  {
    auto guard = h.state->fields.lock();
    // The guard is released after the join, so a status call that waited for the lock would hang
    // here instead of answering.
    std::thread other([&] {
      EXPECT_EQ(backend_phase_now(*h.state), "starting");
      EXPECT_EQ(json::write_compact(desktop_status(*h.state)),
                R"({"phase":"starting","connection":null})");
    });
    other.join();
  }
  int sleeps = 0;
  // The callback stands for the pause between passes. Setting exit_allowed in the third pause must
  // end the loop without a fourth.
  supervisor_loop(*h.state, [&] {
    if (++sleeps == 3) h.state->exit_allowed.store(true);
  });
  EXPECT_EQ(sleeps, 3);
}

TEST(Supervisor, OrderlyStopReportsAFailedSave) {
  Harness h;
  ASSERT_TRUE(backend_stop(*h.state)); // no service
  ASSERT_TRUE(desktop_connection(*h.state));
  h.control->retained = true;
  h.control->stop_result = std::unexpected(std::string("disk full"));
  // The caller gets a fixed code, while the service's own text "disk full" goes to the log line.
  EXPECT_EQ(backend_stop(*h.state).error(), "storage_save_failed");
  EXPECT_EQ(h.count("ERROR Telemetry shutdown failed: disk full"), 1);
  EXPECT_EQ(json::copy_member(desktop_status(*h.state), "phase"), "blocked");
}

} // namespace
} // namespace quill::desktop
