// The status answers: the telemetry health view, and the snapshot route that answers from the
// worker's published set while a lap is being finished and live otherwise.
#include "worker_fixture.hpp"

#include "api/snapshots.hpp"

#include <gtest/gtest.h>

using namespace quill;
using namespace quill::service;
using namespace quill::service::testing;

namespace {

// A runtime whose clock began `age_s` seconds ago.
TelemetryRuntimeState runtime_aged(double age_s) {
  // The clock is moved back instead of the test waiting, so ages come out at once. Times kept as
  // seconds since `start_instant` then read against a present of about `age_s`.
  TelemetryRuntimeState r;
  r.engine = engine::engine_default_state();
  // The cast is needed because a count of seconds held in a double does not convert by itself to
  // the clock's whole ticks.
  r.start_instant = std::chrono::steady_clock::now() -
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(age_s));
  return r;
}

const json::value& tele(const json::value& health) { return health.at("telemetry"); }
// The other overload returns a reference into its argument. Deleting this one makes a call on a
// temporary payload fail to compile instead of leaving a dangling reference.
const json::value& tele(const json::value&&) = delete;

TEST(TelemetryHealth, WithoutASampleNothingIsConnected) {
  TelemetryRuntimeState r = runtime_aged(10);
  r.receiver_diagnostics["playstation_ip"] = "";
  const json::value h = api::telemetry_health_payload(r);
  EXPECT_EQ(h.at("ok"), json::value(true));
  EXPECT_EQ(h.at("service"), json::value("telemetry_service"));
  for (const char* key : {"connected", "steering_available"})
    EXPECT_EQ(tele(h).at(key), json::value(false)) << key;
  // Null, not absent: the member list checked below still needs these names.
  for (const char* key : {"last_sample_age_s", "steering_deg", "wheel_rotation_rad",
                          "received_packet_format", "packet_size", "playstation_ip",
                          "last_received_packet_size", "last_received_packet_age_s"})
    EXPECT_TRUE(tele(h).at(key).is_null()) << key;
  // The requested format is answered although no packet has come, while the received one is null
  // above.
  EXPECT_EQ(tele(h).at("requested_packet_format"), json::value("C"));
  // Members in their order.
  std::string keys;
  // Each key is followed by a comma, the last one too, so an added, missing or moved member
  // changes the string.
  for (const auto& m : tele(h).as_object())
    keys += std::string(m.key()) + ",";
  EXPECT_EQ(keys, "connected,receiver_running,receiver,recent_interruptions,playstation_ip,"
                  "last_received_packet_size,last_received_packet_age_s,requested_packet_format,"
                  "received_packet_format,packet_size,last_sample_age_s,steering_available,"
                  "steering_deg,wheel_rotation_rad,pit_stop,");
}

// The console address the receiver knows is read from the runtime's own diagnostics, at every
// answer, and answered as it stands.
TEST(TelemetryHealth, AKnownConsoleAddressIsAnswered) {
  TelemetryRuntimeState r = runtime_aged(10);
  r.receiver_diagnostics["playstation_ip"] = "127.100.200.250";
  // The same runtime is asked twice, so the first answer must not use the address up.
  for (int i = 0; i < 2; ++i) {
    const json::value h = api::telemetry_health_payload(r);
    EXPECT_EQ(tele(h).at("playstation_ip"), json::value("127.100.200.250"));
    EXPECT_EQ(tele(h).at("receiver").at("playstation_ip"), json::value("127.100.200.250"));
  }
}

TEST(TelemetryHealth, AgeSteeringAndPacketRecord) {
  struct Case {
    const char* name;
    // Seconds since `start_instant`, which lies 10 s back: 6.1 gives an age of about 3.9 s. It is
    // a JSON value so that a case can hold something that is not a number.
    json::value monotonic; // "last_sample_monotonic"
    const char* sample;
    bool connected;
    bool steering;
  };
  const char* steering_sample =
      R"({"steering":0.25,"extras":{"steering_available":true,"packet_format":"C",
          "packet_size":368,"wheel_rotation_rad":6.28}})";
  // A sample counts as connected below an age of four seconds. The clock runs on while the payload
  // is built, so 6.0 is never younger than 4.0 s, and 6.1 leaves a tenth of a second to spare.
  // Steering needs a fresh sample, a steering value and the flag in `extras`: the second row lacks
  // the first, and the last two rows lack one of the others each.
  const Case cases[] = {
      {"3.9 s old", json::value(6.1), steering_sample, true, true},
      {"4.0 s old", json::value(6.0), steering_sample, false, false},
      {"in the future", json::value(50.0), steering_sample, true, true},
      {"time not a number", json::value("x"), steering_sample, true, true},
      {"steering missing", json::value(9.0),
       R"({"extras":{"steering_available":true,"packet_format":"B"}})", true, false},
      {"steering not available", json::value(9.0), R"({"steering":1.0,"extras":{"packet_format":"A"}})", true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TelemetryRuntimeState r = runtime_aged(10);
    r.engine.runtime.as_object()["last_sample"] = json::parse(c.sample).value();
    r.engine.runtime.as_object()["last_sample_monotonic"] = c.monotonic;
    r.last_packet_size = 368;
    // Eight seconds after a start ten seconds ago makes the packet 2 s old, whatever the sample's
    // own time says. The tolerance below absorbs the time the test itself takes.
    r.last_packet_time = r.start_instant + std::chrono::seconds(8);
    const json::value h = api::telemetry_health_payload(r);
    EXPECT_EQ(tele(h).at("connected"), json::value(c.connected));
    EXPECT_EQ(tele(h).at("steering_available"), json::value(c.steering));
    // This holds for the row whose time is "x" too.
    EXPECT_TRUE(tele(h).at("last_sample_age_s").is_number());
    EXPECT_EQ(tele(h).at("steering_deg").is_null(), !c.steering);
    // The size comes from the runtime, not the sample: the last two samples carry no
    // `packet_size`.
    EXPECT_EQ(tele(h).at("last_received_packet_size"), json::value(368));
    EXPECT_NEAR(tele(h).at("last_received_packet_age_s").to_number<double>(), 2.0, 0.5);
    // The format stays known even for the sample too old to count as connected.
    EXPECT_FALSE(tele(h).at("received_packet_format").is_null());
  }
}

