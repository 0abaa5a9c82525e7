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
#include <vector>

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

// The lap number a lap edit names: the path's, else the body's.
std::optional<std::int64_t> edit_lap_number(const json::object& body,
                                            std::optional<std::int64_t> path_lap) {
  return path_lap ? path_lap : body_lap_number(body);
}

// Where the lap numbered `n` stands in `laps`, or the edit's refusal: no such lap or, for a
// reference, one that is not clean.
std::expected<std::size_t, ApiError> edited_lap_at(const json::array& laps, std::string_view action,
                                                   std::int64_t n) {
  std::size_t at = 0;
  while (at < laps.size() && !service::lap_number_matches(laps[at], n))
    ++at;
  if (at == laps.size()) return std::unexpected(not_found_for(action));
  if (action == "reference" && !live::lap_row_is_clean(laps[at]))
    return std::unexpected(ApiError{404, "session_or_lap_not_found"});
  return at;
}

// Every lap's reference mark and delta set again once the lap at `at` is the reference or, for a
// deletion, has been taken out.
void refresh_edited_laps(json::array& laps, std::string_view action, std::size_t at) {
  // The refresh reads the reference before it changes any lap, so the lap itself serves.
  if (action == "reference")
    sessions::runs_refresh_laps(laps, laps[at], at);
  else
    sessions::runs_refresh_laps(laps, nullptr, std::nullopt);
}

// The row members a lap deletion sets besides the laps.
constexpr std::array<std::string_view, 3> kLapDeleteMembers = {"laps_completed", "laps_count",
                                                               "updated_at"};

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
  const std::optional<std::int64_t> lap_number = edit_lap_number(body, path_lap);
  if (!lap_number) return std::unexpected(ApiError{400, "lap_number_required"});
  json::object& loaded_row = state.session_index.at(id).as_object();
  json::value* laps_value = loaded_row.if_contains("laps");
  if (!laps_value || !laps_value->is_array()) return std::unexpected(not_found_for(action));
  json::array& laps = laps_value->as_array();
  const auto at = edited_lap_at(laps, action, *lap_number);
  if (!at) return std::unexpected(at.error());
  if (action == "lap_delete") undo.remove_lap(laps, *at);
  refresh_edited_laps(laps, action, *at);
  if (action == "lap_delete") {
    const auto remaining = static_cast<std::int64_t>(laps.size());
    loaded_row["laps_completed"] = remaining;
    loaded_row["laps_count"] = remaining;
    loaded_row["updated_at"] = service::format_iso_seconds();
  }
  state.pending_sessions.insert(id);
  return {};
}

// The answer of a lap deletion: the whole run as it reads after the edit.
ApiResult lap_delete_answer(ArchiveState& state, const std::string& id) {
  auto run = run_get(state, id);
  if (!run) return std::unexpected(run.error());
  json::object answer;
  answer["ok"] = true;
  answer["run"] = std::move(*run);
  answer["ts"] = service::now_unix_ms();
  return answer;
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

  if (action == "lap_delete") return lap_delete_answer(state, session_id);
  return row_edit_answer(action, body);
}


