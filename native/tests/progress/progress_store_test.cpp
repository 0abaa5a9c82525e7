/*
 * Drives the progress store with hand-built JSON and compares the answers as compact text, so
 * member order and number form count as well as values. Most tests send a request through the core
 * dispatcher. It carries the stored root and the session rows in and brings a new root and a
 * result back, and a test that needs a second step passes the returned root on itself. Tests that
 * need a particular record call the summary, goal, merge and copy functions directly. Those for
 * goals and merging change the record in place, so the order of calls within a test matters.
 */
#include "progress/progress_store.hpp"

#include "../progression/progression_test_util.hpp"
#include "core/compat.hpp"
#include "core/dispatch.hpp"
#include "progress/pending.hpp"
#include "progression/view.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quill;
using quill::test::compact;
using quill::test::J;
using json::value;

// Rows of one live session with `n` complete laps of 1,000 m each.
json::array one_session(const std::string& id, int n, int first = 1,
                        const std::string& started = "2026-03-01T10:00:00+00:00") {
  json::array laps;
  for (int i = 0; i < n; ++i) {
    // Lap numbers run upwards from first, and the second argument grows by 0.1 a lap, so no two
    // laps of a session are equal: 90.0, 90.1, 90.2 and so on.
    json::object l = test::lap(first + i, 90.0 + i * 0.1);
    // One million millimetres is exactly one kilometre, which pays one XP, so the distance XP of a
    // session equals its number of laps.
    l["distance_mm"] = 1'000'000;
    laps.emplace_back(std::move(l));
  }
  return json::array{test::session(id, started, std::move(laps))};
}

// Builds a request without username or identity, which the store answers for the guest profile;
// tests that need another profile add those members afterwards. The time is fixed, so every
// timestamp the store writes can be compared as exact text.
json::object store_request(std::string action, value root, json::array rows) {
  return json::object{{"op", "progress_store"},
                      {"action", std::move(action)},
                      {"root", std::move(root)},
                      {"rows", std::move(rows)},
                      {"now", "2026-03-02T12:00:00.000000+00:00"}};
}

// The version has to stay an integer: the same root with 2.0 is refused as invalid_progress_store.
value empty_root() { return J(R"({"version":2,"profiles":{},"owners":{}})"); }

// The result holds either the answer or an error text, so callers assert success before they read
// members and assert failure before they read the error.
json::Result run(const json::object& request) { return core::core_dispatch_op(request); }

TEST(ProgressSummary, XpSourcesAddUpGoalsLapsAndDistance) {
  // The record of the example: 12 credited laps, two completed goals, 2,999,999 mm driven.
  json::array numbers;
  // Lap credits pay by the count of numbers listed, here twelve laps at 2 XP each.
  for (int i = 1; i <= 12; ++i)
    numbers.emplace_back(i);
  json::object record = progress::empty_progress_record();
  record["lap_credits"] = json::object{{"k", json::object{{"lap_numbers", numbers}}}};
  record["goals"] = J(R"({"g1":{"kind":"practice_five","status":"completed"},
                          "g2":{"kind":"beat_record","status":"completed"}})");
  // The two laps add up to 2,999,999 mm, one short of three kilometres, which shows that a started
  // kilometre pays nothing.
  record["distance_credits"] =
      J(R"({"d":{"laps":{"1":{"distance_mm":2000000},"2":{"distance_mm":999999}}}})");
  json::object view = progression::build_progression_view({});
  json::object summary = progress::progress_summary_build(record, view);
  const value& profile = summary["profile"];
  // Goals pay 50 for practice_five and 120 for beat_record, laps pay 12 times 2, and distance pays
  // 2 for the whole kilometres.
  EXPECT_EQ(compact(profile.at("xp_sources")),
            R"({"achievements":0,"goals":170,"laps":24,"distance":2})");
  // The total is the plain sum of the four sources: 0 + 170 + 24 + 2.
  EXPECT_EQ(profile.at("xp").to_number<std::uint64_t>(), 196u);
  EXPECT_EQ(profile.at("credited_laps").to_number<int>(), 12);
  EXPECT_EQ(profile.at("distance_mm").to_number<int>(), 2'999'999);
  // The length alone is pinned here, so a change in what the revision is computed from does not
  // break this test.
  EXPECT_EQ(summary["sync_revision"].as_string().size(), 64u);
  // No stored events: nothing is unlocked whatever the view says.
  for (const value& a : summary["achievements"].as_array()) {
    EXPECT_EQ(a.at("unlocked"), false);
    EXPECT_EQ(a.at("earned_xp").to_number<int>(), 0);
  }
}

