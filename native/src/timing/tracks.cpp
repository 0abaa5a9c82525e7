// Built-in track tables, name keys, game-track lookup, sector thresholds and the track
// operations.
#include "timing/tracks.hpp"

#include "core/compat.hpp"
#include "core/embedded.hpp"
#include "core/strip_text.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace quill::timing {

namespace {

// A built-in table that does not parse is a defect of the build, not of the input: stop.
json::value load_table(std::string_view file, const char* label) {
  auto text = core::embedded_file(file);
  if (!text) {
    std::fprintf(stderr, "%s: not embedded\n", label);
    std::abort();
  }
  auto parsed = json::parse(*text);
  if (!parsed) {
    std::fprintf(stderr, "%s: %s\n", label, parsed.error().c_str());
    std::abort();
  }
  return std::move(*parsed);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

json::value estimated_thirds() {
  return json::array{json::array{1.0 / 3.0, 2.0 / 3.0}, "estimated_thirds"};
}

}  // namespace

const json::value& tracks_load_signatures() {
  static const json::value table = load_table("track_signatures.json", "bundled signatures");
  return table;
}

const json::value& tracks_load_game_track_ids() {
  static const json::value table = load_table("game_track_ids.json", "bundled track IDs");
  return table;
}

const json::value& tracks_load_sectors() {
  static const json::value table = load_table("track_layouts.json", "bundled sectors");
  return table;
}

const json::array& track_signature_rows() {
  static const json::array empty;
  const json::array* rows = json::get_array(tracks_load_signatures(), "signatures");
  return rows ? *rows : empty;
}

json::value track_lookup_game_track(const json::value* id, const json::value* user_mapping) {
  const std::string key = json::write_compact(id ? *id : json::value(nullptr));
  if (user_mapping && user_mapping->is_object()) {
    const json::object& mapping = user_mapping->get_object();
    if (auto it = mapping.find(key); it != mapping.end()) return it->value();
  }
  if (const json::value* name = json::get(tracks_load_game_track_ids(), key)) return *name;
  return nullptr;
}

namespace {

// The key of each ASCII character on its own. Folding and the letter-and-digit filter both work
// one character at a time, so the key of a pure-ASCII name is the concatenation of these; the
// table is built once from the same two functions that key every other text.
const std::array<std::string, 128>& ascii_key_table() {
  static const std::array<std::string, 128> table = [] {
    std::array<std::string, 128> t;
    for (std::size_t c = 0; c < t.size(); ++c) {
      const char ch = static_cast<char>(c);
      t[c] = core::keep_alphanumeric(core::casefold_text(std::string_view(&ch, 1)));
    }
    return t;
  }();
  return table;
}

}  // namespace

// Lower-casing goes through the full Unicode case folding of the compatibility forms; for the
// letters of track names the two agree.
std::string track_name_key(std::string_view name) {
  const auto& ascii = ascii_key_table();
  std::string key;
  key.reserve(name.size());
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= ascii.size()) return core::keep_alphanumeric(core::casefold_text(name));
    key += ascii[c];
  }
  return key;
}

std::string track_normalize_name(std::string_view name) {
  std::string text = core::casefold_text(name);
  replace_all(text, "center", "centre");
  replace_all(text, "race track", "racing circuit");
  return core::keep_alphanumeric(core::casefold_text(text));
}

namespace {

const json::value& estimated_thirds_value() {
  static const json::value thirds = estimated_thirds();
  return thirds;
}

// What a layout entry says of its thresholds: the ordered pair from the metadata, or the thirds
// when the entry holds no usable pair.
json::value entry_thresholds(const json::value& entry) {
  const json::array* pair = json::get_array(entry, "sector_thresholds");
  if (!pair || pair->size() != 2) return estimated_thirds();
  auto a = json::as_number((*pair)[0]);
  auto b = json::as_number((*pair)[1]);
  if (!a || !b || *a == *b) return estimated_thirds();
  for (double v : {*a, *b})
    if (!(v > 0.0 && v < 1.0)) return estimated_thirds();
  return json::array{json::array{std::fmin(*a, *b), std::fmax(*a, *b)}, "track_metadata"};
}

// The built-in layout table's answer per name key, worked out once: the lap view asks for the
// thresholds of the identified track with every sample.
struct ThresholdIndex {
  std::vector<std::pair<std::string, json::value>> by_key;  // latest entry of each key first
};

const ThresholdIndex& threshold_index() {
  static const ThresholdIndex index = [] {
    ThresholdIndex out;
    const json::array* tracks = json::get_array(tracks_load_sectors(), "tracks");
    if (!tracks) return out;
    for (auto it = tracks->rbegin(); it != tracks->rend(); ++it) {
      auto entry_name = json::get_string(*it, "official_name");
      if (!entry_name) continue;
      std::string key = track_name_key(*entry_name);
      bool seen = false;
      for (const auto& known : out.by_key) seen = seen || known.first == key;
      if (!seen) out.by_key.emplace_back(std::move(key), entry_thresholds(*it));
    }
    return out;
  }();
  return index;
}

}  // namespace