namespace {

// Edits take turns: an edit's file write and the hold that gives the state the edit come after
// the hold that planned it, and no other edit may plan from the state in between.
std::mutex& edits_in_turn() {
  static std::mutex turn;
  return turn;
}

std::uint64_t revision_of(const ArchiveState& state, const std::string& id) {
  const auto it = state.session_revisions.find(id);
  return it == state.session_revisions.end() ? 0 : it->second;
}

// An edit of a stored session that is not pending, planned in one short hold: the archive file is
// written first (this session alone), and the state takes the edit in a later hold once the file
// holds it. Between the holds every other writer (the worker's save, a save under the mutex)
// writes from a state without the edit, in which this session reads as the file stored it
// before, so it leaves the session alone; and the archive's baseline of fingerprints says so (a
// session whose row differs from its fingerprint is not planned so).
struct PlannedEdit {
  std::filesystem::path folder;
  json::value row_before;               // the row without its laps, for the later holds' test
  archive::ArchiveWriteBaseline stored; // the session's fingerprints in the baseline
  std::shared_ptr<const archive::ArchiveWriteBaseline> baseline;
  std::shared_ptr<std::mutex> file_mutex; // outlives the lock on it, whatever the state does
  std::unique_lock<std::mutex> file_lock;
};

// The plan's common part, in the hold that took the file lock; nothing when the edit goes the
// one-hold way: a pending session, or a row the baseline does not describe.
std::optional<PlannedEdit> plan_of(const ArchiveState& state, const std::string& id) {
  const json::value& row = state.session_index.at(id);
  if (!row.is_object() || state.pending_sessions.contains(id) || !state.write_baseline)
    return std::nullopt;
  const auto print = state.write_baseline->session_fingerprints.find(id);
  if (print == state.write_baseline->session_fingerprints.end()) return std::nullopt;
  PlannedEdit plan;
  plan.folder = state.data_folder;
  plan.row_before = sessions::run_without_laps(row);
  plan.stored.session_fingerprints.emplace(id, print->second);
  plan.baseline = state.write_baseline;
  return plan;
}

// The session's row as a save document lists it (its laps only with `with_laps`); nothing when a
// save would leave it out.
std::optional<json::value> save_row_of(const std::string& id, const json::value& row, bool stored,
                                       bool with_laps) {
  const service::SessionRef ref{id, &row};
  json::array rows = service::archive_save_rows(
      std::span(&ref, 1), [&](std::string_view) { return with_laps; },
      [&](std::string_view) { return stored; });
  if (rows.size() != 1) return std::nullopt;
  return std::move(rows[0]);
}

// The session's row in `state` while it still reads as the plan found it: the same folder, not
// pending, the same row (laps aside). Null otherwise.
json::value* planned_row(ArchiveState& state, const PlannedEdit& plan, const std::string& id) {
  json::value* row = state.session_index.if_contains(id);
  const bool unchanged = state.data_folder == plan.folder && row &&
                         !state.pending_sessions.contains(id) &&
                         same_row_without_laps(*row, plan.row_before);
  return unchanged ? row : nullptr;
}

// The hold that plans an edit, with the archive file lock: `planner` gives the plan, which keeps
// the file lock, or nothing, and the edit is then made in this hold (`in_one_hold`), or the
// edit's refusal. Without a plan the answer is the edit's.
template <class Plan, class Planner>
ApiResult plan_in_hold(service::ArchiveStateLock& lock, std::optional<Plan>& plan,
                       const ArchiveRead& in_one_hold, const Planner& planner) {
  return archive_hold_with_file_lock(
      lock, [&](ArchiveState& state, std::unique_lock<std::mutex>& file_lock) -> ApiResult {
        auto planned = planner(state);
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
}

// A rename, favourite or deletion: what the row gets, and its save row as the state held it.
struct RowEditPlan : PlannedEdit {
  std::string_view action;
  RowMembers members;   // rename, favourite: what the row gets
  json::value save_row; // the session's save row as the state held it
};

// The plan, in the hold that took the file lock; nothing when the edit goes the one-hold way (a
// pending session, a row the baseline does not describe), or the edit's refusal.
std::expected<std::optional<RowEditPlan>, ApiError>
plan_row_edit(ArchiveState& state, const std::string& id, std::string_view action,
              const json::object& body, std::optional<std::int64_t> lap_number) {
  if (auto checked = edit_precheck(state, id, action, lap_number); !checked)
    return std::unexpected(checked.error());
  auto common = plan_of(state, id);
  if (!common) return std::nullopt;
  const json::value& row = state.session_index.at(id);
  RowEditPlan plan{std::move(*common), {}, {}, {}};
  auto members = row_members_of(row.get_object(), action, body);
  if (!members) return std::unexpected(members.error());
  plan.members = std::move(*members);
  auto save_row = save_row_of(id, row, state.stored_sessions.contains(id), false);
  if (!save_row) return std::nullopt;
  plan.action = action;
  plan.save_row = std::move(*save_row);
  return plan;
}

// Whether `row`, a save row without laps, reads as the session's fingerprint in `stored`: a write
// from a state without the edit then leaves the session's row alone.
std::expected<bool, std::string> reads_as_stored(const archive::ArchiveWriteBaseline& stored,
                                                 json::value row) {
  json::object document;
  document["rows"] = json::array{std::move(row)};
  document["staged_full"] = nullptr;
  auto built = archive::archive_build_write_request(json::value(std::move(document)), stored, true);
  if (!built) return std::unexpected(built.error());
  return built->sessions.size() == 1 && !built->sessions[0].row;
}

// The write of one session alone against its stored fingerprints: its save row `after` or, without
// it, its removal, and nothing else. Nothing when one of `before` (its save rows as the state holds
// or will hold it, without laps) no longer reads as its stored fingerprint (the plan is given up).
std::expected<std::optional<archive::ArchiveWriteRequest>, std::string>
one_session_request(const archive::ArchiveWriteBaseline& stored, const std::string& id,
                    std::vector<json::value> before, std::optional<json::value> after) {
  for (json::value& row : before) {
    auto unchanged = reads_as_stored(stored, std::move(row));
    if (!unchanged) return std::unexpected(unchanged.error());
    if (!*unchanged) return std::nullopt;
  }
  archive::ArchiveWriteRequest request;
  if (!after) {
    request.removed_sessions.insert(id);
  } else {
    json::object document;
    document["rows"] = json::array{std::move(*after)};
    document["staged_full"] = nullptr;
    auto built =
        archive::archive_build_write_request(json::value(std::move(document)), stored, true);
    if (!built) return std::unexpected(built.error());
    request = std::move(*built);
  }
  request.keep_unlisted = true;
  return request;
}

// The write of the planned row edit.
std::expected<std::optional<archive::ArchiveWriteRequest>, std::string>
planned_request(const RowEditPlan& plan, const std::string& id) {
  std::optional<json::value> after;
  if (plan.action != "delete") {
    after = plan.save_row;
    set_members(after->as_object(), plan.members);
  }
  return one_session_request(plan.stored, id, {plan.save_row}, std::move(after));
}

// The baseline once the planned write is in the file: `from` with this session's row (and laps,
// when the write listed them) as written, or without the session once removed.
std::shared_ptr<const archive::ArchiveWriteBaseline>
baseline_after(const archive::ArchiveWriteBaseline& from, const std::string& id,
               const archive::ArchiveWriteRequest& request) {
  auto out = std::make_shared<archive::ArchiveWriteBaseline>(from);
  auto& laps = out->lap_fingerprints;
  const auto erase_laps = [&] {
    laps.erase(laps.lower_bound({id, INT64_MIN}), laps.upper_bound({id, INT64_MAX}));
  };
  if (request.removed_sessions.contains(id)) {
    out->session_fingerprints.erase(id);
    erase_laps();
    return out;
  }
  if (auto print = request.baseline.session_fingerprints.find(id);
      print != request.baseline.session_fingerprints.end())
    out->session_fingerprints[id] = print->second;
  const bool laps_written = std::ranges::any_of(request.sessions, [&](const auto& write) {
    return write.session_id == id && write.kept_laps.has_value();
  });
  if (laps_written) {
    erase_laps();
    const auto& written = request.baseline.lap_fingerprints;
    laps.insert(written.lower_bound({id, INT64_MIN}), written.upper_bound({id, INT64_MAX}));
  }
  return out;
}

// The baseline the state takes with the edit: the one made beside the write, unless another write
// was recorded in between.
std::shared_ptr<const archive::ArchiveWriteBaseline>
baseline_taken(const ArchiveState& state, const PlannedEdit& plan, const std::string& id,
               const archive::ArchiveWriteRequest& request,
               std::shared_ptr<const archive::ArchiveWriteBaseline> made) {
  if (state.write_baseline == plan.baseline) return made;
  return baseline_after(
      state.write_baseline ? *state.write_baseline : archive::ArchiveWriteBaseline{}, id, request);
}

// A reference or lap deletion: besides the row, the session's laps as the plan found them.
struct LapEditPlan : PlannedEdit {
  std::uint64_t revision = 0; // the session's
  bool stored_session = false;
  // The session's save row as the state held it, when its laps were not loaded (once they are,
  // it reads as the copy's).
  std::optional<json::value> unloaded_save_row;
};

std::expected<std::optional<LapEditPlan>, ApiError>
plan_lap_edit(ArchiveState& state, const std::string& id, std::string_view action,
              std::optional<std::int64_t> lap_number) {
  if (auto checked = edit_precheck(state, id, action, lap_number); !checked)
    return std::unexpected(checked.error());
  auto common = plan_of(state, id);
  if (!common) return std::nullopt;
  // Full telemetry in a lap that is not pending is written again by the one-hold edit.
  if (const json::array* laps = json::get_array(state.session_index.at(id), "laps"))
    for (const json::value& lap : *laps)
      if (const json::value* full = json::get(lap, "full_telemetry"); full && !full->is_null())
        return std::nullopt;
  LapEditPlan plan{std::move(*common), 0, false, std::nullopt};
  const auto& prints = state.write_baseline->lap_fingerprints;
  plan.stored.lap_fingerprints.insert(prints.lower_bound({id, INT64_MIN}),
                                      prints.upper_bound({id, INT64_MAX}));
  plan.revision = revision_of(state, id);
  plan.stored_session = state.stored_sessions.contains(id);
  const json::value& row = state.session_index.at(id);
  if (!json::get_array(row, "laps")) {
    plan.unloaded_save_row = save_row_of(id, row, plan.stored_session, false);
    if (!plan.unloaded_save_row) return std::nullopt;
  }
  return plan;
}

// The session's row while it reads as the lap plan found it (planned_row, and the same revision),
// with its laps loaded, `count` of them when given. Null otherwise.
json::value* planned_lap_row(ArchiveState& state, const LapEditPlan& plan, const std::string& id,
                             std::optional<std::size_t> count) {
  json::value* row = planned_row(state, plan, id);
  if (!row || revision_of(state, id) != plan.revision) return nullptr;
  const json::array* laps = json::get_array(*row, "laps");
  if (count && (!laps || laps->size() != *count)) return nullptr;
  return row;
}

// A reference or lap deletion of a stored session that is not pending, in short holds: planned
// (file lock taken), the session copied (its loaded laps one per hold, else read from the file
// and given to the state as its loaded laps, so that readers and a fallback see the laps the edit
// starts from), edited and written without the mutex, then taken into the state by editing its
// laps the same way.
ApiResult lap_edit_in_steps(service::ArchiveStateLock& lock, const std::string& id,
                            std::string_view action, const json::object& body,
                            std::optional<std::int64_t> lap_number,
                            const std::function<void()>& after_write,
                            const ArchiveRead& in_one_hold) {
  std::optional<LapEditPlan> plan;
  ApiResult first = plan_in_hold(lock, plan, in_one_hold, [&](ArchiveState& state) {
    return plan_lap_edit(state, id, action, lap_number);
  });
  if (!plan) return first;

  // The file lock alone is held from here to the end of the write: the laps read from the file
  // are the ones it holds until then.
  const auto fail = [&](ApiError error) -> ApiResult {
    plan->file_lock.unlock();
    return std::unexpected(error);
  };
  const auto give_up = [&] {
    plan->file_lock.unlock();
    return archive_locked_write(lock, in_one_hold);
  };
  auto copied = archive_snapshot_in_steps(lock, id, nullptr);
  if (!copied) return fail(copied.error());
  if (!*copied) return give_up();
  ArchiveState& work = **copied;
  json::value* work_row = work.session_index.if_contains(id);
  if (!work_row || revision_of(work, id) != plan->revision ||
      !same_row_without_laps(*work_row, plan->row_before))
    return give_up();

  // Laps the state has not loaded: read here, and given to the state before the write.
  bool installed = false;
  std::optional<json::value> laps_member_before; // what "laps" held before, when it was there
  if (!json::get_array(*work_row, "laps")) {
    if (auto loaded = run_load_laps(work, id); !loaded)
      return fail(internal_text_error(loaded.error()));
    json::array for_state = json::get(*work_row, "laps")->as_array();
    bool unchanged = false;
    {
      auto guard = lock.lock();
      if (guard.poisoned()) return fail(state_unavailable_error());
      json::value* row = planned_lap_row(*guard, *plan, id, std::nullopt);
      unchanged = row != nullptr;
      if (row && !json::get_array(*row, "laps")) {
        if (json::value* member = row->as_object().if_contains("laps"))
          laps_member_before = std::move(*member);
        run_take_loaded_laps(*guard, *row, id, std::move(for_state));
        installed = true;
      }
    }
    if (!unchanged) return give_up();
  }
  const std::size_t count = json::get(*work_row, "laps")->as_array().size();

  std::optional<json::value> before = save_row_of(id, *work_row, plan->stored_session, false);
  {
    EditUndo undo(work, id, action);
    if (auto applied = apply_edit(work, id, action, body, lap_number, undo); !applied)
      return fail(applied.error());
  }
  work_row = work.session_index.if_contains(id);
  std::optional<json::value> after = save_row_of(id, *work_row, plan->stored_session, true);
  if (!before || !after) return give_up();
  // What a save gives the row once written: the outline stored with its laps.
  std::optional<json::value> preview;
  if (const json::value* p = json::get(*after, "track_preview")) preview = *p;

  // Before the laps were given to it the state's row read as it did at the plan, after it reads
  // as the copy's: a save of the state made meanwhile leaves the row alone in either case.
  std::vector<json::value> rows_before{std::move(*before)};
  if (plan->unloaded_save_row) rows_before.push_back(std::move(*plan->unloaded_save_row));
  auto request = one_session_request(plan->stored, id, std::move(rows_before), std::move(after));
  if (request && !*request) return give_up();
  std::expected<std::int64_t, std::string> written = std::unexpected(std::string());
  if (request)
    written = archive::archive_write_session(plan->folder / "player_runs.sqlite3", **request);
  else
    written = std::unexpected(std::move(request.error()));
  plan->file_lock.unlock();
  std::shared_ptr<const archive::ArchiveWriteBaseline> baseline =
      written ? baseline_after(*plan->baseline, id, **request) : nullptr;
  if (after_write) after_write();

  json::value let_go; // the deleted lap, or laps given back, let go after the hold
  bool taken = false;
  {
    auto guard = lock.lock();
    if (guard.poisoned()) return std::unexpected(state_unavailable_error());
    ArchiveState& state = *guard;
    json::value* row = planned_lap_row(state, *plan, id, count);
    if (!written) {
      // The state as it was: without the laps this edit gave it.
      if (row && installed) {
        json::object& r = row->as_object();
        let_go = std::move(r["laps"]);
        if (laps_member_before)
          r["laps"] = std::move(*laps_member_before);
        else
          json::erase_keep_order(r, "laps");
      }
      return std::unexpected(internal_text_error(written.error()));
    }
    json::value* laps_value = row ? row->as_object().if_contains("laps") : nullptr;
    json::array* laps = laps_value ? laps_value->if_array() : nullptr;
    std::optional<std::size_t> at;
    if (laps)
      if (auto found = edited_lap_at(*laps, action, *edit_lap_number(body, lap_number)))
        at = *found;
    if (at) {
      // The state's laps read as the copy's did before the edit: the same edit gives the same
      // laps, and the row takes the members the edit set on the copy.
      json::object& r = row->as_object();
      if (action == "lap_delete") {
        let_go = std::move((*laps)[*at]);
        laps->erase(laps->begin() + static_cast<std::ptrdiff_t>(*at));
      }
      refresh_edited_laps(*laps, action, *at);
      if (action == "lap_delete")
        for (std::string_view key : kLapDeleteMembers)
          r[key] = work_row->at(key);
      if (preview) r["track_preview"] = *preview;
      state.write_baseline = baseline_taken(state, *plan, id, **request, std::move(baseline));
      state.stored_sessions.insert(id);
      // The revisions move as the edit written in one hold moves them.
      ++state.archive_revision;
      if (action == "lap_delete") ++state.archive_revision;
      if (auto generation = platform::random_uuid_v4())
        state.generation_id = std::move(*generation);
      next_count_for_key(state, id);
      next_count_for_key(state, id);
      taken = true;
    }
  }
  // Something else changed the session meanwhile: the edit is made again on the state as it is
  // now (with the laps it started from), and written with the whole document.
  if (!taken) return archive_locked_write(lock, in_one_hold);
  if (action != "lap_delete") return row_edit_answer(action, body);
  // The run as the state now reads it, built from the edited copy without the mutex.
  if (preview) work_row->as_object()["track_preview"] = std::move(*preview);
  return lap_delete_answer(work, id);
}

} // namespace

ApiResult session_edit_in_steps(service::ArchiveStateLock& lock, const std::string& session_id,
                                std::string_view action, const json::object& body,
                                std::optional<std::int64_t> lap_number,
                                const std::function<void()>& after_write) {
  std::lock_guard turn(edits_in_turn());
  const ArchiveRead in_one_hold = [&](ArchiveState& state) {
    return session_edit(state, session_id, action, body, lap_number);
  };
  if (action == "reference" || action == "lap_delete")
    return lap_edit_in_steps(lock, session_id, action, body, lap_number, after_write, in_one_hold);
  std::optional<RowEditPlan> plan;
  ApiResult first = plan_in_hold(lock, plan, in_one_hold, [&](ArchiveState& state) {
    return plan_row_edit(state, session_id, action, body, lap_number);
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
    if (json::value* row = planned_row(state, *plan, session_id)) {
      state.write_baseline =
          baseline_taken(state, *plan, session_id, **request, std::move(baseline));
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