TEST(SnapshotRoute, AnswersFromThePublishedSetWhileItLastsAndLiveOtherwise) {
  WorkerRig rig(false);
  // Set before any answer, so that the live and the published health answers both have a raised
  // flag to show.
  rig.state.storage_failed->store(true);
  auto answer = [&](const char* path) {
    auto a = api::service_snapshot_route(rig.state, path);
    EXPECT_TRUE(a);
    // A failed answer is recorded above and becomes null here, so an empty result is never
    // dereferenced.
    return a ? *a : json::value();
  };

  // Live: computed on the spot, without "saving_lap".
  json::value health = answer("/health");
  EXPECT_FALSE(health.as_object().contains("saving_lap"));
  EXPECT_EQ(health.as_object().rbegin()->key(), "storage_failed");
  EXPECT_EQ(health.at("storage_failed"), json::value(true));
  json::value runs = answer("/api/runs");
  EXPECT_EQ(json::write_compact(runs.at("runs")), "[]");
  EXPECT_TRUE(runs.at("progression").is_null());
  EXPECT_FALSE(runs.as_object().contains("saving_lap"));
  EXPECT_TRUE(answer("/api/recording/replay").is_object());

  // Published: copies marked as such; only the health answer carries the storage flag.
  *rig.state.snapshots->lock() =
      json::parse(R"({"replay":{"active":false},"runs":{"runs":[1],"progression":null,"ts":5},
                      "health":{"ok":true}})")
          .value();
  // The published health has no storage flag, so it is added while answering, after the mark. The
  // guard that stored the set ended with its statement, so the route can take the lock again.
  EXPECT_EQ(json::write_compact(answer("/health")),
            R"({"ok":true,"saving_lap":true,"storage_failed":true})");
  EXPECT_EQ(json::write_compact(answer("/api/recording/replay")),
            R"({"active":false,"saving_lap":true})");
  EXPECT_EQ(json::write_compact(answer("/api/runs")),
            R"({"runs":[1],"progression":null,"ts":5,"saving_lap":true})");
  // A set without the member answers only the mark.
  *rig.state.snapshots->lock() = json::parse(R"({"health":{"ok":true}})").value();
  EXPECT_EQ(json::write_compact(answer("/api/runs")), R"({"saving_lap":true})");

  // Emptying the slot is what brings the live answers back.
  worker_clear_pending_value(*rig.state.snapshots);
  EXPECT_FALSE(answer("/health").as_object().contains("saving_lap"));

  // Poisoned locks answer 500 state_unavailable.
  poison(*rig.state.archive);
  // The slot is empty here, so the route has to answer live and meets the poisoned archive. It is
  // called directly because `answer` would record the expected failure as an error. These checks
  // come last, since the rig's locks stay unusable.
  auto failed = api::service_snapshot_route(rig.state, "/api/runs");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (core::ApiError{500, "state_unavailable"}));
  poison(*rig.state.snapshots);
  EXPECT_FALSE(api::service_snapshot_route(rig.state, "/health"));
}

TEST(SnapshotRoute, WhichRequestsComeHere) {
  // Runs qualify only as a summary with progress explicitly turned off: "1" or "true" together
  // with "0" or "false". Leaving `include_progress` out is not enough, and "yes" does not count as
  // true. A body or another method rules out even a path that otherwise fits.
  const struct {
    const char* method;
    const char* path;
    std::map<std::string, std::string> query;
    const char* body;
    bool expected;
  } cases[] = {
      {"GET", "/health", {}, "", true},
      {"GET", "/api/recording/replay", {}, "", true},
      {"GET", "/api/runs", {{"summary", "1"}, {"include_progress", "0"}}, "", true},
      {"GET", "/api/runs", {{"summary", "true"}, {"include_progress", "false"}}, "", true},
      {"GET", "/api/runs", {{"summary", "1"}}, "", false},
      {"GET", "/api/runs", {{"summary", "1"}, {"include_progress", "1"}}, "", false},
      {"GET", "/api/runs", {{"summary", "yes"}, {"include_progress", "0"}}, "", false},
      {"GET", "/health", {}, "{}", false},
      {"POST", "/health", {}, "", false},
  };
  for (const auto& c : cases) {
    api::ApiRequest r;
    r.method = c.method;
    r.path = c.path;
    r.query = c.query;
    r.body = c.body;
    EXPECT_EQ(api::is_snapshot_request(r), c.expected) << c.method << " " << c.path;
  }
}

} // namespace