TEST(ProgressSummary, RepeatEventsPayRepeatXpAndTheRecapCountsTheLatestSession) {
  json::object record = progress::empty_progress_record();
  // Event a is the earliest and belongs to s1, while b and c both belong to s2. That split lets
  // the test tell the first payment from the repeats.
  record["achievements"] = J(R"({
    "personal_best:a":{"id":"personal_best","event_id":"a","session_id":"s1","earned_at":"2026-03-01"},
    "personal_best:b":{"id":"personal_best","event_id":"b","session_id":"s2","earned_at":"2026-03-02"},
    "personal_best:c":{"id":"personal_best","event_id":"c","session_id":"s2","earned_at":"2026-03-03"}})");
  json::object view = progression::build_progression_view({});
  // The summary takes the session for the recap from this member, so it has to be set before the
  // call.
  view["latest"] = J(R"({"session_id":"s2"})");
  json::object summary = progress::progress_summary_build(record, view);
  for (const value& a : summary["achievements"].as_array())
    if (a.at("id") == "personal_best") {
      EXPECT_EQ(a.at("count").to_number<int>(), 3);
      // The first personal best pays 50 and each later one 20, so three events make 50 + 20 + 20.
      EXPECT_EQ(a.at("earned_xp").to_number<int>(), 90);
      EXPECT_EQ(a.at("session_id"), "s1"); // the first earned event's members
    }
  // The summary writes the recap into the view it was given, not into its own answer. Both events
  // of s2 are repeats, because the first one fell in s1, so the session shows 20 + 20 and lists
  // each event separately.
  EXPECT_EQ(compact(view["latest"].at("recap")),
            R"({"xp":40,"xp_sources":{"laps":0,"goals":0,"achievements":40,"distance":0},)"
            R"("achievements":[{"id":"personal_best","xp":20},{"id":"personal_best","xp":20}],)"
            R"("goals":[]})");
}

TEST(ProgressStore, SnapshotCreditsOnceAndASecondPassChangesNothing) {
  auto first = run(store_request("snapshot", empty_root(), one_session("s1", 3)));
  ASSERT_TRUE(first) << first.error();
  // These references point into the value held by first, which therefore has to stay alive and
  // unchanged until the last comparison below.
  const value& root = first->at("root");
  const value& record = root.at("profiles").at("guest");
  // A snapshot claims a session that has no owner yet for the profile it runs for.
  EXPECT_EQ(compact(root.at("owners")), R"({"s1":"guest"})");
  // Three laps of 1 km: the distance credit, and the first lap's achievement stored once.
  std::string key = progress::lap_credit_key("s1");
  // Laps are keyed by their number as text under a key derived from the session id, so reading the
  // same lap again finds its entry instead of adding one.
  EXPECT_EQ(compact(record.at("distance_credits").at(key).at("laps")),
            R"({"1":{"distance_mm":1000000},"2":{"distance_mm":1000000},"3":{"distance_mm":1000000}})");
  EXPECT_TRUE(record.at("achievements").as_object().contains("first_lap"));
  const value& result = first->at("result");
  EXPECT_EQ(result.at("profile").at("xp_sources").at("distance").to_number<int>(), 3);
  for (const char* m : {"achievements", "profile", "active_goal", "goal_options",
                        "recommended_goal", "completed_goals", "sync_revision"})
    EXPECT_TRUE(result.as_object().contains(m)) << m;

  // The second pass sends the same rows again with the root the first one returned. If credits or
  // events were added once more, the two roots would differ.
  auto second = run(store_request("snapshot", root, one_session("s1", 3)));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(compact(second->at("root")), compact(root));
}

