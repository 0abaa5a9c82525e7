#include "api/edits.hpp"

#include "api/archive_copy.hpp"
#include "api/errors.hpp"
#include "api/persist.hpp"
#include "archive/archive_write.hpp"
#include "api/run_get.hpp"
#include "api/run_list.hpp"
#include "core/strip_text.hpp"
#include "live/lap_rows.hpp"
#include "platform/random.hpp"
#include "recording/import.hpp"
#include "service/helpers.hpp"
#include "service/projections.hpp"
#include "sessions/runs.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace quill::api {

namespace {

ApiError not_found_for(std::string_view action) {
  if (action == "lap_delete") return ApiError{404, "lap_not_found"};
  if (action == "reference") return ApiError{404, "session_or_lap_not_found"};
  return ApiError{404, "session_not_found"};
}

// The body's "lap_number" when it is a JSON integer within the signed 64-bit range.
std::optional<std::int64_t> body_lap_number(const json::object& body) {
  const json::value* v = body.if_contains("lap_number");
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= std::uint64_t(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

// What an edit changes, kept so that a failed write can put it back: the dirty set and the edited
// row, never the rest of the index. A deleted row or lap is moved aside, not copied. Any other
// edit keeps a copy of the row in which the loaded laps stand only as a placeholder when the edit
// leaves them alone (a rename, a favourite), and otherwise hold their large members only as
// placeholders: no edit changes those, so they move back from the row as the edit left it.
class EditUndo {
public:
  EditUndo(ArchiveState& state, const std::string& id, std::string_view action)
      : state_(state), id_(id), pending_(state.pending_sessions) {
    if (action == "delete") return;
    const json::value& row = state.session_index.at(id);
    const json::object* o = row.if_object();
    if (!o) {
      row_ = row;
      return;
    }
    const bool laps_change = action == "reference" || action == "lap_delete";
    json::object copy;
    copy.reserve(o->size());
    for (const auto& m : *o) {
      const json::array* laps = m.key() == "laps" ? m.value().if_array() : nullptr;
      if (!laps) {
        copy.emplace(m.key(), m.value());
      } else if (!laps_change) {
        copy.emplace(m.key(), nullptr);
        laps_ = Laps::whole;
      } else {
        json::array light;
        light.reserve(laps->size());
        for (const json::value& lap : *laps)
          light.push_back(without_large_members(lap));
        copy.emplace(m.key(), std::move(light));
        laps_ = Laps::large_members;
      }
    }
    row_ = std::move(copy);
  }

  // The deletion: the row leaves the index, kept with its place.
  void remove_row() {
    json::object& index = state_.session_index;
    const auto it = index.find(id_);
    position_ = static_cast<std::size_t>(it - index.begin());
    removed_row_ = std::move(it->value());
    json::erase_keep_order(index, id_);
  }
  // The lap deletion: the lap at `at` leaves the laps, kept with its place.
  void remove_lap(json::array& laps, std::size_t at) {
    removed_lap_ = std::move(laps[at]);
    removed_lap_at_ = at;
    laps.erase(laps.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // The index and the dirty set as they were before the edit.
  void restore() {
    state_.pending_sessions = std::move(pending_);
    json::object& index = state_.session_index;
    if (removed_row_) {
      json::object rebuilt(index.storage());
      rebuilt.reserve(index.size() + 1);
      std::size_t i = 0;
      for (auto& m : index) {
        if (i++ == position_) rebuilt.emplace(id_, std::move(*removed_row_));
        rebuilt.emplace(m.key(), std::move(m.value()));
      }
      if (position_ >= index.size()) rebuilt.emplace(id_, std::move(*removed_row_));
      index = std::move(rebuilt);
      return;
    }
    json::value& row = index.at(id_);
    if (laps_ == Laps::whole) {
      json::value* kept = json::get(row_, "laps");
      json::value* now = json::get(row, "laps");
      if (kept && now) *kept = std::move(*now);
    } else if (laps_ == Laps::large_members) {
      give_back_large_members(row);
    }
    row = std::move(row_);
  }

private:
  static constexpr std::array<std::string_view, 4> kLarge = {"full_telemetry", "trace_points",
                                                             "channels", "metric_sources"};
  static bool is_large(std::string_view key) {
    return std::ranges::find(kLarge, key) != kLarge.end();
  }
  static json::value without_large_members(const json::value& lap) {
    const json::object* o = lap.if_object();
    if (!o) return lap;
    json::object out;
    out.reserve(o->size());
    for (const auto& m : *o)
      out.emplace(m.key(), is_large(m.key()) ? json::value(nullptr) : m.value());
    return out;
  }
  // The large members of the laps the edit left (and of the lap it deleted) moved into their
  // placeholders in the kept copy.
  void give_back_large_members(json::value& row) {
    json::value* kept = json::get(row_, "laps");
    json::value* now = json::get(row, "laps");
    if (!kept || !kept->is_array() || !now || !now->is_array()) return;
    json::array& before = kept->get_array();
    json::array& after = now->get_array();
    for (std::size_t i = 0; i < before.size(); ++i) {
      json::value* source = nullptr;
      if (removed_lap_ && i == removed_lap_at_)
        source = &*removed_lap_;
      else if (const std::size_t at = removed_lap_ && i > removed_lap_at_ ? i - 1 : i;
               at < after.size())
        source = &after[at];
      json::object* to = before[i].if_object();
      json::object* from = source ? source->if_object() : nullptr;
      if (!to || !from) continue;
      for (auto& m : *to)
        if (is_large(m.key()))
          if (json::value* large = from->if_contains(m.key())) m.value() = std::move(*large);
    }
  }

  ArchiveState& state_;
  const std::string& id_;
  std::set<std::string> pending_;
  json::value row_;
  // How the kept row holds the laps the state had loaded: as they are (none loaded), as one
  // placeholder, or without their large members.
  enum class Laps { as_they_are, whole, large_members } laps_ = Laps::as_they_are;
  std::optional<json::value> removed_row_;
  std::size_t position_ = 0;
  std::optional<json::value> removed_lap_;
  std::size_t removed_lap_at_ = 0;
};

// The tests every edit makes before it changes anything, in this order.
ApiCheck edit_precheck(const ArchiveState& state, const std::string& id, std::string_view action,
                       std::optional<std::int64_t> lap_number) {
  if (auto lap_ok = session_edit_lap_check(action, lap_number); !lap_ok)
    return std::unexpected(lap_ok.error());
  if (!state.session_index.contains(id)) return std::unexpected(not_found_for(action));
  static constexpr std::string_view kActions[] = {"rename", "delete", "favorite", "reference",
                                                  "lap_delete"};
  if (std::find(std::begin(kActions), std::end(kActions), action) == std::end(kActions))
    return std::unexpected(not_found_error());
  return {};
}

// The answer of an edit that leaves the laps alone (rename, delete, favourite).
json::value row_edit_answer(std::string_view action, const json::object& body) {
  json::object answer;
  answer["ok"] = true;
  if (action == "favorite")
    answer["is_favorite"] = body.at("is_favorite");
  else
    answer["ts"] = service::now_unix_ms();
  return answer;
}

// The members a rename or a favourite sets on the row, or the edit's refusal.
using RowMembers = std::vector<std::pair<std::string, json::value>>;
std::expected<RowMembers, ApiError> row_members_of(const json::object& row, std::string_view action,
                                                   const json::object& body) {
  RowMembers out;
  if (action == "rename") {
    const json::value* name = body.if_contains("display_name");
    std::string trimmed(core::trim_unicode_white_space(
        name && name->is_string() ? std::string_view(name->get_string()) : std::string_view()));
    if (trimmed.empty()) return std::unexpected(ApiError{400, "display_name_required"});
    // The name is stored and served in every list: the length and characters an imported name
    // may have, no more.
    if (!recording::stored_name_acceptable(trimmed))
      return std::unexpected(ApiError{400, "display_name_invalid"});
    out.emplace_back("display_name", json::value(trimmed));
    if (!sessions::json_truthy(row.if_contains("updated_at")))
      out.emplace_back("updated_at", json::value(service::format_iso_seconds()));
  } else if (action == "favorite") {
    const json::value* flag = body.if_contains("is_favorite");
    if (!flag || !flag->is_bool())
      return std::unexpected(ApiError{400, "is_favorite_boolean_required"});
    out.emplace_back("is_favorite", json::value(flag->get_bool()));
  }
  return out;
}

void set_members(json::object& row, const RowMembers& members) {
  for (const auto& [key, value] : members)
    row[key] = value;
}

// Changes the row for `action`; an error leaves the index as it was, but for the laps it loaded.
// A deleted row or lap moves into `undo`.
ApiCheck apply_edit(ArchiveState& state, const std::string& id, std::string_view action,
                    const json::object& body, std::optional<std::int64_t> path_lap,
                    EditUndo& undo) {
  json::object& row = state.session_index.at(id).as_object();
  if (action == "delete") {
    undo.remove_row();
    return {};
  }
  if (action == "rename" || action == "favorite") {
    auto members = row_members_of(row, action, body);
    if (!members) return std::unexpected(members.error());
    set_members(row, *members);
    return {};
  }
  // "reference" and "lap_delete"
  if (auto loaded = run_load_laps(state, id); !loaded)
    return std::unexpected(internal_text_error(loaded.error()));
  const std::optional<std::int64_t> lap_number = path_lap ? path_lap : body_lap_number(body);
  if (!lap_number) return std::unexpected(ApiError{400, "lap_number_required"});
  json::object& loaded_row = state.session_index.at(id).as_object();
  json::value* laps_value = loaded_row.if_contains("laps");
  if (!laps_value || !laps_value->is_array()) return std::unexpected(not_found_for(action));
  json::array& laps = laps_value->as_array();
  std::size_t at = 0;
  while (at < laps.size() && !service::lap_number_matches(laps[at], *lap_number))
    ++at;
  if (at == laps.size()) return std::unexpected(not_found_for(action));
  if (action == "reference") {
    if (!live::lap_row_is_clean(laps[at]))
      return std::unexpected(ApiError{404, "session_or_lap_not_found"});
    const json::value reference = laps[at];
    sessions::runs_refresh_laps(laps, reference, at);
  } else {
    undo.remove_lap(laps, at);
    sessions::runs_refresh_laps(laps, nullptr, std::nullopt);
    const auto remaining = static_cast<std::int64_t>(laps.size());
    loaded_row["laps_completed"] = remaining;
    loaded_row["laps_count"] = remaining;
    loaded_row["updated_at"] = service::format_iso_seconds();
  }
  state.pending_sessions.insert(id);
  return {};
}

} // namespace

ApiCheck session_edit_lap_check(std::string_view action, std::optional<std::int64_t> lap_number) {
  if (action == "lap_delete" && lap_number && *lap_number < 1)
    return std::unexpected(ApiError{400, "invalid_lap_number"});
  return {};
}

ApiResult session_edit(ArchiveState& state, const std::string& session_id, std::string_view action,
                       const json::object& body, std::optional<std::int64_t> lap_number) {
  if (auto checked = edit_precheck(state, session_id, action, lap_number); !checked)
    return std::unexpected(checked.error());

  // A refused edit changed nothing but, perhaps, the lap cache it loaded, which stays.
  EditUndo undo(state, session_id, action);
  if (auto applied = apply_edit(state, session_id, action, body, lap_number, undo); !applied)
    return std::unexpected(applied.error());
  if (auto written = service_persist_edit(state, session_id); !written) {
    undo.restore();
    return std::unexpected(internal_text_error(written.error()));
  }
  if (action == "delete" || action == "lap_delete") {
    ++state.archive_revision;
    if (auto generation = platform::random_uuid_v4()) state.generation_id = std::move(*generation);
  }
  next_count_for_key(state, session_id);

  if (action == "lap_delete") {
    auto run = run_get(state, session_id);
    if (!run) return std::unexpected(run.error());
    json::object answer;
    answer["ok"] = true;
    answer["run"] = std::move(*run);
    answer["ts"] = service::now_unix_ms();
    return answer;
  }
  return row_edit_answer(action, body);
}


namespace {

// Edits take turns: an edit's file write and the hold that gives the state the edit come after
// the hold that planned it, and no other edit may plan from the state in between.
std::mutex& edits_in_turn() {
  static std::mutex turn;
  return turn;
}

// The row without its laps, for the test that nothing changed it between two holds.
json::value row_without_laps(const json::value& row) {
  const json::object* o = row.if_object();
  if (!o) return row;
  json::object out;
  out.reserve(o->size());
  for (const auto& m : *o)
    if (m.key() != "laps") out.emplace(m.key(), m.value());
  return out;
}

// A rename, favourite or deletion of a stored session that is not pending, planned in one short
// hold: the archive file is written first (this session alone), and the state takes the edit in a
// second hold once the file holds it. Between the holds every other writer (the worker's save, a
// save under the mutex) writes from a state without the edit, in which this session reads as
// the file stored it before, so it leaves the session alone; and the archive's baseline of
// fingerprints says so (a session whose row differs from its fingerprint is not planned so).
struct RowEditPlan {
  std::filesystem::path folder;
  std::string_view action;
  RowMembers members;                   // rename, favourite: what the row gets
  json::value save_row;                 // the session's save row as the state held it
  json::value row_before;               // the row without its laps, for the second hold's test
  core::Sha256 stored_print{};          // the row's fingerprint in the baseline
  std::shared_ptr<const archive::ArchiveWriteBaseline> baseline;
  std::shared_ptr<std::mutex> file_mutex; // outlives the lock on it, whatever the state does
  std::unique_lock<std::mutex> file_lock;
};

// The plan, in the hold that took the file lock; nothing when the edit goes the one-hold way (a
// pending session, a row the baseline does not describe, a lap edit), or the edit's refusal.
std::expected<std::optional<RowEditPlan>, ApiError>
plan_row_edit(ArchiveState& state, const std::string& id, std::string_view action,
              const json::object& body, std::optional<std::int64_t> lap_number) {
  if (auto checked = edit_precheck(state, id, action, lap_number); !checked)
    return std::unexpected(checked.error());
  if (action != "rename" && action != "favorite" && action != "delete") return std::nullopt;
  const json::value& row = state.session_index.at(id);
  if (!row.is_object() || state.pending_sessions.contains(id) || !state.write_baseline)
    return std::nullopt;
  RowEditPlan plan;
  auto members = row_members_of(row.get_object(), action, body);
  if (!members) return std::unexpected(members.error());
  plan.members = std::move(*members);
  const auto print = state.write_baseline->session_fingerprints.find(id);
  if (print == state.write_baseline->session_fingerprints.end()) return std::nullopt;
  const service::SessionRef ref{id, &row};
  json::array rows = service::archive_save_rows(
      std::span(&ref, 1), [](std::string_view) { return false; },
      [&](std::string_view) { return state.stored_sessions.contains(id); });
  if (rows.size() != 1) return std::nullopt;
  plan.folder = state.data_folder;
  plan.action = action;
  plan.save_row = std::move(rows[0]);
  plan.row_before = row_without_laps(row);
  plan.stored_print = print->second;
  plan.baseline = state.write_baseline;
  return plan;
}

// The write of the planned edit: the session's row, or its removal, and nothing else. Nothing
// when the row no longer reads as its stored fingerprint (the plan is given up).
std::expected<std::optional<archive::ArchiveWriteRequest>, std::string>
planned_request(const RowEditPlan& plan, const std::string& id) {
  archive::ArchiveWriteBaseline stored;
  stored.session_fingerprints.emplace(id, plan.stored_print);
  const auto build = [&](json::value row) {
    json::object document;
    document["rows"] = json::array{std::move(row)};
    document["staged_full"] = nullptr;
    return archive::archive_build_write_request(json::value(std::move(document)), stored, true);
  };
  auto unchanged = build(plan.save_row);
  if (!unchanged) return std::unexpected(unchanged.error());
  if (unchanged->sessions.size() != 1 || unchanged->sessions[0].row) return std::nullopt;
  archive::ArchiveWriteRequest request;
  if (plan.action == "delete") {
    request.removed_sessions.insert(id);
  } else {
    json::value row = plan.save_row;
    set_members(row.as_object(), plan.members);
    auto built = build(std::move(row));
    if (!built) return std::unexpected(built.error());
    request = std::move(*built);
  }
  request.keep_unlisted = true;
  return request;
}

// The baseline once the planned write is in the file: `from` with this session's row as written
// (or without the session once removed).
std::shared_ptr<const archive::ArchiveWriteBaseline>
baseline_after(const archive::ArchiveWriteBaseline& from, const std::string& id,
               const archive::ArchiveWriteRequest& request) {
  auto out = std::make_shared<archive::ArchiveWriteBaseline>(from);
  if (request.removed_sessions.contains(id)) {
    out->session_fingerprints.erase(id);
    auto& laps = out->lap_fingerprints;
    laps.erase(laps.lower_bound({id, INT64_MIN}), laps.upper_bound({id, INT64_MAX}));
  } else if (auto print = request.baseline.session_fingerprints.find(id);
             print != request.baseline.session_fingerprints.end()) {
    out->session_fingerprints[id] = print->second;
  }
  return out;
}

} // namespace

ApiResult session_edit_in_steps(service::ArchiveStateLock& lock, const std::string& session_id,
                                std::string_view action, const json::object& body,
                                std::optional<std::int64_t> lap_number,
                                const std::function<void()>& after_write) {
  std::lock_guard turn(edits_in_turn());
  const auto in_one_hold = [&](ArchiveState& state) {
    return session_edit(state, session_id, action, body, lap_number);
  };
  std::optional<RowEditPlan> plan;
  ApiResult first = archive_hold_with_file_lock(
      lock, [&](ArchiveState& state, std::unique_lock<std::mutex>& file_lock) -> ApiResult {
        auto planned = plan_row_edit(state, session_id, action, body, lap_number);
        if (!planned) return std::unexpected(planned.error());
        if (!*planned) {
          file_lock.unlock();
          return in_one_hold(state);
        }
        plan = std::move(**planned);
        plan->file_mutex = service::archive_file_lock_of(state);
        plan->file_lock = std::move(file_lock);
        return json::value(nullptr);
      });
  if (!plan) return first;

  // The file lock alone is held from here to the end of the write.
  auto request = planned_request(*plan, session_id);
  if (!request) {
    plan->file_lock.unlock();
    return std::unexpected(internal_text_error(request.error()));
  }
  if (!*request) {
    plan->file_lock.unlock();
    return archive_locked_write(lock, in_one_hold);
  }
  auto written = archive::archive_write_session(plan->folder / "player_runs.sqlite3", **request);
  plan->file_lock.unlock();
  // Made without the mutex: the second hold takes it as it is unless another write was recorded
  // in between.
  std::shared_ptr<const archive::ArchiveWriteBaseline> baseline =
      written ? baseline_after(*plan->baseline, session_id, **request) : nullptr;
  if (after_write) after_write();

  json::value removed; // a deleted row, let go after the hold
  {
    auto guard = lock.lock();
    if (guard.poisoned()) return std::unexpected(state_unavailable_error());
    // The state never took the edit: a failed write leaves nothing to put back.
    if (!written) return std::unexpected(internal_text_error(written.error()));
    ArchiveState& state = *guard;
    json::value* row = state.session_index.if_contains(session_id);
    const bool unchanged = state.data_folder == plan->folder && row &&
                           !state.pending_sessions.contains(session_id) &&
                           same_row_without_laps(*row, plan->row_before);
    if (unchanged) {
      if (state.write_baseline != plan->baseline)
        baseline = baseline_after(state.write_baseline ? *state.write_baseline
                                                       : archive::ArchiveWriteBaseline{},
                                  session_id, **request);
      state.write_baseline = std::move(baseline);
      if (action == "delete") {
        removed = std::move(*row);
        json::erase_keep_order(state.session_index, session_id);
        state.stored_sessions.erase(session_id);
        // The revision moves twice, as a deletion written in one hold moves it.
        ++state.archive_revision;
      } else {
        set_members(row->as_object(), plan->members);
        state.stored_sessions.insert(session_id);
      }
      ++state.archive_revision;
      if (auto generation = platform::random_uuid_v4()) state.generation_id = std::move(*generation);
      next_count_for_key(state, session_id);
      return row_edit_answer(action, body);
    }
  }
  // Something else changed the session meanwhile (a save that filled it in): the edit is made
  // again on the state as it is now, and written with the whole document.
  return archive_locked_write(lock, in_one_hold);
}

} // namespace quill::api
