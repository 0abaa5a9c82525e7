#include "api/run_get.hpp"

#include "api/archive_copy.hpp"
#include "api/errors.hpp"
#include "api/run_list.hpp"
#include "archive/archive.hpp"
#include "core/utf8.hpp"
#include "service/helpers.hpp"
#include "sessions/runs.hpp"
#include "sessions/values.hpp"

#include "core/parallel.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quill::api {

namespace {

// The lap members that sanitising carries into the run as they are stored: by far the largest
// part of a lap (the trace above all). The run is built on a working copy with a small stand-in
// in their place, so the build copies none of them, and they are written from what was held
// aside. A stand-in is [lap index, member index]: sanitising keeps a trace only when it is a list
// (so only lists are held) and the other two whatever they are, and turns every member it does
// not find into an empty list or object, so a two-number list there is always a stand-in.
constexpr std::array<std::string_view, 3> kCarried = {"trace_points", "channels", "metric_sources"};
// Laps copied from the state in one hold of the archive mutex: a hold lasts about as long as
// copying one lap's members (a couple of milliseconds for a long lap).
constexpr std::size_t kLapsPerHold = 1;
constexpr int kCopyAttempts = 3;

// A long text made of pieces in order: texts written in place, and texts kept elsewhere, which
// are shared as they are. Consecutive written texts make one piece.
class Pieces {
public:
  // The text being written; what is appended here comes after every piece before it.
  std::string& text() { return written_; }
  // `other` as the next piece.
  void refer(AnswerText other) {
    close();
    parts_.push_back(std::move(other));
  }
  service::SharedPieces take() {
    close();
    return std::move(parts_);
  }

private:
  void close() {
    if (written_.empty()) return;
    parts_.push_back(std::make_shared<const std::string>(std::move(written_)));
    written_.clear();
  }
  std::string written_;
  service::SharedPieces parts_;
};

class CarriedMembers {
public:
  // `earlier`: the session's text kept from an earlier read (or null), whose lap members' texts
  // serve again where a member's value has the fingerprint it was written from.
  explicit CarriedMembers(KeptRunPtr earlier) : earlier_(std::move(earlier)) {
    if (!earlier_) return;
    for (const MemberText& m : earlier_->members)
      if (m.member < kCarried.size() && m.text) kept_[m.member].emplace(m.print, m.text);
  }
  CarriedMembers(const CarriedMembers&) = delete;
  CarriedMembers& operator=(const CarriedMembers&) = delete;
  ~CarriedMembers() { restore(); }