TEST(ProgressStore, RowsOfAnotherIdentityAreLeftOutAndBadRowsFail) {
  // The session is already claimed by another identity, and the request names none, so the guest
  // snapshot must not credit its laps.
  value root = J(R"({"version":2,"profiles":{},"owners":{"s1":"local:other"}})");
  auto r = run(store_request("snapshot", root, one_session("s1", 3)));
  ASSERT_TRUE(r) << r.error();
  // The guest profile is still created in the returned root; it just holds no achievements.
  EXPECT_TRUE(r->at("root").at("profiles").at("guest").at("achievements").as_object().empty());

  json::array bad = one_session("s1", 1);
  // A row whose session id is not text fails the whole request; it is not skipped like a row of
  // another owner. The pending action is used here, so the check is shown to apply outside
  // snapshots too.
  bad[0].as_object()["session_id"] = 5;
  auto failed = run(store_request("pending", empty_root(), bad));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "invalid_session_id");

  // Each request breaks one rule, and the exact text matters because it is the whole error a
  // caller gets. The start_goal case has a kind and a text id but no root, and still answers
  // invalid_goal rather than invalid_progress_store. The pending case shows that an identity
  // without a username is refused.
  struct Case {
    const char* request;
    const char* error;
  } cases[] = {
      {R"({"op":"progress_store"})", "Missing progress action"},
      {R"({"op":"progress_store","action":"snapshot","root":{"version":2.0,"profiles":{},"owners":{}}})",
       "invalid_progress_store"},
      {R"({"op":"progress_store","action":"start_goal","kind":"practice_five","id":"g"})",
       "invalid_goal"},
      {R"({"op":"progress_store","action":"snapshot","username":5,
           "root":{"version":2,"profiles":{},"owners":{}}})",
       "invalid_username"},
      {R"({"op":"progress_store","action":"pending","identity":"local:x",
           "root":{"version":2,"profiles":{},"owners":{}}})",
       "invalid_username"},
      {R"({"op":"progress_store","action":"dance","root":{"version":2,"profiles":{},"owners":{}}})",
       "Unknown progress action"},
  };
  for (const auto& c : cases) {
    auto answer = run(J(c.request).as_object());
    ASSERT_FALSE(answer) << c.request;
    EXPECT_EQ(answer.error(), c.error) << c.request;
  }
}

TEST(ProgressStore, StartGoalNeedsATextIdAndStoresBaselines) {
  // Without an id the goal could never be filed once reached; it is refused up front.
  for (const char* id : {"", "null", "5", "\"\""}) {
    json::object request = store_request("start_goal", empty_root(), one_session("s1", 12));
    request["kind"] = "rhythm_three";
    // The member is added only when the case has text, so the first case covers a request with no
    // id at all, and the others cover null, a number and an empty JSON text.
    if (*id) request["id"] = J(id);
    auto r = run(request);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "invalid_goal") << id;
  }
  json::object request = store_request("start_goal", empty_root(), one_session("s1", 12));
  request["kind"] = "rhythm_three";
  request["id"] = "goal-1";
  auto r = run(request);
  ASSERT_TRUE(r) << r.error();
  const value& active = r->at("root").at("profiles").at("guest").at("active");
  EXPECT_EQ(active.at("kind"), "rhythm_three");
  EXPECT_EQ(active.at("status"), "active");
  // The baseline records how many laps each session had when the goal began, stored as a floating
  // number. The twelve laps already driven therefore do not count, and the goal starts at progress
  // 0 below.
  EXPECT_EQ(compact(active.at("baseline_laps")), R"({"s1":12.0})");
  EXPECT_EQ(compact(active.at("baseline_tracks")), R"(["suzuka"])");
  EXPECT_EQ(active.at("xp").to_number<int>(), 80);
  // The answer gives a shorter form of the goal than the root does: progress, metric and target
  // are there, but the baselines stay in the stored record.
  EXPECT_EQ(compact(r->at("result").at("active_goal")),
            R"({"id":"goal-1","kind":"rhythm_three","status":"active",)"
            R"("started_at":"2026-03-02T12:00:00.000000+00:00","progress":0,)"
            R"("metric":"rhythm","target":3,"xp":80})");

  // These rows give the store no sector baseline to measure a gain against, so the goal is refused
  // at the start.
  json::object sector = store_request("start_goal", empty_root(), one_session("s1", 3));
  sector["kind"] = "sector_gain";
  sector["id"] = "goal-2";
  auto refused = run(sector);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "sector_baseline_required");
}

