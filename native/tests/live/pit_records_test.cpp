// Service evidence and the stop record: the fuel window, the tyre-change evidence, opening and
// closing a record, and the confidence label.
#include "live/pit.hpp"
#include "sessions/values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace quill::live {
namespace {

using json::object;
using json::value;

// The format pads the seconds to two digits before the point, so 0.5 becomes "00.500000". The
// minute is fixed, so t must stay below 60. Positions are constant because these tests call the
// record functions directly and need no movement.
value sample_at(double t, object extras, int lap = 3) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "2026-03-01T12:00:%09.6fZ", t);
  object s;
  s["timestamp"] = buf;
  s["session_id"] = "s1";
  s["lap_number"] = lap;
  s["pos_x"] = 0.0;
  s["pos_z"] = 0.0;
  s["extras"] = std::move(extras);
  return s;
}

// A different capacity stands for a different tank, and a level above the capacity makes the
// reading invalid.
value fuel(double t, double level, double capacity = 100.0) {
  object e;
  e["fuel_level"] = level;
  e["fuel_capacity"] = capacity;
  return sample_at(t, std::move(e));
}

// Takes at most four temperatures, in the order of the keys below; with fewer, the remaining keys
// are left out of the sample.
value tyres(double t, const std::vector<double>& temps) {
  object e;
  const char* keys[] = {"tyre_temp_fl", "tyre_temp_fr", "tyre_temp_rl", "tyre_temp_rr"};
  for (std::size_t i = 0; i < temps.size(); ++i)
    e[keys[i]] = temps[i];
  return sample_at(t, std::move(e));
}

TEST(PitFuel, InvalidReadingsEmptyTheWindow) {
  // The four bad readings are a level above the capacity, a negative level, a zero capacity and no
  // fuel data at all. The section starts with values in all three members, so a null afterwards
  // proves that the call cleared them.
  for (value s : {fuel(1, 40, 30), fuel(1, -1), fuel(1, 10, 0), sample_at(1, {})}) {
    object section;
    section["fuel_min"] = 5.0;
    section["fuel_peak"] = 9.0;
    section["refuel_since"] = 1.0;
    pit_track_fuel(section, s, value());
    EXPECT_TRUE(section.at("fuel_min").is_null()) << json::write_compact(s);
    EXPECT_TRUE(section.at("fuel_peak").is_null());
    EXPECT_TRUE(section.at("refuel_since").is_null());
  }
}

// Feeds 20.0, 20.5, 21.0 and 20.9 l. Half a litre above the minimum is not yet a refuel, a full
// litre is, and the small drop at the end neither lowers the peak nor withdraws the evidence.
TEST(PitFuel, RefuelIsSeenOnceTheLevelStandsAStepAboveTheMinimum) {
  object section;
  value prev;
  std::vector<double> levels = {20.0, 20.5, 21.0, 20.9};
  for (std::size_t i = 0; i < levels.size(); ++i) {
    value s = fuel(1.0 + static_cast<double>(i) * 0.1, levels[i]);
    pit_track_fuel(section, s, prev);
    // The tracker compares a reading with the sample before it, so the previous one has to be
    // handed on.
    prev = s;
    if (i == 1) {
      EXPECT_TRUE(section.at("refuel_since").is_null());
    }
  }
  EXPECT_EQ(section.at("fuel_min"), 20.0);
  EXPECT_EQ(section.at("fuel_peak"), 21.0);
  // Set at the third sample and kept at the fourth.
  EXPECT_DOUBLE_EQ(section.at("refuel_since").as_double(),
                   sessions::sample_timestamp_seconds(fuel(1.2, 0)));

  // The capacity changes from 100 to 80, so the old minimum and peak no longer compare with the
  // new level. The window restarts with both at 20.9 and the refuel evidence is dropped.
  pit_track_fuel(section, fuel(1.4, 20.9, 80.0), prev); // another tank
  EXPECT_EQ(section.at("fuel_min"), 20.9);
  EXPECT_EQ(section.at("fuel_peak"), 20.9);
  EXPECT_TRUE(section.at("refuel_since").is_null());
}

