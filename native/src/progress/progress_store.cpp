// The "progress_store" operation: preparation (document checks, the ledger identity, its record,
// guest adoption, the claim of the rows' sessions), then one action on the selected record.
#include "progress/progress_store.hpp"

#include "core/compat.hpp"
#include "progress/pending.hpp"
#include "progress/read.hpp"
#include "progress/profile.hpp"
#include "progression/driving_distance.hpp"
#include "progression/view.hpp"
#include "sessions/values.hpp"

namespace quill::progress {
namespace {

using json::value;

std::unexpected<std::string> fail(const char* code) { return std::unexpected(std::string(code)); }

// Names the ledger a request works on: `key` is both the member name in `profiles` and the owner
// text stored for a session in `owners`.
struct Identity {
  std::string key;
  // Set only for account ledgers; it is what lets the guest record be adopted.
  bool account = false;
};

// An explicit `identity` wins and is used exactly as given. Otherwise the user name is
// case-folded, so spellings that differ only in case share a ledger, and a missing or empty name
// means the guest.
std::expected<Identity, std::string> ledger_identity(const value& request) {
  if (auto identity = json::get_string(request, "identity"))
    return Identity{std::string(*identity), identity->starts_with("account:")};
  const value& username = json::member_or_null(request, "username");
  if (!sessions::json_truthy(username)) return Identity{"guest", false};
  if (!username.is_string()) return fail("invalid_username");
  return Identity{"account:" + core::casefold_text(username.get_string()), true};
}

// The view with the summary's members set on it: `achievements` takes its place, the others are
// appended.
json::object snapshot_view(const value& record, json::object view) {
  // Building the summary also writes the session recap into `view`, so it has to run before the
  // view is returned.
  json::object summary = progress_summary_build(record, view);
  for (auto& m : summary)
    view[m.key()] = std::move(m.value());
  return view;
}

bool is_object_member(const value& v, std::string_view key) {
  const value* m = json::get(v, key);
  return m && m->is_object();
}

} // namespace

// The order of the preparation matters. The guest record is adopted before the rows are claimed,
// because adoption hands the guest's sessions to the account in `owners`; claimed first, those
// rows would count as another ledger's and be left out.
json::Result progress_store_dispatch(const value& request) {
  auto action_text = json::get_string(request, "action");
  if (!action_text) return fail("Missing progress action");
  const std::string action(*action_text);
  value root = json::copy_member(request, "root");
  const json::array* rows_array = json::get_array(request, "rows");
  std::span<const value> rows =
      rows_array ? std::span<const value>(rows_array->data(), rows_array->size())
                 : std::span<const value>();

  if (action == "start_goal") {
    auto kind = json::get_string(request, "kind");
    if (!kind || !rules_section("training").contains(*kind)) return fail("invalid_goal");
    // A goal without an id could never be filed once reached, and would then fail every later
    // credit pass of the profile.
    auto id = json::get_string(request, "id");
    if (!id || id->empty()) return fail("invalid_goal");
  }
  if (!validate_progress_store(root)) return fail("invalid_progress_store");

  auto identity = ledger_identity(request);
  if (!identity) return std::unexpected(identity.error());
  json::object& profiles = root.get_object()["profiles"].get_object();
  if (!profiles.contains(identity->key)) profiles[identity->key] = empty_progress_record();
  if (identity->account && profiles.contains("guest")) {
    value guest = std::move(profiles["guest"]);
    // Inserting or erasing members can move the others in a Boost.JSON object, so the guest is
    // moved out and erased before the reference to the account's record is taken.
    json::erase_keep_order(profiles, "guest");
    value& record = profiles[identity->key];
    if (!record.is_object()) return fail("invalid_progress_store");
    json::object& owners = root.get_object()["owners"].get_object();
    if (auto r = progress_adopt_guest(record.get_object(), guest, identity->key, owners); !r)
      return std::unexpected(r.error());
  }

  json::object& owners = root.get_object()["owners"].get_object();
  std::vector<value> owned;
  // Remembers that some rows belong to another ledger, in which case the view given in the request
  // is not used.
  bool left_out = false;
  for (const value& row : rows) {
    auto session_id = json::get_string(row, "session_id");
    if (!session_id) return fail("invalid_session_id");
    // The first ledger to bring a session keeps it. For the guest, an unowned "s1" is claimed
    // here, while "s2" already owned by "account:ben" stays with that account and is not credited.
    if (!owners.contains(*session_id)) owners[*session_id] = identity->key;
    const value& owner = owners.at(*session_id);
    if (owner.is_string() && owner.get_string() == identity->key)
      owned.push_back(row);
    else
      left_out = true;
  }

  // References into the document are taken after every insertion into `profiles` is done.
  value& record = root.get_object()["profiles"].get_object()[identity->key];
  if (!record.is_object()) return fail("invalid_progress_store");
  progression::drop_lap_credited_distances(record);
  // `distance_credits` is not demanded here, because the credit pass creates it when it is
  // missing.
  for (std::string_view member : {"achievements", "goals", "acknowledged"})
    if (!is_object_member(record, member)) return fail("invalid_progress_store");

  // Stays null for "merge", whose whole effect is in `root`.
  value result;
  // These two actions skip the credit pass, but the guest adoption and the claims made above are
  // still part of the answered root.
  if (action == "merge" || action == "pending") {
    auto username = json::get_string(request, "username");
    if (!username) return fail("invalid_username");
    if (action == "merge") {
      if (auto r = progress_merge_remote(record, json::member_or_null(request, "remote"), *username);
          !r)
        return std::unexpected(r.error());
    } else {
      result = progress_pending_batch(record, *username);
    }
  } else {
    std::span<const value> owned_rows(owned.data(), owned.size());
    // The given view is used only when every row is owned by this ledger, since it may otherwise
    // count foreign sessions. "set_presentation" rebuilds it from the rows in any case.
    const value& given = json::member_or_null(request, "progress");
    json::object view = action != "set_presentation" && !left_out && given.is_object()
                            ? given.get_object()
                            : progression::build_progression_view(owned_rows);
    // Crediting comes before the action, so an achievement earned by these very rows already
    // counts for a presentation, and a running goal is measured before "start_goal" can replace
    // it.
    if (auto r = progress_credit_sessions(record.get_object(), owned_rows, view,
                                          json::member_or_null(request, "now"));
        !r)
      return std::unexpected(r.error());
    if (action == "start_goal") {
      if (auto r = progress_start_goal(record.get_object(), owned_rows, view, request); !r)
        return std::unexpected(r.error());
    } else if (action == "set_presentation") {
      EarnedSet earned = unlocked_set(record);
      // The summary build writes a recap into the view it gets; the copy takes that, and `view`
      // stays as it was for the answer below.
      json::object scratch = view;
      json::object summary = progress_summary_build(record, scratch);
      std::uint64_t level = as_count(json::get(summary["profile"], "level")).value_or(1);
      auto checked =
          presentation_validate(json::member_or_null(request, "value"), earned, level);
      if (!checked) return std::unexpected(checked.error());
      (*checked)["updated_at"] = json::copy_member(request, "now");
      record.get_object()["presentation"] = std::move(*checked);
    } else if (action != "snapshot") {
      // The copy has been credited by now, but the error drops it together with `root`.
      return fail("Unknown progress action");
    }
    // Built after the action, so the summary reads the record as the action left it.
    result = snapshot_view(record, std::move(view));
  }
  // `record` refers into `root`, so the move has to come last.
  return value(json::object{{"root", std::move(root)}, {"result", std::move(result)}});
}

} // namespace quill::progress