  // Laps loaded into the copy, which a merge may take into the state: their members are held
  // aside as they are and given back by restore().
  void hold(json::array& laps) {
    laps_ = &laps;
    set_aside(laps, 0, laps.size());
  }
  // The state's laps [first, last) into `out`, which has `first` laps: copies without their full
  // telemetry and with stand-ins in place of the carried members. A carried member whose value
  // has the fingerprint of a text kept from an earlier read takes that text and is not copied;
  // any other is copied aside whole (copying a value takes about a third of the time of writing
  // its text, and a hold of the archive mutex then never waits for another thread to start or
  // end). The caller holds the mutex; write_copied() writes the texts after it is let go. No merge
  // takes these laps, so only the texts are kept.
  // With `from_file` (the session's laps are stored), a large member without such a text is not
  // copied either: only its fingerprint is taken, and read_stored() takes its text from the
  // archive.
  void copy_aside(const json::array& laps, json::array& out, std::size_t first, std::size_t last,
                  bool from_file) {
    if (held_.size() < last) held_.resize(last);
    if (numbers_.size() < last) numbers_.resize(last);
    for (std::size_t i = first; i < last; ++i) {
      const json::object* lap = laps[i].if_object();
      if (!lap) {
        out.push_back(laps[i]);
        continue;
      }
      numbers_[i] = json::get_int(laps[i], "lap_number");
      json::object copy;
      copy.reserve(lap->size());
      for (const auto& m : *lap) {
        if (m.key() == "full_telemetry") continue;
        const std::size_t k = carried_index(m.key(), m.value());
        if (k < kCarried.size()) {
          Held& held = held_[i][k];
          held.set = true;
          // Without earlier texts or the archive's nothing can match: the fingerprint is taken
          // off the mutex, from the copy.
          if (!kept_[k].empty() || from_file) {
            held.print = json::fingerprint(m.value());
            if (auto it = kept_[k].find(*held.print); it != kept_[k].end()) held.text = it->second;
          }
          if (!held.text) {
            if (from_file && worth_reading(m.value()))
              held.stored = true;
            else
              held.value.emplace(m.value());
          }
          copy.emplace(m.key(), stand_in(i, k));
        } else {
          copy.emplace(m.key(), m.value());
        }
      }
      out.emplace_back(std::move(copy));
    }
  }
  // The texts of the members copy_aside left to the archive, read from the session's stored laps
  // (by lap number) without the mutex. A stored text serves only where the value it reads as has
  // the fingerprint of the state's member, so the answer is the one the state's laps give. False
  // when any such text is missing or differs: the caller copies the members from the state.
  bool read_stored(const std::filesystem::path& folder, const std::string& id) {
    std::vector<std::size_t> laps;
    std::set<std::int64_t> numbers; // a record serves one lap alone
    for (std::size_t i = 0; i < held_.size(); ++i)
      if (std::any_of(held_[i].begin(), held_[i].end(), [](const Held& h) { return h.stored; })) {
        if (!numbers_[i] || !numbers.insert(*numbers_[i]).second) return false;
        laps.push_back(i);
      }
    if (laps.empty()) return true;
    const std::filesystem::path path = folder / "player_runs.sqlite3";
    if (!core::utf8_valid(path.native())) return false;
    auto records = archive::archive_load_lap_texts(path, id, kCarried);
    if (!records) return false;
    std::unordered_map<std::int64_t, std::size_t> by_number;
    for (std::size_t r = 0; r < records->size(); ++r)
      if (auto n = json::get_int((*records)[r].lap, "lap_number"))
        if (!by_number.emplace(*n, r).second) return false;
    std::atomic<bool> served{true};
    core::parallel_for(laps.size(), core::parallel_threads(), [&](std::size_t n, std::size_t) {
      const std::size_t i = laps[n];
      const auto record = by_number.find(*numbers_[i]);
      if (record == by_number.end()) {
        served = false;
        return;
      }
      std::vector<std::optional<std::string>>& texts = (*records)[record->second].texts;
      for (std::size_t k = 0; k < kCarried.size(); ++k) {
        Held& held = held_[i][k];
        if (!held.stored) continue;
        std::optional<std::string>* text = k < texts.size() ? &texts[k] : nullptr;
        // The texts are read without duplicate keys in them, as the fingerprint of a text asks.
        if (!text || !*text || json::fingerprint_text(**text) != held.print) {
          served = false;
          return;
        }
        // A text grew as it was read; it is kept at its size.
        held.text = std::make_shared<const std::string>(std::string_view(**text));
        held.stored = false;
        text->reset();
      }
    });
    return served;
  }
  // The texts of the members copy_aside copied, written on a few threads without the mutex; the
  // copies are let go.
  void write_copied() {
    write_texts(0, held_.size(), [&](std::size_t i, std::size_t k) -> const json::value* {
      return held_[i][k].value ? &*held_[i][k].value : nullptr;
    });
    for (auto& lap : held_)
      for (Held& held : lap)
        held.value.reset();
  }
  // Laps read with their carried members as text: the texts held, and stand-ins put in the
  // members' places (only in those a held value would take); a lap read whole has its members
  // written here. No merge takes these laps.
  json::array take_texts(std::vector<archive::LapRecordTexts>& records) {
    held_.resize(records.size());
    std::vector<std::array<std::optional<std::string>, kCarried.size()>> read(records.size());
    json::array laps;
    laps.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      laps.push_back(std::move(records[i].lap));
      if (records[i].texts.empty()) {
        set_aside(laps, i, i + 1);
        continue;
      }
      json::object* lap = laps[i].if_object();
      for (std::size_t k = 0; lap && k < kCarried.size(); ++k) {
        json::value* member = lap->if_contains(kCarried[k]);
        std::optional<std::string>& text = records[i].texts[k];
        if (!member || !text || carried_index(kCarried[k], *member) != k) continue;
        held_[i][k].set = true;
        read[i][k] = std::move(*text);
        *member = stand_in(i, k);
      }
    }
    // A text grew as it was read, to up to twice its size; it is kept at its size, as it stays
    // as long as the run's kept text does. The copies are made on a few threads.
    core::parallel_for(records.size(), core::parallel_threads(), [&](std::size_t i, std::size_t) {
      for (std::size_t k = 0; k < kCarried.size(); ++k)
        if (read[i][k]) {
          held_[i][k].text = std::make_shared<const std::string>(std::string_view(*read[i][k]));
          read[i][k].reset();
        }
    });
    return laps;
  }
  // The held values back in their laps.
  void restore() {
    if (!laps_) return;
    for (std::size_t i = 0; i < held_.size() && i < laps_->size(); ++i)
      for (std::size_t k = 0; k < kCarried.size(); ++k)
        if (held_[i][k].value)
          (*laps_)[i].get_object()[kCarried[k]] = std::move(*held_[i][k].value);
    laps_ = nullptr;
  }