TEST(PitTyres, FreshSetChangesAllFourTemperaturesAtOnce) {
  double now = 100.0;
  struct Case {
    const char* name;
    std::vector<double> fresh;
    double stationary, loading_until;
    bool reset;
    // Placed last with a default so that a case can leave it out; just the "one tyre 0.4" case
    // sets its own.
    std::vector<double> before = {80, 81, 79, 82};
  };
  // The first case sits on the limits: the new temperatures span 0.5, the car has stood 1.0 s and
  // the loading window ends at the very moment of the check. The others break a condition: a span
  // of 0.75, a rear tyre that moved just from 60.65 to 60.25, a window that ended 0.1 s earlier,
  // 0.9 s of standing, and one reading of 250.
  std::vector<Case> cases = {
      {"fresh set", {60.0, 60.25, 60.5, 60.25}, 1.0, 100.0, true},
      {"spread 0.75", {60.0, 60.25, 60.75, 60.25}, 1.0, 100.0, false},
      {"one tyre 0.4", {60.0, 60.25, 60.5, 60.25}, 1.0, 100.0, false, {80, 81, 79, 60.65}},
      {"outside the loading window", {60.0, 60.25, 60.5, 60.25}, 1.0, 99.9, false},
      {"standing 0.9 s", {60.0, 60.25, 60.5, 60.25}, 0.9, 100.0, false},
      {"a tyre at 250", {60.0, 60.25, 250.0, 60.25}, 1.0, 100.0, false},
  };
  for (const Case& c : cases) {
    object section;
    section["loading_until"] = c.loading_until;
    pit_track_tyres(section, tyres(1.0, c.fresh), tyres(0.9, c.before), now, c.stationary);
    // The member may be absent or null when no change was seen, and both count as no reset.
    const value* at = section.if_contains("tyre_reset_at");
    EXPECT_EQ(at && !at->is_null(), c.reset) << c.name;
    if (c.reset) {
      EXPECT_EQ(section.at("tyre_reset_at"), now);
      // The mean of 60.0, 60.25, 60.5 and 60.25 is 60.25. Quarter degrees are exact in binary, so
      // an exact comparison is sound here.
      EXPECT_EQ(section.at("tyre_reset_value"), 60.25);
    }
  }
}

// The stored value is 60.25. A tyre at 61.3 is 1.05 away and withdraws the evidence, as do
// readings of 0 and 250, while 61.25 is exactly 1.0 away and keeps it.
TEST(PitTyres, EvidenceIsWithdrawnWhenTheSetLeavesItsValue) {
  for (const std::vector<double>& next : std::vector<std::vector<double>>{
           {60.0, 60.25, 61.3, 60.25}, {60.0, 60.25, 0.0, 60.25}, {60.0, 60.25, 250, 60.25}}) {
    object section;
    section["tyre_reset_at"] = 5.0;
    section["tyre_reset_value"] = 60.25;
    pit_track_tyres(section, tyres(1.0, next), value(), 6.0, 2.0);
    EXPECT_TRUE(section.at("tyre_reset_at").is_null());
    EXPECT_TRUE(section.at("tyre_reset_value").is_null());
  }
  object section;
  section["tyre_reset_at"] = 5.0;
  section["tyre_reset_value"] = 60.25;
  pit_track_tyres(section, tyres(1.0, {60.0, 60.25, 61.25, 60.25}), value(), 6.0, 2.0);
  EXPECT_EQ(section.at("tyre_reset_value"), 60.25);
}

// A section with a standing anchor at 0.5 s and optionally an entry candidate at 0.2 s.
object standing_section(bool candidate, bool confirmed) {
  object section;
  // The anchor is the first sample of the standing spell; its time becomes stopped_at when the
  // stop is opened.
  section["anchor"] = sample_at(0.5, {});
  if (candidate) {
    // The candidate lies on lap 2 while the stop itself is on lap 3, so a test can tell which
    // sample a lap number was taken from.
    section["entry_candidate"] = sample_at(0.2, {}, 2);
    section["entry_marker_seen"] = confirmed;
    section["entry_source"] = confirmed ? "loading_relocation" : "telemetry_freeze_before_loading";
  }
  return section;
}

