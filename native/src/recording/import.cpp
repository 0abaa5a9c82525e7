// Run import: the size limits, the wrapper forms and the run members; the lap and pit-stop rules
// are in import_rules.cpp.
#include "recording/import.hpp"

#include "core/base64.hpp"
#include "core/strip_text.hpp"
#include "core/text_length.hpp"
#include "sessions/values.hpp"

#include <array>
#include <utility>

namespace quill::recording {

namespace {

// Levels count from 0, so a number in a trace point sits at level 5: document, laps array, lap,
// trace points array, point, number.
constexpr std::size_t kMaxLevel = 12;
constexpr std::size_t kMaxStringChars = 4'096;
constexpr std::size_t kMaxArrayElements = 216'000;
constexpr std::size_t kMaxObjectMembers = 256;
constexpr std::size_t kMaxCatalogAuthorChars = 150;
constexpr std::size_t kMaxLaps = 1'000;
constexpr std::size_t kMaxPitStops = 1'000;
constexpr std::int64_t kMaxCarId = 2'147'483'647;

// The bare std::unexpected converts to both result types used here, the one carrying a document
// and the one carrying nothing.
std::unexpected<std::string> invalid() { return std::unexpected(std::string("invalid_import")); }

// The recursion stops at the deepest allowed level, so a value nested as deep as any parser
// allows costs no more stack than a valid one.
bool within_limits(const json::value& v, std::size_t level) {
  // Tested before the kind is looked at, so even a plain number or null at level 13 is refused.
  if (level > kMaxLevel) return false;
  switch (v.kind()) {
  case json::kind::string:
    return core::text_within(v.get_string(), kMaxStringChars);
  case json::kind::array: {
    const json::array& a = v.get_array();
    // The size is compared before the elements are walked, so an oversized array costs no
    // recursion.
    if (a.size() > kMaxArrayElements) return false;
    for (const json::value& e : a)
      if (!within_limits(e, level + 1)) return false;
    return true;
  }
  case json::kind::object: {
    const json::object& o = v.get_object();
    if (o.size() > kMaxObjectMembers) return false;
    for (const auto& m : o)
      if (!within_limits(m.value(), level + 1)) return false;
    return true;
  }
  default:
    // Numbers, booleans and null have no size of their own; only their level counts.
    return true;
  }
}

// A present, non-null member; nullptr otherwise.
const json::value* given(const json::object& o, std::string_view key) {
  // Treating null like an absent member lets optional members be null. The null itself stays in
  // the document.
  const json::value* v = o.if_contains(key);
  return (v && !v->is_null()) ? v : nullptr;
}
// The returned pointer leads into the object, so a call with a temporary, which would leave it
// dangling, doesn't compile.
const json::value* given(const json::object&&, std::string_view key) = delete;

// The stored form of a car category: trimmed of white space, ASCII letters in capitals, "GR" and
// one ASCII digit or capital letter; nothing when the text has another form. Only ASCII letters
// change case here, so no other character can turn into one of the three.
std::optional<std::string> stored_car_category(std::string_view text) {
  std::string_view trimmed = core::trim_unicode_white_space(text);
  // The length is in bytes. " gr3 " trims to "gr3" and is stored as "GR3", while "gr10" and "Gr.3"
  // fail here. A single three-byte character gets past this test but fails the comparison with "G"
  // below.
  if (trimmed.size() != 3) return std::nullopt;
  std::string out(trimmed);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const char last = out[2];
  const bool last_ok = (last >= '0' && last <= '9') || (last >= 'A' && last <= 'Z');
  if (out[0] != 'G' || out[1] != 'R' || !last_ok) return std::nullopt;
  return out;
}

// Unwraps a single lap into a run of that lap: the lap's "source_session" gives the session.
std::expected<json::value, std::string> single_lap_run(json::value lap) {
  // The caller must have made sure that `lap` is an object. This pointer leads into it, so the
  // session is copied into `run` before the lap is moved away; the lap keeps its own
  // "source_session". A source that is no filled object is refused if json_truthy accepts it, and
  // otherwise the run starts out empty.
  const json::value* source = lap.as_object().if_contains("source_session");
  json::object run;
  if (source && source->is_object() && !source->get_object().empty())
    run = source->get_object();
  else if (sessions::json_truthy(source))
    return invalid();
  json::array laps;
  laps.emplace_back(std::move(lap));
  // Replaces any "laps" the source session brought along, so the result holds exactly this one
  // lap.
  run["laps"] = std::move(laps);
  return json::value(std::move(run));
}

// Checks the members outside the laps and pit stops, and rewrites only "car_category". The loop
// over kTexts has to come first: the later checks call get_string() on some of those members
// without testing their type again.
std::expected<void, std::string> check_run_members(json::object& run) {
  static constexpr std::array<std::string_view, 11> kTexts = {
      "session_id",       "source_session_id", "display_name",  "track_name",
      "car_name",         "started_at",        "updated_at",    "ended_at",
      "recording_source", "driver_name",       "catalog_author"};
  for (std::string_view key : kTexts)
    if (const json::value* v = given(run, key);
        v && (!v->is_string() || !core::text_within(v->get_string(), kImportMaxTextChars)))
      return invalid();

  // Narrower than the general text rule: 150 characters instead of 512, and no control characters.
  if (const json::value* author = given(run, "catalog_author")) {
    const std::string_view text = author->get_string();
    if (!core::text_within(text, kMaxCatalogAuthorChars) || core::has_control_character(text))
      return invalid();
  }
  if (const json::value* source = given(run, "recording_source");
      source && source->get_string() != "live" && source->get_string() != "replay")
    return invalid();
  for (std::string_view key : {"started_at", "updated_at", "ended_at"}) {
    const json::value* stamp = given(run, key);
    // An empty time text is accepted as if no time were given; any other text has to parse.
    if (stamp && !stamp->get_string().empty() && !sessions::parse_sample_timestamp(stamp))
      return invalid();
  }
  if (const json::value* car = given(run, "car_id")) {
    const auto id = json::as_int(*car);
    if (!id || *id < 0 || *id > kMaxCarId) return invalid();
  }
  if (const json::value* category = given(run, "car_category")) {
    if (!category->is_string()) return invalid();
    auto stored = stored_car_category(category->get_string());
    if (!stored) return invalid();
    // `stored` owns its text, so overwriting the member it was read from is harmless to it.
    run["car_category"] = std::move(*stored);
  }
  return {};
}

} // namespace

bool import_within_limits(const json::value& document) { return within_limits(document, 0); }

bool stored_name_acceptable(std::string_view name) {
  return core::text_within(name, kImportMaxTextChars) && !core::has_control_character(name);
}

// The limits are applied to the document as received, before any unwrapping, so a {"run": ...}
// wrapper uses up one level: the inner object starts at level 1 and has 12 levels left instead of
// 13.
json::Result import_normalize_run(json::value document) {
  if (!import_within_limits(document)) return invalid();
  if (json::value* inner = json::get(document, "run"); inner && inner->is_object()) {
    // `inner` lies inside `document`, so the run is first moved out to a local; assigning it
    // directly would overwrite the value that contains the source.
    json::value run = std::move(*inner);
    document = std::move(run);
  }
  if (!document.is_object()) return invalid();
  // This runs after the "run" wrapper is removed, so a single lap inside such a wrapper is
  // unwrapped twice. When both members are present, "laps" wins and the document is taken as a
  // whole run.
  if (document.as_object().contains("lap_number") && !document.as_object().contains("laps")) {
    auto run = single_lap_run(std::move(document));
    if (!run) return std::unexpected(std::move(run.error()));
    document = std::move(*run);
  }
  // Taken only after the last assignment to `document`, which would have invalidated a reference
  // into the old value.
  json::object& run = document.as_object();
  const json::array* laps = json::get_array(document, "laps");
  if (!laps || laps->empty() || laps->size() > kMaxLaps) return invalid();
  if (auto checked = check_run_members(run); !checked) return std::unexpected(checked.error());

  // Pit stops may be absent, null or an empty array, whereas at least one lap is required. The set
  // lives for one document, so repeats are found only within a run.
  if (json::value* stops = run.if_contains("pit_stops"); stops && !stops->is_null()) {
    if (!stops->is_array() || stops->get_array().size() > kMaxPitStops) return invalid();
    std::unordered_set<std::string> seen;
    for (const json::value& stop : stops->get_array())
      if (auto checked = import_check_pit_stop(stop, seen); !checked)
        return std::unexpected(checked.error());
  }
  // The laps are visited by mutable reference because import_check_lap may write a sample count
  // into them. A lap that fails ends the call with the error alone, so changes to earlier laps are
  // not returned.
  std::unordered_set<std::int64_t> seen_laps;
  for (json::value& lap : run["laps"].as_array())
    if (auto checked = import_check_lap(lap, seen_laps); !checked)
      return std::unexpected(checked.error());
  return document;
}

// For example, "C:\laps\run.QuillStep/" is reduced to "run.QuillStep" and accepted. ".quillstep"
// fails because its dot comes first, and "run.quillstep.gz" because only the text after the last
// dot counts. A name made of separators alone ends up empty and is refused.
bool import_has_record_extension(std::string_view filename) {
  // The last component that is not empty, as a path reader sees a trailing separator.
  while (!filename.empty() && (filename.back() == '/' || filename.back() == '\\'))
    filename.remove_suffix(1);
  if (const auto sep = filename.find_last_of("/\\"); sep != std::string_view::npos)
    filename.remove_prefix(sep + 1);
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = filename.substr(dot + 1);
  constexpr std::string_view kExtension = "quillstep";
  // Equal lengths are what keep the index into kExtension in range below.
  if (extension.size() != kExtension.size()) return false;
  for (std::size_t i = 0; i < extension.size(); ++i) {
    char c = extension[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kExtension[i]) return false;
  }
  return true;
}

// The order of the checks decides which error a request with several faults gets: missing content,
// then undecodable content, then the extension.
json::Result import_parse_run(const json::value& request, const RecordBytesReader& read_bytes) {
  const auto content = json::get_string(request, "content");
  if (!content) return std::unexpected(std::string("Missing import bytes"));
  auto bytes = core::base64_decode(*content, core::Base64Kind::Standard);
  if (!bytes) return invalid();

  // A non-negative integer is capped at the ceiling, so 600,000,000 becomes 536,870,912, and 0
  // stays 0. A negative or non-integer "max_bytes" is ignored and the default holds. Both integer
  // kinds are handled because a JSON integer may be held as either.
  std::uint64_t limit = kImportDefaultMaxBytes;
  if (const json::value* max = json::get(request, "max_bytes")) {
    if (max->is_uint64()) limit = std::min(max->get_uint64(), kImportMaxBytesCeiling);
    if (max->is_int64() && max->get_int64() >= 0)
      limit = std::min(static_cast<std::uint64_t>(max->get_int64()), kImportMaxBytesCeiling);
  }
  const auto filename = json::get_string(request, "filename");
  // A missing file name counts as an empty one and so has no accepted extension.
  if (!import_has_record_extension(filename.value_or(std::string_view())))
    return std::unexpected(std::string("unsupported_import_format"));
  // import_normalize_run isn't called here; the reader has to hand back a run that is already
  // normalised.
  return read_bytes(*bytes, limit);
}

} // namespace quill::recording