  // The run built on the copy as write_compact would write it with the members in place, in
  // pieces: the held members' texts are pieces of their own, named by what they were written
  // from where that is known.
  KeptRun write(const json::value& run) const {
    KeptRun out;
    const json::object* o = run.if_object();
    if (!o || held_.empty()) {
      out.pieces.push_back(std::make_shared<const std::string>(json::write_compact(run)));
      return out;
    }
    Pieces pieces;
    write_object(pieces, *o, [&](std::string_view key, const json::value& v) {
      const json::array* laps = key == "laps" ? v.if_array() : nullptr;
      if (!laps) {
        json::append_compact(pieces.text(), v);
        return;
      }
      pieces.text().push_back('[');
      for (std::size_t i = 0; i < laps->size(); ++i) {
        if (i) pieces.text().push_back(',');
        const json::object* lap = (*laps)[i].if_object();
        if (!lap) {
          json::append_compact(pieces.text(), (*laps)[i]);
          continue;
        }
        write_object(pieces, *lap, [&](std::string_view member, const json::value& value) {
          const auto found = held_for(member, value);
          if (!found) {
            json::append_compact(pieces.text(), value);
            return;
          }
          const auto [held, k] = *found;
          pieces.refer(held->text);
          if (held->print) out.members.push_back(MemberText{k, *held->print, held->text});
        });
      }
      pieces.text().push_back(']');
    });
    out.pieces = pieces.take();
    return out;
  }

private:
  // A member set aside: its text (written, read, or kept from an earlier read), the fingerprint
  // of the value it was written from when that is known, and its value while it is to go back
  // into its lap or its text is still to be written.
  struct Held {
    bool set = false;
    bool stored = false; // its text is to be read from the archive
    AnswerText text;
    std::optional<std::uint64_t> print;
    std::optional<json::value> value;
  };

  // A member whose text is read from the archive rather than copied: a small one is copied (a
  // lap loaded from the archive may also have members the load adds, such as empty channels,
  // which no stored text holds).
  static bool worth_reading(const json::value& v) { return large_member(v); }

  // Where `key` is among the carried members when its value is one that is held (sanitising
  // keeps a trace only when it is a list); kCarried.size() otherwise.
  static std::size_t carried_index(std::string_view key, const json::value& v) {
    for (std::size_t k = 0; k < kCarried.size(); ++k)
      if (key == kCarried[k]) return k == 0 && !v.is_array() ? kCarried.size() : k;
    return kCarried.size();
  }
  static json::value stand_in(std::size_t i, std::size_t k) {
    return json::array{static_cast<std::int64_t>(i), static_cast<std::int64_t>(k)};
  }

