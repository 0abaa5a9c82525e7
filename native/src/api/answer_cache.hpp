// Finished answers of the routes the screens poll, kept as compact JSON text beside the archive
// state they were read from: the summary run list and the progression answer. A poll while
// nothing changed copies bytes. What an answer was read from is named by the state's archive
// revision and lap-cache epoch; every change of a row moves one of them within the same hold of
// the archive mutex.
//
// The run list is rebuilt row by row: each row's summary text is kept, so a change to the live
// session writes that row alone. Under the archive mutex a row without loaded laps is compared by
// a fingerprint and summarised when it changed; a row with loaded laps is summarised in place
// (the laps' times and one lap's trace, never a copy of its laps) and compared by its summary.
// The changed rows' texts are written and the list joined after the mutex is let go, one build at
// a time.
//
// One run (GET api/runs/{id}) is kept as the text of its "run" with what it was read from: the
// archive revision, the session's revision and its row without laps, the same test that decides
// whether a working copy of that session still describes the archive. The few most recently read
// runs are kept, each in pieces whose lap members' texts are named by what they were written
// from, so the read after a change takes again the texts of the laps that did not change.
#pragma once

#include "api/handlers.hpp"
#include "service/helpers.hpp"
#include "service/http_types.hpp"
#include "service/projections.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quill::api {

// What an answer was read from: the state's archive revision and lap-cache epoch.
struct ArchiveAnswerKey {
  std::uint64_t revision = 0;
  std::uint64_t lap_epoch = 0;
  friend bool operator==(const ArchiveAnswerKey&, const ArchiveAnswerKey&) = default;
};
ArchiveAnswerKey archive_answer_key(const ArchiveState& state);

using AnswerText = std::shared_ptr<const std::string>;

// Whether the two values are written as the same text: the same kinds (the integer 10 and the
// double 10.0 differ), the same members in the same order.
bool same_json_text(const json::value& a, const json::value& b);

// The summary run list of the real state (runs_list_payload with summary on) as compact JSON
// text. Poisoned mutex: 500 "state_unavailable".
std::expected<AnswerText, ApiError> runs_summary_text(service::ArchiveStateLock& lock);
// The same list as JSON, for a caller that already holds the archive mutex (the worker's status
// snapshot): only rows that changed since the last build are summarised.
json::array runs_summary_list_locked(ArchiveState& state);

// The rows of the live session's save document (service::archive_save_rows in index order) for
// the worker's hand-off, taken under the archive mutex. A row that is not pending and reads as it
// did at the last hand-off is the one kept from then, so only pending and changed rows are made
// again. A pending session's laps are kept member by member, each member a value of its own (also
// while the session, written, waits for its next lap): a member that reads as at the last
// hand-off is the one kept, and a lap the worker just filed comes as the copy made beside its
// analysis (archive_save_lap_offer). So while the mutex is held a lap's end copies only what
// changed since (the flags the refresh set on every lap), not every sample of the new lap nor
// every lap's trace. While only the worker's filings and releases (archive_save_laps_released)
// changed the session since, its laps' large members are not even compared: only the small ones
// the refresh sets. The parts are shared and never changed:
// the caller puts the document together (save_row_value) after the mutex is let go.
struct SaveLap {
  // A lap object's members in order; a lap that is no object is `whole`.
  std::vector<std::pair<std::string, std::shared_ptr<const json::value>>> members;
  std::shared_ptr<const json::value> whole;
};
struct SaveRow {
  std::shared_ptr<const json::value> row;   // "laps" is null when `laps` holds them
  std::optional<std::vector<SaveLap>> laps; // a pending session's laps, when they are an array
};
struct SaveRows {
  std::vector<SaveRow> rows;
  // What the kept parts let go at this hand-off (members changed, laps written or gone since):
  // let go with the rows, where the document is made, since releasing every sample of a lap
  // takes time.
  std::vector<std::shared_ptr<const json::value>> released;
};
SaveRows archive_save_rows_kept(ArchiveState& state, const service::PendingTest& pending,
                                const service::PendingTest& stored);
// The document's row: `row` with its laps put together, as archive_save_rows makes it.
json::value save_row_value(const SaveRow& row);
// One lap of it put together, the member named `without` (when given) left out.
json::value save_lap_value(const SaveLap& part, std::string_view without = {});
// A copy of the lap just filed into the session's row, made off the worker; the next hand-off
// takes its members for that lap where the row's still read the same, each as a part of its own.
// A null lap offers nothing. The caller holds the archive mutex.
void archive_save_lap_offer(ArchiveState& state, std::string_view session_id,
                            std::int64_t lap_number, json::value lap);