// The stop is opened by a sample at 1.6 s, yet its times come from the stored samples: entry at
// 0.2, standstill at 0.5, hence 0.3 s of entry. Opening keeps the candidate in the section;
// finishing the stop is what clears it.
TEST(PitRecord, EntryBoundaryOnlyFromAConfirmedCandidate) {
  object confirmed = standing_section(true, true);
  pit_open_stop(confirmed, sample_at(1.6, {}));
  const value& rec = confirmed.at("current");
  EXPECT_EQ(rec.at("entry_started_at"), "2026-03-01T12:00:00.200000Z");
  EXPECT_EQ(rec.at("entry_lap_number"), 2);
  EXPECT_NEAR(rec.at("entry_duration_s").as_double(), 0.3, 1e-9);
  EXPECT_EQ(rec.at("entry_boundary_source"), "loading_relocation");
  EXPECT_EQ(rec.at("stopped_at"), "2026-03-01T12:00:00.500000Z");
  EXPECT_FALSE(confirmed.at("entry_candidate").is_null());

  // The same candidate without its marker leaves the four entry fields null: a suggested entry is
  // not good enough for a boundary.
  object suggested = standing_section(true, false);
  pit_open_stop(suggested, sample_at(1.6, {}));
  for (const char* key :
       {"entry_started_at", "entry_lap_number", "entry_duration_s", "entry_boundary_source"})
    EXPECT_TRUE(suggested.at("current").at(key).is_null()) << key;
}

TEST(PitRecord, RefuelEvidenceRaisesTheFigureWithOneEvent) {
  object section = standing_section(false, false);
  pit_open_stop(section, sample_at(1.6, {}));
  // The figure is peak minus minimum, here 10.8 - 10.0 = 0.8 l. The two numbers passed below are
  // the ages in seconds of the refuel and tyre evidence, with NAN for evidence that does not
  // exist; 0.4 s is refused and 0.5 s is accepted.
  section["fuel_min"] = 10.0;
  section["fuel_peak"] = 10.8;
  EXPECT_FALSE(pit_apply_evidence(section, 0.4, NAN)); // too fresh
  EXPECT_TRUE(pit_apply_evidence(section, 0.5, NAN));
  EXPECT_NEAR(section.at("current").at("fuel_added_l").as_double(), 0.8, 1e-9);
  // A later peak raises the figure to 11.5 - 10.0 = 1.5 l but returns false, because the refuel
  // has already been reported.
  section["fuel_peak"] = 11.5;
  EXPECT_FALSE(pit_apply_evidence(section, 0.6, NAN));
  EXPECT_NEAR(section.at("current").at("fuel_added_l").as_double(), 1.5, 1e-9);
  section["fuel_peak"] = 11.0; // a lower reading never lowers the figure
  EXPECT_FALSE(pit_apply_evidence(section, 0.7, NAN));
  EXPECT_NEAR(section.at("current").at("fuel_added_l").as_double(), 1.5, 1e-9);

  // Tyre evidence is reported separately from the refuel and also just once, so the repeat at 0.9
  // s returns false.
  EXPECT_TRUE(pit_apply_evidence(section, NAN, 0.5));
  EXPECT_EQ(section.at("current").at("tyre_change_inferred"), true);
  EXPECT_FALSE(pit_apply_evidence(section, NAN, 0.9));
}