  // The texts (and fingerprints) of the held members of laps [first, last) that have none yet,
  // `member(i, k)` giving lap i's member k, written on a few threads, each lap by one of them: no
  // two threads touch the same value.
  template <class Member>
  void write_texts(std::size_t first, std::size_t last, const Member& member) {
    const std::size_t threads = core::parallel_threads();
    // Each thread writes into room of its own, kept from lap to lap, and the text is copied out
    // at its size: a text grown in place would be moved again at every doubling.
    std::vector<std::string> scratch(threads);
    core::parallel_for(last - first, threads, [&](std::size_t n, std::size_t worker) {
      const std::size_t i = first + n;
      for (std::size_t k = 0; k < kCarried.size(); ++k) {
        Held& held = held_[i][k];
        if (!held.set || held.text) continue;
        const json::value* value = member(i, k);
        if (!value) continue;
        if (!held.print) held.print = json::fingerprint(*value);
        scratch[worker].clear();
        json::append_compact(scratch[worker], *value);
        held.text = std::make_shared<const std::string>(scratch[worker]);
      }
    });
  }

  // The carried members of `laps` held aside as they are, their texts written, and stand-ins put
  // in their place.
  void set_aside(json::array& laps, std::size_t first, std::size_t last) {
    if (held_.size() < last) held_.resize(last);
    for (std::size_t i = first; i < last; ++i) {
      json::object* lap = laps[i].if_object();
      if (!lap) continue;
      for (std::size_t k = 0; k < kCarried.size(); ++k) {
        json::value* v = lap->if_contains(kCarried[k]);
        if (!v || carried_index(kCarried[k], *v) != k) continue;
        Held& held = held_[i][k];
        held.set = true;
        held.value.emplace(std::move(*v));
        *v = stand_in(i, k);
      }
    }
    write_texts(first, last, [&](std::size_t i, std::size_t k) { return &*held_[i][k].value; });
  }

  // `o` as write_compact writes it, each member's value written by `value`.
  template <class WriteValue>
  static void write_object(Pieces& pieces, const json::object& o, const WriteValue& value) {
    pieces.text().push_back('{');
    bool first = true;
    for (const auto& m : o) {
      if (!first) pieces.text().push_back(',');
      first = false;
      json::append_compact(pieces.text(), std::string_view(m.key()));
      pieces.text().push_back(':');
      value(m.key(), m.value());
    }
    pieces.text().push_back('}');
  }

  // The held member a stand-in names, and its place among the carried members.
  std::optional<std::pair<const Held*, std::size_t>> held_for(std::string_view key,
                                                              const json::value& v) const {
    const json::array* a = v.if_array();
    if (!a || a->size() != 2 || !(*a)[0].is_int64() || !(*a)[1].is_int64()) return std::nullopt;
    const auto i = static_cast<std::size_t>((*a)[0].get_int64());
    const auto k = static_cast<std::size_t>((*a)[1].get_int64());
    if (i >= held_.size() || k >= kCarried.size() || kCarried[k] != key || !held_[i][k].set ||
        !held_[i][k].text)
      return std::nullopt;
    return std::pair{&held_[i][k], k};
  }

  KeptRunPtr earlier_; // holds the texts `kept_` names
  std::array<std::unordered_map<std::uint64_t, AnswerText>, kCarried.size()> kept_;
  json::array* laps_ = nullptr; // the copy's laps whose values are held
  std::vector<std::array<Held, kCarried.size()>> held_;
  std::vector<std::optional<std::int64_t>> numbers_; // the copied laps' numbers
};

// A working copy of one session, as archive_state_snapshot makes it with the session as filter.
struct SessionCopy {
  ArchiveState state;
  bool from_state_laps = false; // its laps were copied from the state's lap cache
};

