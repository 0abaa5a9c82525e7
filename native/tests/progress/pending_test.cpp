/*
 * Checks which parts of a stored progress record are still pending for a given user. Records are
 * built by hand and passed with a user name to progress_pending_batch, and the batch is then
 * compared as exact compact text or by its counts. Achievements are filtered by the user's own
 * acknowledged list, while lap and distance credits are filtered by acknowledgements kept once for
 * the whole record.
 */
#include "progress/pending.hpp"

#include "progress_test_util.hpp"

using quill::progress::progress_pending_batch;
using quill::test::compact;
using quill::test::J;

namespace {

// For bob, first_lap is acknowledged and no_proof has no proof member, so personal_best alone
// remains. Laps [5,3,3,9] less the acknowledged 9 come out sorted and without the repeat as [3,5].
// Distance lap 1 stays because 1200 is more than the acknowledged 1000; lap 2 goes because 5
// equals 5.
TEST(PendingBatch, ListsWhatIsNotAcknowledged) {
  auto record = J(R"({
    "achievements":{"first_lap":{"id":"first_lap","proof":null},"no_proof":{"id":"x"},
                    "personal_best:e1":{"id":"personal_best","proof":{}}},
    "goals":{"g1":{"kind":"practice_five","proof":{"laps":7}}},
    "acknowledged":{"bob":["a:first_lap",3]},
    "lap_credits":{"k":{"event_id":"k","lap_numbers":[5,3,3,9],"xp":2}},
    "lap_ack":{"k":[9]},
    "distance_credits":{"k":{"event_id":"k","laps":{"1":{"distance_mm":1200},"2":{"distance_mm":5}},"earned_at":null}},
    "distance_ack":{"k":{"1":{"distance_mm":1000},"2":{"distance_mm":5}}},
    "presentation":{"title":"","pinned":[],"frame":"none"}})");
  EXPECT_EQ(
      compact(progress_pending_batch(record, "bob")),
      R"({"distance_credits":[{"event_id":"k","laps":{"1":{"distance_mm":1200}},"earned_at":null}],)"
      R"("achievements":[{"id":"personal_best","proof":{}}],"goals":[{"kind":"practice_five","proof":{"laps":7}}],)"
      R"("lap_credits":[{"event_id":"k","lap_numbers":[3,5],"xp":2}],)"
      R"("presentation":{"title":"","pinned":[],"frame":"none"}})");
  // Another user has its own achievement backlog but the same lap backlog.
  auto other = progress_pending_batch(record, "ann");
  // Ann has acknowledged nothing and gets two of the three: a null proof counts as present, a
  // missing one does not.
  EXPECT_EQ(other.at("achievements").as_array().size(), 2u);
  EXPECT_EQ(compact(other.at("lap_credits")),
            compact(progress_pending_batch(record, "bob").at("lap_credits")));
}

TEST(PendingBatch, ALargeBacklogIsCutAndHoldsNoPresentation) {
  quill::json::object achievements;
  for (int i = 0; i < 51; ++i)
    achievements["a" + std::to_string(i)] = quill::json::object{{"proof", i}};
  quill::json::array numbers;
  for (int i = 1; i <= 450; ++i)
    numbers.emplace_back(i);
  quill::json::object record{
      {"achievements", achievements},
      {"goals", quill::json::object{}},
      {"acknowledged", quill::json::object{}},
      {"lap_credits", quill::json::object{{"k", quill::json::object{{"lap_numbers", numbers}}}}},
      {"presentation", J(R"({"title":"x"})")}};
  auto batch = progress_pending_batch(record, "bob");
  EXPECT_EQ(batch.at("achievements").as_array().size(), 50u);
  EXPECT_FALSE(batch.contains("presentation"));
  const auto& chunks = batch.at("lap_credits").as_array();
  // The 450 laps become three chunks with 50 in the last, so the first two share the other 400.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2].at("lap_numbers").as_array().size(), 50u);

  // With a0 acknowledged, 50 of the 51 achievements remain and fit, so the presentation comes back
  // although the laps are still pending.
  record["acknowledged"] = J(R"({"bob":["a:a0"]})");
  EXPECT_TRUE(progress_pending_batch(record, "bob").contains("presentation"));
}

} // namespace
