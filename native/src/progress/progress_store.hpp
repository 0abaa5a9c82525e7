// The "progress_store" operation: the one place where a profile's progress record inside the
// progress document is read and changed. It selects or creates the record of the active ledger
// identity, adopts the guest record into an account record, claims the sessions of the given
// rows, credits what they earned (distance credits, one-time achievements, repeat events, the
// active goal) and runs one action: "snapshot", "start_goal", "set_presentation", "pending" or
// "merge". It works on a copy of the document and reads or writes no file: the caller stores the
// answered document only when the answer is not an error, so a failure keeps nothing.
//
// Also here: the readers of stored entries (copies without evidence or baselines, the sort text
// of time members, goal and distance XP), the progress summary with its session recap, the
// credit pass, goal start and progress, and the merges of guest and remote records.
#pragma once

#include "core/json.hpp"
#include "progress/rewards.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quill::progress {

using Outcome = std::expected<void, std::string>;

// {root, result}, or the first error met. See the header comment for the actions.
json::Result progress_store_dispatch(const json::value& request);

// --- stored entries ---

// The empty record of a new ledger identity: {achievements, goals, active: null, acknowledged}.
json::object empty_progress_record();
// The `id` texts of the record's stored achievement events: what titles and pins may use.
EarnedSet unlocked_set(const json::value& record);

// Copies of an object without the named members (a non-object gives {}); "baseline_" keys are
// every name whose first nine bytes are "baseline_".
json::object json_copy_without_proof(const json::value& v);
json::object json_copy_without_event_id_and_proof(const json::value& v);
json::object json_copy_without_proof_and_baseline_keys(const json::value& v);
json::object json_copy_without_baseline_keys(const json::value& v);

// The plain text of a truthy value, else the empty text (also for a missing member).
std::string summary_sort_text(const json::value* v);
// Copies of the stored events in `achievements` whose `id` is the text `id`, in member order.
std::vector<json::value> stored_events_with_id(const json::value& achievements,
                                               std::string_view id);
// The rules' XP of the goal's kind (0 when none).
std::uint64_t goal_xp(const json::value& goal);
// The credited distance in millimetres over every lap of every distance credit, and its XP (one
// per whole kilometre).
struct DistanceXp {
  std::uint64_t total_mm = 0;
  std::uint64_t xp = 0;
};
DistanceXp distance_credit_xp(const json::value& distance_credits);
// The SHA-256 hex of "lap:" + the session id: the key of a session's credits.
std::string lap_credit_key(std::string_view session_id);

// --- evaluation ---

// The profile's evaluated progress; attaches the recap of the view's latest session to it.
json::object progress_summary_build(const json::value& record, json::object& view);

// --- changes to a record ---

// Credits the rows to the record: distance credits, one-time achievements and repeat events of
// the view, then the active goal. Errors: "invalid_session_id", "invalid_achievement",
// "invalid_event", "invalid_goal".
Outcome progress_credit_sessions(json::object& record, std::span<const json::value> rows,
                                 const json::value& view, const json::value& now);
// Measures the active goal over the laps driven since its start; completes and files it when
// its target is reached. Error: "invalid_goal".
Outcome progress_update_active_goal(json::object& record, std::span<const json::value> rows,
                                    const json::value& now);
// Makes the request's `kind` the active goal with its baselines of the owned rows and the view.
// Error: "sector_baseline_required".
Outcome progress_start_goal(json::object& record, std::span<const json::value> owned_rows,
                            const json::value& view, const json::value& request);
// Folds the removed guest record into the account's record and hands the guest's sessions to
// the account in `owners`.
Outcome progress_adopt_guest(json::object& target, const json::value& guest,
                             std::string_view identity, json::object& owners);
// Takes in the community service's record of the user and records what it holds as
// acknowledged.
Outcome progress_merge_remote(json::value& record, const json::value& remote,
                              std::string_view username);

} // namespace quill::progress