// The worker's save wrote the session and let go of the full telemetry it wrote (maybe none); the
// caller holds the archive mutex and moves the session's revision on after this call, as a
// filing's fold does after the offer.
void archive_save_laps_released(ArchiveState& state, std::string_view session_id);
// A member of a lap large enough to be worth not comparing, copying or writing again: an array
// or an object of 16 elements or more.
bool large_member(const json::value& v);

// The whole run list (GET api/runs without summary) keeps each session's entry between reads, as
// compact JSON text in pieces that every answer shares, with what the entry was read from: the
// session's revision, its row without laps (and where "laps" stood in it), whether its laps were
// loaded and how many. A session that still reads so is answered from the kept text; another is
// read again, its laps one by one, each kept lap's members and text serving where they read the
// same (a filed lap's trace never changes; the refresh at each filing changes a few numbers).
struct ListLap {
  SaveLap parts;   // the lap's members without its full telemetry
  AnswerText text; // their compact JSON, once written
};
struct ListEntry {
  std::uint64_t revision = 0;
  json::object row;                   // the row without "laps"
  std::optional<std::size_t> laps_at; // where "laps" stood among the row's members
  bool laps_loaded = false;           // the row's "laps" was an array
  std::size_t lap_count = 0;
  bool listed = false; // the row has driving
  std::string started; // the sort key: "started_at" as plain text, empty when not truthy
  std::shared_ptr<const std::vector<ListLap>> laps;
  service::SharedPieces pieces; // the entry's text
};
using ListEntryPtr = std::shared_ptr<const ListEntry>;
struct ListEntries {
  std::mutex build; // one whole-list read at a time; taken before the archive mutex
  std::mutex mutex; // `entries`
  std::unordered_map<std::string, ListEntryPtr> entries;
};
// The kept entries of `state`'s whole list; the caller holds the archive mutex. A summary list
// build drops the entries of sessions no longer in the index.
std::shared_ptr<ListEntries> list_entries_of(ArchiveState& state);
// Whether `row` without its "laps" member is written as `without` is, compared in place.
bool same_row_text_without_laps(const json::value& row, const json::object& without);

// What one run's text was read from; taken while the archive mutex is held, on the state the
// text is built from (a working copy of the session or the real state).
struct RunTextKey {
  std::uint64_t archive_revision = 0;
  std::uint64_t session_revision = 0;
  json::object row; // the session's row without "laps"
};
RunTextKey run_text_key(const ArchiveState& state, std::string_view session_id);

// A lap member's text (a trace, channels, metric sources) kept by what it was written from: the
// member's place among the members a run read carries and the fingerprint of its value. A lap's
// members stay as they were filed while its session's row or other laps change, so a read after a
// rename or a filed lap takes these texts again instead of copying and writing every lap.
struct MemberText {
  std::size_t member = 0;
  std::uint64_t print = 0;
  AnswerText text;
};
// One run's compact JSON as pieces in order, the lap members' texts among them as they are kept
// (never joined: one copy of a long session's text is kept, shared by every answer).
struct KeptRun {
  service::SharedPieces pieces;
  std::vector<MemberText> members;
};
using KeptRunPtr = std::shared_ptr<const KeptRun>;
// The whole text, for a reader that needs it in one.
std::string run_text_joined(const KeptRun& text);

// The caller holds the archive mutex of the real state. The kept text of the session while the
// state still reads as its key says: nothing changed in the archive since, or the session's
// revision and row (laps aside) are the same.
KeptRunPtr run_text_find(ArchiveState& state, std::string_view session_id);
// The session's kept text whatever it was read from, for its lap members' texts; the caller
// holds the archive mutex.
KeptRunPtr run_text_earlier(ArchiveState& state, std::string_view session_id);
// Keeps `text` for the session; the caller holds the archive mutex. A text older than the one
// kept (a smaller archive revision) does not replace it. At most 8 runs and 64 MiB of text are
// kept, the least recently read leaving first; the newest always stays.
void run_text_keep(ArchiveState& state, std::string_view session_id, RunTextKey key,
                   KeptRunPtr text);

// {"runs": <list>, "progression": <progression text>, "ts": now} as text.
std::string runs_answer_text(const std::string& list, std::string_view progression);

// What a progression answer was made from: the archive state and the stamps of the progress
// and credential files of its data folder.
struct ProgressionAnswerKey {
  ArchiveAnswerKey archive;
  std::optional<service::FileStamp> progress;
  std::optional<service::FileStamp> credential;
  friend bool operator==(const ProgressionAnswerKey&, const ProgressionAnswerKey&) = default;
};
// The key of `state` now; nothing when a file's stamp cannot be read.
std::optional<ProgressionAnswerKey> progression_answer_key(const ArchiveState& state);
// The progression answer (its previews attached) kept for `key`, if any.
AnswerText progression_text_find(ArchiveState& state, const ProgressionAnswerKey& key);
void progression_text_keep(ArchiveState& state, const ProgressionAnswerKey& key, AnswerText text);

} // namespace quill::api