const json::value& track_sector_thresholds(std::string_view name) {
  const std::string key = track_name_key(name);
  for (const auto& [entry_key, thresholds] : threshold_index().by_key)
    if (entry_key == key) return thresholds;
  return estimated_thirds_value();
}

void tracks_preload() {
  (void)tracks_load_signatures();
  (void)tracks_load_game_track_ids();
  (void)ascii_key_table();
  (void)threshold_index();
  (void)estimated_thirds_value();
}

json::value track_sector_thresholds_in(const json::value& layout_table, std::string_view name) {
  const std::string key = track_name_key(name);
  const json::array* tracks = json::get_array(layout_table, "tracks");
  if (!tracks) return estimated_thirds();
  for (auto it = tracks->rbegin(); it != tracks->rend(); ++it) {
    auto entry_name = json::get_string(*it, "official_name");
    if (!entry_name || track_name_key(*entry_name) != key) continue;
    // The latest entry of a name decides, usable or not.
    return entry_thresholds(*it);
  }
  return estimated_thirds();
}

json::value track_hint_from_fields(const json::value* extras) {
  if (!extras || !extras->is_object()) return nullptr;
  for (std::string_view member :
       {"track_name", "track", "course_name", "course", "circuit_name", "circuit", "venue"}) {
    auto text = json::get_string(*extras, member);
    if (!text) continue;
    std::string_view trimmed = core::trim_unicode_white_space(*text);
    if (!trimmed.empty()) return json::string(trimmed);
  }
  return nullptr;
}

namespace {

const json::value* member(const json::value& request, std::string_view name) {
  return json::get(request, name);
}
const json::value* member(const json::value&&, std::string_view name) = delete;

std::string_view text_or_empty(const json::value& request, std::string_view name) {
  return json::get_string(request, name).value_or("");
}
std::string_view text_or_empty(const json::value&&, std::string_view name) = delete;

using TrackOp = json::value (*)(const json::value&);

struct TrackRow {
  std::string_view name;
  TrackOp op;
};

const TrackRow kTrackOps[] = {
    {"track_hint", [](const json::value& r) { return track_hint_from_fields(member(r, "extras")); }},
    {"track_name",
     [](const json::value& r) {
       return track_lookup_game_track(member(r, "id"), member(r, "user_mapping"));
     }},
    {"track_whole",
     [](const json::value& r) {
       return json::value(
           track_path_closes(member(r, "path"), track_number(member(r, "length_m"))));
     }},
    {"track_match", [](const json::value& r) { return track_match(r); }},
    {"track_project",
     [](const json::value& r) {
       static const json::value null_ref;
       const json::value* ref = member(r, "reference");
       auto ratio = track_path_project(ref ? *ref : null_ref, track_number(member(r, "x")),
                                       track_number(member(r, "z")));
       return ratio ? json::num(*ratio) : json::value(nullptr);
     }},
    {"track_matches",
     [](const json::value& r) {
       return json::value(track_signatures_compatible(member(r, "signature"), member(r, "row")));
     }},
    {"track_sectors",
     [](const json::value& r) { return track_sector_thresholds(text_or_empty(r, "name")); }},
    {"track_reference",
     [](const json::value& r) {
       if (const json::value* row = member(r, "row")) return track_reference_from_path(*row);
       return track_reference_by_name(text_or_empty(r, "name"));
     }},
    {"track_direction",
     [](const json::value& r) {
       return json::num(track_direction_score(member(r, "path"), member(r, "reference_path")));
     }},
};

}  // namespace

json::Result track_dispatch(const json::value& request) {
  auto name = json::get_string(request, "op");
  if (name)
    for (const TrackRow& row : kTrackOps)
      if (row.name == *name) return row.op(request);
  return std::unexpected(std::string("Unknown track operation"));
}

}  // namespace quill::timing