// The copy taken in short holds of the archive mutex: the row and the bookkeeping first (the
// state's laps moved aside for the moment, so they are not copied in that hold), then the loaded
// laps a few at a time, each hold first checking that the session still reads as it did at the
// first; the texts of the laps' carried members are written once the last hold is let go.
// Nothing when it changed between two holds; a poisoned mutex answers 500 "state_unavailable".
// With `from_file` set, the carried members of a session whose laps the archive stores as the
// state holds them (not pending) are fingerprinted in the holds and their texts read from the
// archive, not copied and written: for laps loaded from the archive a copy took most of a long
// session's first read. Where the archive does not serve them the copy is given up and
// `from_file` cleared, and the next attempt copies.
std::expected<std::optional<SessionCopy>, ApiError>
copy_in_steps(service::ArchiveStateLock& lock, const std::string& id, CarriedMembers& carried,
              bool& from_file) {
  SessionCopy copy;
  std::size_t count = 0;
  {
    auto guard = lock.lock();
    if (guard.poisoned()) return std::unexpected(state_unavailable_error());
    json::value* row = guard->session_index.if_contains(id);
    json::value* laps = row ? json::get(*row, "laps") : nullptr;
    if (!laps || !laps->is_array()) {
      copy.state = archive_state_snapshot(*guard, nullptr, id);
      return copy;
    }
    json::value aside = std::move(*laps);
    *laps = nullptr;
    copy.state = archive_state_snapshot(*guard, nullptr, id);
    *laps = std::move(aside);
    count = laps->get_array().size();
    from_file = from_file && !guard->pending_sessions.contains(id) &&
                guard->stored_sessions.contains(id);
  }
  copy.from_state_laps = true;
  json::array& out = copy.state.session_index.at(id).as_object()["laps"].emplace_array();
  out.reserve(count);
  for (std::size_t first = 0; first < count; first += kLapsPerHold) {
    const std::size_t last = std::min(count, first + kLapsPerHold);
    {
      auto guard = lock.lock();
      if (guard.poisoned()) return std::unexpected(state_unavailable_error());
      if (!archive_snapshot_still_current(*guard, copy.state, id)) return std::nullopt;
      const json::array* laps = json::get_array(guard->session_index.at(id), "laps");
      if (!laps || laps->size() != count) return std::nullopt;
      carried.copy_aside(*laps, out, first, last, from_file);
    }
  }
  if (from_file && !carried.read_stored(copy.state.data_folder, id)) {
    from_file = false;
    return std::nullopt;
  }
  carried.write_copied();
  return copy;
}

// The session's laps, when the copy has not loaded them, read from the archive into it as
// run_load_laps loads them but with stand-ins for the carried members, which are read as text
// (making their values only to write them again was most of a long session's first read). False
// when the archive cannot be read so; the caller loads the laps as usual and answers its error.
bool load_laps_as_text(ArchiveState& copy, const std::string& id, CarriedMembers& carried) {
  json::value* row = copy.session_index.if_contains(id);
  if (!row || !row->is_object() || json::get_array(*row, "laps")) return false;
  const std::filesystem::path path = copy.data_folder / "player_runs.sqlite3";
  if (!core::utf8_valid(path.native())) return false;
  auto records = archive::archive_load_lap_texts(path, id, kCarried);
  if (!records) return false;
  json::array laps = carried.take_texts(*records);
  row->get_object()["laps"] = sessions::runs_sanitize_laps(json::value(std::move(laps)), true);
  return true;
}

} // namespace

ApiResult run_get(ArchiveState& state, const std::string& session_id) {
  if (!state.session_index.contains(session_id))
    return std::unexpected(ApiError{404, "session_not_found"});
  if (auto loaded = run_load_laps(state, session_id); !loaded)
    return std::unexpected(internal_text_error(loaded.error()));
  const json::value& row = state.session_index.at(session_id);
  json::object answer = sessions::run_without_laps(row);
  json::array laps = sessions::runs_number_session_laps(
      sessions::runs_sanitize_laps(json::member_or_null(row, "laps"), false));
  answer["stats"] =
      sessions::runs_compute_stats(std::span<const json::value>(laps.data(), laps.size()));
  answer["laps"] = std::move(laps);
  return answer;
}