// A goal start reads the goal already stored: another kind or a finished goal is replaced, the
// same kind still running is kept with its start and baselines.
TEST(ProgressStore, StartGoalReplacesAnotherOrAFinishedGoalAndKeepsTheOneRunning) {
  // The start time tells the outcomes apart: the request's own time means that a new goal was
  // stored, while 2024 means that the old one survived. In the last case the requested id, new, is
  // ignored because the same kind is still running.
  struct Case {
    const char* active;
    const char* id; // the id of the goal stored afterwards
    const char* started_at;
  } cases[] = {
      {R"({"id":"old","kind":"sector_gain","status":"active","started_at":"2024"})", "new",
       "2026-03-02T12:00:00.000000+00:00"},
      {R"({"id":"old","kind":"rhythm_three","status":"completed","started_at":"2024"})", "new",
       "2026-03-02T12:00:00.000000+00:00"},
      {R"({"id":"old","kind":"steady_ten","status":"completed","started_at":"2024"})", "new",
       "2026-03-02T12:00:00.000000+00:00"},
      {R"({"id":"old","kind":"rhythm_three","status":"active","started_at":"2024",
           "baseline_laps":{"s0":1.0}})",
       "old", "2024"},
  };
  for (const auto& c : cases) {
    // This profile has no lap or distance credits at all, so the test also relies on the store
    // accepting a record with those members absent.
    value root = J(R"({"version":2,"profiles":{"guest":{"achievements":{},"goals":{},
                       "active":null,"acknowledged":{}}},"owners":{}})");
    root.as_object()["profiles"].as_object()["guest"].as_object()["active"] = J(c.active);
    json::object request = store_request("start_goal", root, one_session("s1", 2));
    request["kind"] = "rhythm_three";
    request["id"] = "new";
    auto r = run(request);
    ASSERT_TRUE(r) << r.error() << " " << c.active;
    const value& active = r->at("root").at("profiles").at("guest").at("active");
    EXPECT_EQ(active.at("kind"), "rhythm_three") << c.active;
    EXPECT_EQ(active.at("status"), "active") << c.active;
    EXPECT_EQ(active.at("id"), c.id) << c.active;
    EXPECT_EQ(active.at("started_at"), c.started_at) << c.active;
    // The answer has to describe the goal that was kept or stored, not the one that was asked for.
    EXPECT_EQ(compact(r->at("result").at("active_goal").at("id")), compact(value(c.id)));
  }
}

