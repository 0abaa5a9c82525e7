/*
 * Checks how a starting position is settled from a stream of samples. Each test drives
 * live_update_starting_grid with a phase and a time, either through step, which also keeps the
 * sample as the predecessor of the next one, or directly on a small hand-written state. The state
 * carries a candidate pair of position and size with the time it began. Only a pair that holds
 * through five seconds of racing becomes grid_position.
 */
#include "core/json.hpp"
#include "engine/coordinator.hpp"
#include "live/grid.hpp"

#include "live_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace quill;
using live::test::parse;

namespace {

// Both arguments are pasted in as raw JSON, so the caller picks the type: 3 is a number, a quoted
// "3" is text, and null or [16] also work.
json::value grid_sample(const std::string& position, const std::string& size) {
  return parse(R"({"lap_number":1,"extras":{"grid_position":)" + position + R"(,"grid_size":)" +
               size + "}}");
}

std::string grid_members(const json::value& s) {
  json::object o;
  for (const char* k : {"grid_candidate", "grid_candidate_since", "grid_position", "grid_size"})
    o[k] = s.at(k);
  return json::write_compact(o);
}

// Feeds the sample as lap timing does: the grid first, then the sample becomes the last one.
void step(json::value& state, const json::value& sample, const char* phase, double now) {
  // The update has to run before last_sample is replaced. Otherwise each sample would be its own
  // predecessor, and a pause or a change of phase could not be seen.
  live::live_update_starting_grid(state, sample, phase, now);
  state.as_object()["last_sample"] = sample;
  state.as_object()["last_sample_monotonic"] = now;
}

} // namespace

TEST(StartingGrid, ConfirmsAfterFiveSecondsOfRacing) {
  json::value state = engine::engine_default_section("runtime");
  json::value sample = grid_sample("3", "16");
  double first_confirmed = NAN;
  for (int i = 0; i <= 6 * 60; ++i) {
    double now = 100.0 + i / 60.0;
    step(state, sample, "running", now);
    // NAN means not confirmed yet, so only the first time is kept. If nothing confirms, it stays
    // NAN and both range checks below fail.
    if (std::isnan(first_confirmed) && !state.at("grid_position").is_null()) first_confirmed = now;
  }
  EXPECT_GE(first_confirmed, 105.0);
  // The sample at 105.0 or the one after it, near 105.017, may confirm; the limit of 105.025
  // leaves room for rounding.
  EXPECT_LT(first_confirmed, 105.0 + 1.5 / 60.0);
  EXPECT_EQ(grid_members(state),
            R"({"grid_candidate":[3,16],"grid_candidate_since":100.0,"grid_position":3,)"
            R"("grid_size":16})");
  // Once confirmed, nothing changes it.
  step(state, grid_sample("5", "16"), "running", 200.0);
  step(state, grid_sample("0", "16"), "running", 201.0);
  EXPECT_EQ(state.at("grid_position"), 3);
  EXPECT_EQ(state.at("grid_candidate_since"), 100.0);
}

TEST(StartingGrid, StreakRestarts) {
  // A pause in the stream of more than 4 s.
  json::value state = engine::engine_default_section("runtime");
  step(state, grid_sample("3", "16"), "running", 100.0);
  step(state, grid_sample("3", "16"), "running", 104.5);
  EXPECT_EQ(state.at("grid_candidate_since"), 104.5);
  step(state, grid_sample("3", "16"), "running", 108.5); // 4.0 s gap continues
  EXPECT_EQ(state.at("grid_candidate_since"), 104.5);
  // The count restarted at 104.5, so exactly 5.0 s is enough to confirm.
  step(state, grid_sample("3", "16"), "running", 109.5);
  EXPECT_EQ(state.at("grid_position"), 3);

  // The previous sample was on the grid, this one is racing.
  state = engine::engine_default_section("runtime");
  json::value on_grid = parse(R"({"lap_number":0,"extras":{"grid_position":3,"grid_size":16}})");
  step(state, on_grid, "grid", 100.0);
  // The pair is the same and the gap is only 1 s, so the change of phase alone restarts the count.
  step(state, grid_sample("3", "16"), "running", 101.0);
  EXPECT_EQ(state.at("grid_candidate_since"), 101.0);

  // A stored candidate written with fractions differs from the integer candidate.
  state = parse(R"({"grid_candidate":[3.0,16.0],"grid_candidate_since":90.0})");
  live::live_update_starting_grid(state, grid_sample("3", "16"), "running", 100.0);
  EXPECT_EQ(json::write_compact(state),
            R"({"grid_candidate":[3,16],"grid_candidate_since":100.0})");
}

TEST(StartingGrid, UnusableReadingsClearTheCandidate) {
  struct Case {
    const char* position;
    const char* size;
    const char* phase;
  };
  // A position must be a whole number from 1 to the size, and the phase must be "running" or
  // "grid".
  const Case cases[] = {
      {"0", "16", "running"}, {"17", "16", "running"}, {"3.5", "16", "running"},
      {"3", "16", "paused"},  {"3", "16", "loading"},  {"3", "16", ""},
      {"null", "16", "grid"}, {"3", "[16]", "grid"},   {R"("x")", "16", "running"},
  };
  for (const auto& c : cases) {
    json::value state = parse(R"({"grid_candidate":[3,16],"grid_candidate_since":1.0})");
    live::live_update_starting_grid(state, grid_sample(c.position, c.size), c.phase, 2.0);
    EXPECT_EQ(json::write_compact(state), R"({"grid_candidate":null,"grid_candidate_since":null})")
        << c.position << "/" << c.size << " " << c.phase;
  }
  // A number given as text is usable.
  json::value state = nullptr;
  // A null state is turned into an object by the update.
  live::live_update_starting_grid(state, grid_sample(R"("3")", R"("16")"), "grid", 2.0);
  EXPECT_EQ(json::write_compact(state), R"({"grid_candidate":[3,16],"grid_candidate_since":2.0})");
}

TEST(StartingGrid, UnknownTimeNeverConfirms) {
  json::value state = nullptr;
  json::value sample = grid_sample("2", "8");
  live::live_update_starting_grid(state, sample, "running", NAN);
  EXPECT_TRUE(state.at("grid_candidate_since").is_null());
  live::live_update_starting_grid(state, sample, "running", 1000.0);
  // The second call leaves the member absent, although the pair is unchanged and the clock now
  // reads 1000.0.
  EXPECT_EQ(json::get(state, "grid_position"), nullptr);
}