std::expected<KeptRunPtr, ApiError> run_get_text(service::ArchiveStateLock& lock,
                                                 const std::string& session_id,
                                                 const RunBuild& build) {
  std::shared_ptr<void> cache_identity;
  KeptRunPtr earlier;
  {
    auto guard = lock.lock();
    if (guard.poisoned()) return std::unexpected(state_unavailable_error());
    if (!guard->session_index.contains(session_id))
      return std::unexpected(ApiError{404, "session_not_found"});
    if (KeptRunPtr text = run_text_find(*guard, session_id)) return text;
    cache_identity = guard->answer_cache;
    earlier = run_text_earlier(*guard, session_id);
  }
  RunTextKey key;
  std::optional<KeptRun> text;
  std::optional<ApiResult> answered;
  bool from_file = true;
  for (int attempt = 0; attempt < kCopyAttempts && !answered; ++attempt) {
    CarriedMembers carried(earlier);
    auto copied = copy_in_steps(lock, session_id, carried, from_file);
    if (!copied) return std::unexpected(copied.error());
    if (!*copied) continue;
    ArchiveState& copy = (*copied)->state;
    key = run_text_key(copy, session_id);
    ApiResult run = json::value(nullptr);
    const bool stand_ins =
        (*copied)->from_state_laps || load_laps_as_text(copy, session_id, carried);
    if (auto loaded = run_load_laps(copy, session_id); !loaded) {
      run = std::unexpected(internal_text_error(loaded.error()));
    } else {
      json::value* row = copy.session_index.if_contains(session_id);
      json::value* laps = row ? json::get(*row, "laps") : nullptr;
      if (!stand_ins && laps && laps->is_array()) carried.hold(laps->get_array());
      run = build(copy, session_id);
      if (run) text = carried.write(*run);
      carried.restore();
      // Laps with stand-ins in them never reach the state.
      if (stand_ins && laps) *laps = nullptr;
    }
    auto guard = lock.lock();
    if (guard.poisoned()) return std::unexpected(state_unavailable_error());
    if (!archive_snapshot_still_current(*guard, copy, session_id)) continue;
    archive_state_merge(*guard, copy, false);
    answered = std::move(run);
  }
  if (answered && !*answered) return std::unexpected(answered->error());
  if (!answered) {
    // The session changed under every copy: once on the real state, written after the mutex
    // is let go.
    ApiResult run = std::unexpected(ApiError{500, "internal_error"});
    {
      auto guard = lock.lock();
      if (guard.poisoned()) return std::unexpected(state_unavailable_error());
      key = run_text_key(*guard, session_id);
      run = build(*guard, session_id);
    }
    if (!run) return std::unexpected(run.error());
    text.emplace();
    text->pieces.push_back(std::make_shared<const std::string>(json::write_compact(*run)));
  }
  // The earlier text and its members are let go after the mutex (the last holder of a text no
  // lap took again frees it).
  auto kept = std::make_shared<const KeptRun>(std::move(*text));
  {
    auto guard = lock.lock();
    // Kept for the state it was read from only; another profile's state starts without it.
    if (!guard.poisoned() && guard->answer_cache == cache_identity)
      run_text_keep(*guard, session_id, std::move(key), kept);
  }
  return kept;
}

service::SharedPieces run_answer_pieces(const KeptRun& run) {
  static const AnswerText head = std::make_shared<const std::string>("{\"run\":");
  service::SharedPieces out;
  out.reserve(run.pieces.size() + 2);
  out.push_back(head);
  out.insert(out.end(), run.pieces.begin(), run.pieces.end());
  out.push_back(std::make_shared<const std::string>(
      ",\"ts\":" + std::to_string(service::now_unix_ms()) + "}"));
  return out;
}

json::value progression_attach_track_previews(const ArchiveState& state, json::value progression) {
  json::value* records = json::get(progression, "records");
  if (!records || !records->is_array()) return progression;
  for (auto& record : records->as_array()) {
    if (!record.is_object()) continue;
    auto id = json::get_string(record, "session_id");
    const json::value* row = state.session_index.if_contains(id ? *id : std::string_view());
    record.as_object()["track_preview"] = row ? json::copy_member(*row, "track_preview") : nullptr;
  }
  return progression;
}

} // namespace quill::api