TEST(ProgressStore, ActiveGoalCompletesWithProofAndIsFiledOnce) {
  json::object record = progress::empty_progress_record();
  // With a baseline of 2 for s1, a session of n laps counts n - 2 towards the target of five.
  record["active"] = J(R"({"id":"g1","kind":"practice_five","status":"active",
                           "baseline_laps":{"s1":2.0},"baseline_records":{},"baseline_tracks":[]})");
  // Laps 3 to 5 after the baseline of 2: three of five.
  json::array rows = one_session("s1", 5);
  ASSERT_TRUE(progress::progress_update_active_goal(record, rows, value("T1")));
  EXPECT_EQ(compact(record["active"].at("progress")), "3.0");
  EXPECT_EQ(record["active"].at("status"), "active");
  // Laps 3 to 9: seven laps reach the target.
  rows = one_session("s1", 9);
  ASSERT_TRUE(progress::progress_update_active_goal(record, rows, value("T2")));
  const value& active = record["active"];
  EXPECT_EQ(active.at("status"), "completed");
  // Progress stops at the target although seven laps counted; the proof keeps the full number.
  EXPECT_EQ(compact(active.at("progress")), "5.0");
  EXPECT_EQ(compact(active.at("proof")), R"({"laps":7})");
  EXPECT_EQ(active.at("session_id"), "s1");
  // Completion also copies the goal into the goals map under its own id. The copy carries the
  // completion time passed to the call and drops the baseline members, which are no longer needed
  // once the goal is reached.
  const value& filed = record["goals"].at("g1");
  EXPECT_EQ(filed.at("completed_at"), "T2");
  for (const auto& m : filed.as_object())
    EXPECT_FALSE(m.key().starts_with("baseline_")) << m.key();
  // A completed goal is left alone by later passes.
  std::string before = compact(record);
  // The later time T3 would show up in the text if the goal were completed or filed a second time.
  ASSERT_TRUE(progress::progress_update_active_goal(record, rows, value("T3")));
  EXPECT_EQ(compact(record), before);

  json::object unknown = progress::empty_progress_record();
  // A kind the rules do not know is an error, so it cannot sit in the record as a goal that never
  // advances.
  unknown["active"] = J(R"({"id":"g","kind":"nope","status":"active"})");
  auto r = progress::progress_update_active_goal(unknown, rows, value("T"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid_goal");
}

TEST(ProgressStore, PendingThenMergeOfWhatItListedLeavesNothingPending) {
  auto credited = run(store_request("snapshot", empty_root(), one_session("s1", 4)));
  ASSERT_TRUE(credited) << credited.error();
  json::object pending = store_request("pending", credited->at("root"), {});
  pending["username"] = "Bob";
  // The username names the account and the identity names the record to read, so the guest's
  // entries can be listed for Bob.
  pending["identity"] = "guest";
  auto batch = run(pending);
  ASSERT_TRUE(batch) << batch.error();
  const value& listed = batch->at("result");
  EXPECT_FALSE(listed.at("achievements").as_array().empty());
  EXPECT_FALSE(listed.at("distance_credits").as_array().empty());

  // The merge continues from the root that pending returned, not from the older one in credited.
  json::object merge = store_request("merge", batch->at("root"), {});
  merge["username"] = "Bob";
  merge["identity"] = "guest";
  // The list itself plays the remote answer, as if the other side had accepted everything it was
  // sent. Merging it records the acknowledgements that take those entries off the next list.
  merge["remote"] = listed;
  auto merged = run(merge);
  ASSERT_TRUE(merged) << merged.error();
  // A merge reports nothing in result; its whole effect is in the returned root.
  EXPECT_TRUE(merged->at("result").is_null());

  pending["root"] = merged->at("root");
  auto again = run(pending);
  ASSERT_TRUE(again) << again.error();
  // All four lists stay present when they are empty, so a caller can read them without checking
  // that they exist.
  EXPECT_EQ(compact(again->at("result")),
            R"({"distance_credits":[],"achievements":[],"goals":[],"lap_credits":[]})");

  // The record now holds acknowledgements, lap and distance acks of its own writing; the same
  // answer merged once more changes nothing.
  merge["root"] = merged->at("root");
  auto twice = run(merge);
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(compact(twice->at("root")), compact(merged->at("root")));
}

TEST(ProgressStore, MergeUnitesLapCreditsAndRefusesBadRemoteEntries) {
  json::object record = progress::empty_progress_record();
  // Local laps 2 and 5 meet remote laps 3, 1 and 3. The union is sorted and free of duplicates,
  // while the acknowledgement holds just the laps the remote named, so 2 and 5 remain
  // unacknowledged.
  record["lap_credits"] = J(R"({"k":{"event_id":"k","lap_numbers":[2,5]}})");
  value slot(record);
  ASSERT_TRUE(progress::progress_merge_remote(
      slot, J(R"({"lap_credits":[{"event_id":"k","lap_numbers":[3,1,3]}],"publication_count":0})"),
      "bob"));
  EXPECT_EQ(compact(slot.at("lap_credits").at("k").at("lap_numbers")), "[1,2,3,5]");
  EXPECT_EQ(compact(slot.at("lap_ack").at("k")), "[1,3]");
  EXPECT_EQ(slot.at("publication_count").to_number<int>(), 0);

  // The stored list keeps its texts, ascending; other elements go.
  value acked(progress::empty_progress_record());
  acked.as_object()["acknowledged"] = J(R"({"U":["z",5,"a"],"V":["b"]})");
  // Even an empty remote answer tidies the list of the named account: the number 5 goes and the
  // texts are sorted. The list of V is left as it was.
  ASSERT_TRUE(progress::progress_merge_remote(acked, J("{}"), "U"));
  EXPECT_EQ(compact(acked.at("acknowledged")), R"({"U":["a","z"],"V":["b"]})");
  ASSERT_TRUE(progress::progress_merge_remote(
      acked, J(R"({"goals":[{"id":"g1","kind":"rhythm_three"}]})"), "U"));
  // A goal id is acknowledged with the prefix g: and takes its sorted place between a and z.
  EXPECT_EQ(compact(acked.at("acknowledged").at("U")), R"(["a","g:g1","z"])");

  // The cases cover an achievement without an event id, a lap number below 1, lap credits without
  // their event id, a lap key with a leading zero, and a title that does not exist.
  struct Case {
    const char* remote;
    const char* error;
  } cases[] = {
      {R"({"achievements":[{"id":"personal_best"}]})", "invalid_event"},
      {R"({"lap_credits":[{"event_id":"k","lap_numbers":[0]}]})", "invalid_lap_credits"},
      {R"({"lap_credits":[{"lap_numbers":[1]}]})", "invalid_lap_credits"},
      {R"({"distance_credits":[{"event_id":"k","laps":{"01":{"distance_mm":5}}}]})",
       "invalid_distance_credits"},
      {R"({"presentation":{"title":"nope","updated_at":"2026-01-01T00:00:00Z"}})",
       "invalid_presentation"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh record, so whatever a failed merge leaves behind cannot affect the
    // next one.
    value copy(progress::empty_progress_record());
    auto r = progress::progress_merge_remote(copy, J(c.remote), "bob");
    ASSERT_FALSE(r) << c.remote;
    EXPECT_EQ(r.error(), c.error) << c.remote;
  }
}

TEST(ProgressStore, AnAccountAdoptsTheGuestRecordAndItsSessions) {
  auto as_guest = run(store_request("snapshot", empty_root(), one_session("s1", 2)));
  ASSERT_TRUE(as_guest) << as_guest.error();
  // The second request carries no rows, so all that the account ends up with comes from the stored
  // root.
  json::object request = store_request("snapshot", as_guest->at("root"), {});
  request["username"] = "Bob";
  auto r = run(request);
  ASSERT_TRUE(r) << r.error();
  const value& root = r->at("root");
  EXPECT_FALSE(root.at("profiles").as_object().contains("guest"));
  // Ownership moves together with the record; otherwise later snapshots for the account would
  // treat s1 as a session of someone else. The account key holds the username in lower case, so
  // Bob becomes account:bob.
  EXPECT_EQ(compact(root.at("owners")), R"({"s1":"account:bob"})");
  const value& account = root.at("profiles").at("account:bob");
  EXPECT_TRUE(account.at("achievements").as_object().contains("first_lap"));
  EXPECT_TRUE(account.at("distance_credits").as_object().contains(progress::lap_credit_key("s1")));
}

TEST(ProgressStore, SetPresentationChecksAndStampsTheChoice) {
  json::object request = store_request("set_presentation", empty_root(), one_session("s1", 1));
  // The root is empty, so the pinned first_lap can only count as earned because the one lap in the
  // rows is credited within this same request.
  request["value"] = J(R"({"title":"","frame":"none","pinned":["first_lap"]})");
  auto r = run(request);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(compact(r->at("root").at("profiles").at("guest").at("presentation")),
            R"({"title":"","pinned":["first_lap"],"frame":"none",)"
            R"("updated_at":"2026-03-02T12:00:00.000000+00:00"})");
  // The mint frame needs level 2, which starts at 100 XP, and a single lap from an empty root does
  // not reach that.
  request["value"] = J(R"({"frame":"mint"})");
  auto refused = run(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid_presentation");
}

TEST(StoredEntries, CopiesLeaveOutEvidenceAndBaselines) {
  // The prefix includes the underscore: baseline_ itself is dropped, while the member named
  // baseline stays.
  value goal = J(R"({"kind":1,"status":2,"baseline_laps":3,"baseline_records":4,"proof":5,
                     "started_at":6,"baseline":7,"baseline_":8})");
  EXPECT_EQ(compact(progress::json_copy_without_proof_and_baseline_keys(goal)),
            R"({"kind":1,"status":2,"started_at":6,"baseline":7})");
  EXPECT_EQ(compact(progress::json_copy_without_event_id_and_proof(
                J(R"({"id":"a","event_id":"milestone","earned_at":"t","proof":{}})"))),
            R"({"id":"a","earned_at":"t"})");
  // Anything that is not an object gives an empty object, so callers can rely on the type of the
  // copy.
  for (const char* v : {"null", "true", "3", "\"x\"", "[1]"})
    EXPECT_EQ(compact(progress::json_copy_without_proof(J(v))), "{}");
  EXPECT_EQ(progress::goal_xp(J(R"({"kind":"long_run_pace"})")), 220u);
  EXPECT_EQ(progress::goal_xp(J(R"({"kind":"practice_five"})")), 50u);
  // A goal without a kind pays nothing instead of failing.
  EXPECT_EQ(progress::goal_xp(J(R"({})")), 0u);
  // The distances are summed before they are divided: 600,000 + 500,000 mm gives 1 XP, while
  // rounding down each credit separately would give 0. The fractional and the negative distance
  // are left out of the sum.
  auto d = progress::distance_credit_xp(J(R"({"a":{"laps":{"1":{"distance_mm":600000}}},
      "b":{"laps":{"1":{"distance_mm":500000},"2":{"distance_mm":1.5},"3":{"distance_mm":-3}}}})"));
  EXPECT_EQ(d.total_mm, 1'100'000u);
  EXPECT_EQ(d.xp, 1u);
}

} // namespace