TEST(PitRecord, ClosingFillsTheExitOnlyWhenCompleted) {
  object section = standing_section(true, true);
  pit_open_stop(section, sample_at(1.6, {}, 3));
  pit_mark_exiting(section, sample_at(2.0, {}, 3));
  EXPECT_TRUE(section.at("anchor").is_null());
  // Copied while the stop is exiting, so that the completed and the interrupted ending both start
  // from the same state.
  object interrupted = section;

  // With entry at 0.2, standstill at 0.5, moving off at 2.0 and the end at 3.0, the stop stood 1.5
  // s, took 1.0 s to exit and lasted 2.8 s in total. Finishing also clears the record and the
  // entry candidate so that nothing leaks into the next stop.
  value done = pit_finish_stop(section, sample_at(3.0, {}, 4), false);
  EXPECT_EQ(done.at("status"), "completed");
  EXPECT_EQ(done.at("end_lap_number"), 4);
  EXPECT_NEAR(done.at("exit_duration_s").as_double(), 1.0, 1e-9);
  EXPECT_NEAR(done.at("total_duration_s").as_double(), 2.8, 1e-9);
  EXPECT_NEAR(done.at("stationary_duration_s").as_double(), 1.5, 1e-9);
  EXPECT_TRUE(section.at("current").is_null());
  EXPECT_TRUE(section.at("entry_candidate").is_null());
  EXPECT_EQ(section.at("entry_marker_seen"), false);

  value cut = pit_finish_stop(interrupted, sample_at(3.0, {}, 2), true);
  EXPECT_EQ(cut.at("status"), "interrupted");
  EXPECT_TRUE(cut.at("end_lap_number").is_null()); // a lap before the stop's own
  for (const char* key :
       {"ended_at", "exit_duration_s", "total_duration_s", "exit_boundary_source"})
    EXPECT_TRUE(cut.at(key).is_null()) << key;

  // Without an open record there is nothing to return, but the entry bookkeeping is still reset.
  object idle;
  EXPECT_TRUE(pit_finish_stop(idle, sample_at(3.0, {}), true).is_null());
  EXPECT_EQ(idle.at("entry_marker_seen"), false);
}

TEST(PitRecord, ConfidenceLabels) {
  struct Case {
    value fuel_added;
    const char* label;
  };
  // The added fuel must be a number of at least 0.7 l to count as a confirmed refuel: 0.69 falls
  // short, the integer 2 passes and the text "5" does not. A refuel takes precedence over the tyre
  // change that is set in all cases.
  std::vector<Case> cases = {{0.69, "inferred_tyre_service"},
                             {0.7, "confirmed_refuel"},
                             {value(), "inferred_tyre_service"},
                             {"5", "inferred_tyre_service"},
                             {2, "confirmed_refuel"}};
  for (const Case& c : cases) {
    object record;
    record["fuel_added_l"] = c.fuel_added;
    record["tyre_change_inferred"] = true;
    // The label goes into a copy, so the stored record never carries a "confidence" member.
    value labelled = pit_service_confidence(&record);
    EXPECT_EQ(labelled.at("confidence"), c.label) << json::write_compact(c.fuel_added);
    EXPECT_FALSE(record.contains("confidence"));
  }
  EXPECT_TRUE(pit_service_confidence(nullptr).is_null());
}

// The laps a filed stop covers: open stops reach on, closed ones end with their end lap, and an
// interrupted stop never covers the laps after it, with or without an end lap.
TEST(PitRecord, LapSpanOfAFiledStop) {
  // An infinite last lap lets a plain range comparison cover all later laps.
  constexpr double kOpen = std::numeric_limits<double>::infinity();
  struct Case {
    const char* stop;
    double first, last;
  };
  // The span starts at the entry lap when there is one, otherwise at the stop's own lap. A
  // servicing stop stays open even though its record holds end lap 4. Lap numbers given as text
  // are not read, so the last row starts at 0.
  const std::vector<Case> cases = {
      {R"({"status":"completed","lap_number":3,"entry_lap_number":2,"end_lap_number":3})", 2, 3},
      {R"({"status":"completed","lap_number":3,"end_lap_number":null})", 3, kOpen},
      {R"({"status":"interrupted","lap_number":3,"entry_lap_number":2,"end_lap_number":5})", 2, 5},
      {R"({"status":"interrupted","lap_number":3,"end_lap_number":null})", 3, 3},
      {R"({"status":"interrupted","lap_number":3})", 3, 3},
      {R"({"status":"exiting","lap_number":3,"end_lap_number":null})", 3, kOpen},
      {R"({"status":"servicing","lap_number":3,"end_lap_number":4})", 3, kOpen},
      {R"({"lap_number":"3","entry_lap_number":"2"})", 0, kOpen},
  };
  for (const Case& c : cases) {
    const PitLapSpan span = pit_stop_lap_span(*json::parse(c.stop));
    EXPECT_EQ(span.first, c.first) << c.stop;
    EXPECT_EQ(span.last, c.last) << c.stop;
  }
}

} // namespace
} // namespace quill::live
