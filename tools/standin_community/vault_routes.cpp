/*
 * Answers vault, record-sync and catalog requests from memory and from the control file.
 * vault_routes sorts the path into its family, reads the control file anew for each request it
 * takes, applies delay and error switches, and hands the request to a handler. The vault and sync
 * handlers share one process-wide store behind a single mutex, while the catalog draws only on the
 * control file. An uploaded recording is listed once its job has been shown twice; a synced record
 * goes through prepare, the upload of each missing object, and commit, in that order.
 */
#include "vault_routes.hpp"

#include <boost/json.hpp>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace standin {

namespace http = boost::beast::http;
namespace json = boost::json;

namespace {

struct VaultRecord {
  std::uint64_t member = 0;
  std::string bytes;
  json::object meta; // title, track_name, car_name, lap_count, created_at
  std::uint64_t order = 0;
  bool listed = false; // once its job has completed
};
// An upload's processing job: "queued" at the first listing that shows it, its end state
// ("complete", or "failed" with an error code) from the next one on.
struct VaultJob {
  std::string id;
  std::uint64_t member = 0;
  // Deleting a record leaves its job in place, so this key may lead nowhere and has to be looked
  // up each time.
  std::string record_id;
  std::string error; // empty for a job that completes
  // Counts the listings that showed this job: 0 gives "queued", a higher count gives the end
  // state.
  int listings = 0;
  std::uint64_t order = 0;
};
struct SyncRecord {
  std::uint64_t revision = 0;
  json::value manifest;
};
// An upload between prepare and commit. Names leave `missing` as their objects arrive, and commit
// is refused until the set is empty.
struct Upload {
  std::string record_id;
  json::value manifest;
  std::set<std::string> missing;
};

// What the vault and sync handlers remember between requests, for the life of the process. The
// mutex guards every member, the random generator included. It is not recursive, so helpers that
// lock it themselves must not be called under it.
struct Store {
  std::mutex mutex;
  std::map<std::string, VaultRecord> vault;
  std::vector<VaultJob> jobs;
  std::map<std::uint64_t, bool> opted_in; // members who switched their storage on or off
  std::uint64_t order = 0;
  std::map<std::string, SyncRecord> records;
  std::map<std::string, std::string> objects; // name -> stored bytes
  std::map<std::string, Upload> uploads;
  std::mt19937_64 random{std::random_device{}()};
};
Store& store() {
  static Store s;
  return s;
}

std::string hex(const unsigned char* data, std::size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex(digest, sizeof digest);
}

// Takes the store's mutex for the draws, so the caller must not hold it. The result has two digits
// per byte asked for.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  {
    std::lock_guard lock(store().mutex);
    for (auto& b : raw)
      b = static_cast<unsigned char>(store().random() & 0xFF);
  }
  return hex(raw.data(), raw.size());
}

// 16 random bytes give 32 digits, cut into groups of 8, 4, 4, 4 and 12; digit 12, the first of the
// third group, becomes the version digit 4. Letters are lower case, which vault_delete relies on.
// The store is locked through random_hex.
std::string new_uuid() {
  std::string h = random_hex(16);
  h[12] = '4';
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

bool is_hex(const std::string& s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Checks the shape only: dashes at 8, 13, 18 and 23 and hexadecimal digits of either case
// elsewhere. The version digit is not looked at.
bool is_uuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// The leading slash yields an empty first part, while a trailing slash adds none, because getline
// finds nothing after it: "/api/desktop/vault/" gives "", "api", "desktop", "vault". The handlers'
// segment counts and indexes depend on this.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(path);
  while (std::getline(in, part, '/'))
    out.push_back(part);
  return out;
}

// An empty name, an unreadable file, broken JSON and a document that is not an object all yield an
// empty object, which means that no switch is set.
json::object read_control(const std::string& file) {
  if (file.empty()) return {};
  std::ifstream in(file);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  json::value doc = json::parse(text.str(), ec);
  if (ec || !doc.is_object()) return {};
  return doc.as_object();
}

// The exact path wins over its pattern, and the two are not merged. An entry that is not an object
// is passed over, so the pattern can still apply.
json::object switch_for(const json::object& control, const std::string& path) {
  for (const std::string& key : {path, pattern_of(path)})
    if (auto found = control.if_contains(key); found && found->is_object())
      return found->as_object();
  return {};
}

std::string text_of(const json::object& o, const char* key) {
  auto v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::string detail(std::string_view code) {
  return json::serialize(json::object{{"detail", code}});
}

// prepare_payload derives Content-Length from the body, so the body has to be set first. The
// response asks for the connection to be closed after it.
Response reply(const Request& req, unsigned status, std::string body,
               std::string_view type = "application/json") {
  Response res{static_cast<http::status>(status), req.version()};
  res.set(http::field::content_type, type);
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// ---- vault ----

constexpr std::uint64_t kVaultQuotaBytes = 83'886'080;
constexpr std::size_t kVaultRecentLimit = 10;
// Jobs beyond this many newest ones are not shown and therefore do not advance.
constexpr std::size_t kVaultJobsShown = 5;

std::string utc_text(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The member's listed records, newest first (the caller holds the store's mutex).
std::vector<std::pair<std::string, const VaultRecord*>> listed_records(std::uint64_t member) {
  std::vector<std::pair<std::string, const VaultRecord*>> out;
  for (const auto& [id, record] : store().vault)
    if (record.member == member && record.listed) out.emplace_back(id, &record);
  // The map is ordered by random id, so age has to be restored from `order` before the cut, or the
  // cut would drop arbitrary records. The pointers hold only while the lock is kept.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.second->order > b.second->order; });
  if (out.size() > kVaultRecentLimit) out.resize(kVaultRecentLimit);
  return out;
}

// A POST stores the member's switch and then falls through to the same answer as a GET, so the
// reply already shows the new setting.
Response vault_state(const Request& req, const json::object& sw, std::uint64_t member) {
  if (req.method() == http::verb::post) {
    boost::system::error_code ec;
    json::value body = json::parse(req.body(), ec);
    if (ec || !body.is_object() || !body.as_object().contains("enabled") ||
        !body.at("enabled").is_bool())
      return reply(req, 400, detail("invalid_request"));
    // This lock ends with the block; the reading part below takes the mutex again and would
    // deadlock if it were still held.
    std::lock_guard lock(store().mutex);
    store().opted_in[member] = body.at("enabled").as_bool();
  }
  std::uint64_t bytes = 0;
  std::size_t recent = 0;
  bool enabled = true;
  {
    std::lock_guard lock(store().mutex);
    for (const auto& [id, record] : listed_records(member)) {
      bytes += record->bytes.size();
      ++recent;
    }
    if (auto found = store().opted_in.find(member); found != store().opted_in.end())
      enabled = found->second;
  }
  json::object usage{{"bytes", bytes},
                     {"quota_bytes", kVaultQuotaBytes},
                     {"recent", recent},
                     {"recent_limit", kVaultRecentLimit}};
  json::object out;
  out["service_enabled"] = sw.contains("service_enabled") ? sw.at("service_enabled") : true;
  out["enabled"] = sw.contains("enabled") ? sw.at("enabled") : json::value(enabled);
  out["usage"] = usage;
  // The expiry is reckoned from the moment of the answer, 180 days on, not from an upload; without
  // listed records it is null.
  if (recent > 0)
    out["expires_at"] = utc_text(std::chrono::system_clock::now() + std::chrono::hours(24 * 180));
  else
    out["expires_at"] = nullptr;
  return reply(req, 200, json::serialize(out));
}

// The member's records and latest jobs; each listing moves the jobs it shows on by one step.
Response vault_list(const Request& req, std::uint64_t member) {
  // Held to the end because `mine` points into the jobs vector, which an upload may reallocate,
  // and the records are read by pointer too.
  std::lock_guard lock(store().mutex);
  json::array jobs;
  std::vector<VaultJob*> mine;
  for (auto& job : store().jobs)
    if (job.member == member) mine.push_back(&job);
  std::sort(mine.begin(), mine.end(),
            [](const VaultJob* a, const VaultJob* b) { return a->order > b->order; });
  if (mine.size() > kVaultJobsShown) mine.resize(kVaultJobsShown);
  for (VaultJob* job : mine) {
    // The increment yields the old count: the first showing reads 0 and says "queued", the second
    // reads 1 and says "complete", or "failed" when the job carries an error.
    const bool first = job->listings++ == 0;
    const std::string status = first ? "queued" : job->error.empty() ? "complete" : "failed";
    // Marking the record before the records are collected below puts it in the same answer that
    // first calls its job complete. It may have been deleted meanwhile, hence the lookup.
    if (status == "complete")
      if (auto found = store().vault.find(job->record_id); found != store().vault.end())
        found->second.listed = true;
    jobs.push_back(json::object{{"id", job->id}, {"status", status}, {"error", job->error}});
  }
  json::array records;
  for (const auto& [id, record] : listed_records(member)) {
    json::object entry{{"id", id}};
    for (const auto& [key, value] : record->meta)
      entry[key] = value;
    entry["size_bytes"] = record->bytes.size();
    records.push_back(std::move(entry));
  }
  return reply(req, 200, json::serialize(json::object{{"records", records}, {"jobs", jobs}}));
}

// Ids are stored in lower case, so the given id is lowered before the lookup. An unknown id,
// another member's record and one not yet listed get the same 404.
Response vault_delete(const Request& req, const json::object& sw, std::uint64_t member,
                      std::string id) {
  for (char& c : id)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  {
    std::lock_guard lock(store().mutex);
    auto found = store().vault.find(id);
    if (found == store().vault.end() || found->second.member != member || !found->second.listed)
      return reply(req, 404, detail("vault_record_not_found"));
    store().vault.erase(found);
  }
  if (sw.contains("deleted_upper"))
    for (char& c : id)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return reply(req, 200, json::serialize(json::object{{"deleted", id}}));
}

Response vault_upload(const Request& req, const json::object& sw, std::uint64_t member) {
  // The desktop must announce the length of what it sends and send exactly that.
  auto length = req.find(http::field::content_length);
  // The header is compared as text with the decimal size, so a length with leading zeros is
  // refused too.
  if (length == req.end() || std::to_string(req.body().size()) != length->value())
    return reply(req, 411, detail("length_required"));
  if (req[http::field::content_type] != "application/octet-stream")
    return reply(req, 415, detail("unsupported_media_type"));
  // Thrown before anything is stored, so a dropped upload leaves no record and no job.
  if (text_of(sw, "mode") == "drop") throw DropConnection{};
  // new_uuid locks the mutex itself, so the id is drawn before the lock below is taken.
  const std::string id = new_uuid();
  json::object meta;
  meta["title"] = sw.contains("title") ? sw.at("title") : json::value("Cloud session");
  meta["track_name"] =
      sw.contains("track_name") ? sw.at("track_name") : json::value("Test Circuit");
  meta["car_name"] = sw.contains("car_name") ? sw.at("car_name") : json::value("Test Car");
  meta["lap_count"] = sw.contains("lap_count") ? sw.at("lap_count") : json::value(1);
  meta["created_at"] = utc_text(std::chrono::system_clock::now());
  {
    std::lock_guard lock(store().mutex);
    const std::uint64_t order = ++store().order;
    store().vault[id] = VaultRecord{member, req.body(), std::move(meta), order, false};
    // The job shares the record's id and order. Its error code is fixed here, so changing the
    // switch later does not alter the outcome.
    store().jobs.push_back(VaultJob{id, member, id, text_of(sw, "job_error"), 0, order});
  }
  json::object out;
  // A switched status or job id appears only in this answer; the stored job keeps the real id.
  out["status"] = sw.contains("status") ? sw.at("status") : json::value("queued");
  out["job_id"] = sw.contains("job_id") ? sw.at("job_id") : json::value(id);
  out["record_id"] = id;
  return reply(req, 200, json::serialize(out));
}

Response vault_download(const Request& req, const json::object& sw, std::uint64_t member,
                        const std::string& id) {
  std::string bytes;
  {
    std::lock_guard lock(store().mutex);
    auto found = store().vault.find(id);
    if (found == store().vault.end() || found->second.member != member)
      return reply(req, 404, detail("vault_record_not_found"));
    // Copied so that hashing and building the answer run without the lock, and a deletion in
    // between cannot disturb them.
    bytes = found->second.bytes;
  }
  const std::string mode = text_of(sw, "mode");
  std::string digest = sha256_hex(bytes);
  if (mode == "digest_mismatch") digest = sha256_hex(bytes + "x");
  if (mode == "digest_upper")
    for (char& c : digest)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (mode == "digest_63") digest.pop_back();
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/octet-stream");
  res.set("X-QuillStep-SHA256", digest);
  res.keep_alive(false);
  const std::size_t size = bytes.size();
  res.body() = std::move(bytes);
  // The first two branches must avoid prepare_payload, which would set the framing from the real
  // body size and undo what they set.
  if (mode == "chunked") {
    res.chunked(true);
  } else if (mode == "short") {
    // Announces one byte more than it sends, then closes.
    res.content_length(size + 1);
  } else {
    res.prepare_payload();
  }
  return res;
}

// ---- record sync ----

std::set<std::string> manifest_objects(const json::value& manifest) {
  // A set, so a block named in several laps counts once, and the names come out sorted. Parts of
  // an unexpected shape are skipped rather than refused; a manifest without laps names no objects.
  std::set<std::string> names;
  if (!manifest.is_object()) return names;
  auto laps = manifest.as_object().if_contains("laps");
  if (!laps || !laps->is_array()) return names;
  for (const auto& lap : laps->as_array()) {
    auto blocks = lap.is_object() ? lap.as_object().if_contains("blocks") : nullptr;
    if (!blocks || !blocks->is_array()) continue;
    for (const auto& b : blocks->as_array())
      if (b.is_object())
        if (auto sha = b.as_object().if_contains("sha256"); sha && sha->is_string())
          names.insert(std::string(sha->as_string()));
  }
  return names;
}

Response sync_json(const Request& req, const json::object& sw, unsigned status,
                   const json::value& body) {
  std::string type = text_of(sw, "content_type");
  return reply(req, status, json::serialize(body), type.empty() ? "application/json" : type);
}

// Chooses the action by segment count, fixed words and method: /api/desktop/records/ has four
// segments, a manifest path six. The member id is not passed in, so sync records and objects form
// one common pool.
Response records(const Request& req, const std::vector<std::string>& segs, const json::object& sw) {
  const bool post = req.method() == http::verb::post;
  // segs: "", "api", "desktop", "records", ...
  const std::size_t n = segs.size();
  if (n == 4 && !post) { // the list
    json::array list;
    std::lock_guard lock(store().mutex);
    for (const auto& [id, record] : store().records)
      list.push_back(json::object{{"id", id}, {"revision", record.revision}});
    return sync_json(req, sw, 200, json::object{{"records", list}, {"next", nullptr}});
  }
  if (n == 6 && segs[4] != "uploads" && segs[5] == "manifest" && !post) {
    std::lock_guard lock(store().mutex);
    auto found = store().records.find(segs[4]);
    if (found == store().records.end()) return reply(req, 404, detail("record_not_found"));
    return sync_json(
        req, sw, 200,
        json::object{{"revision", found->second.revision}, {"manifest", found->second.manifest}});
  }
  // Objects are found by name alone; the record id in segs[4] is not consulted, so records that
  // name the same block share it.
  if (n == 7 && segs[5] == "objects" && !post) {
    std::lock_guard lock(store().mutex);
    auto found = store().objects.find(segs[6]);
    if (found == store().objects.end()) return reply(req, 404, detail("record_not_found"));
    return reply(req, 200, found->second, "application/octet-stream");
  }
  if (n == 6 && segs[5] == "prepare" && post) {
    boost::system::error_code ec;
    json::value body = json::parse(req.body(), ec);
    if (ec || !body.is_object() || !body.as_object().contains("manifest") ||
        !body.at("expected_revision").is_number())
      return reply(req, 400, detail("invalid_request"));
    const std::uint64_t expected = body.at("expected_revision").to_number<std::uint64_t>();
    const json::value& manifest = body.at("manifest");
    std::lock_guard lock(store().mutex);
    auto found = store().records.find(segs[4]);
    // An unknown record counts as revision 0, so a new one is prepared with expected_revision 0.
    const std::uint64_t current = found == store().records.end() ? 0 : found->second.revision;
    if (current != expected) return reply(req, 409, detail("revision_conflict"));
    // An unchanged manifest needs no upload: the answer says it is committed already, and the
    // revision stays.
    if (found != store().records.end() && found->second.manifest == manifest)
      return sync_json(req, sw, 200, json::object{{"committed", true}, {"revision", current}});
    // `upload.missing` is what commit checks, and the JSON array `missing` is what the desktop is
    // told; the switches below alter only the array. If the manifest names A and B and the store
    // has A, both start out holding just B.
    Upload upload;
    upload.record_id = segs[4];
    upload.manifest = manifest;
    json::array missing;
    for (const auto& name : manifest_objects(manifest))
      if (!store().objects.contains(name)) {
        upload.missing.insert(name);
        missing.push_back(json::value(name));
      }
    // The faulty lists name a real object of the manifest even when nothing is missing.
    const std::string bad = text_of(sw, "missing");
    const std::set<std::string> names = manifest_objects(manifest);
    const std::string some = names.empty() ? std::string(64, 'b') : *names.begin();
    // Stops at 2049 entries: three real names are filled up with 2046 copies of one made-up name.
    if (bad == "too_many")
      while (missing.size() <= 2048)
        missing.push_back(json::value(std::string(64, 'a')));
    // With nothing missing a name is put in first, so the answer still holds the same name twice.
    if (bad == "repeat") {
      if (missing.empty()) missing.push_back(json::value(some));
      missing.push_back(missing.front());
    }
    if (bad == "upper") {
      std::string up = some;
      for (char& c : up)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      missing.push_back(json::value(up));
    }
    if (bad == "unknown") missing.push_back(json::value(std::string(64, 'e')));
    // Drawn here directly because random_hex would lock the mutex that is already held. 32 bytes
    // give 64 digits, which pattern_of replaces with "*" in the later paths.
    std::string id;
    for (int i = 0; i < 2; ++i) {
      unsigned char raw[32];
      for (auto& b : raw)
        b = static_cast<unsigned char>(store().random() & 0xFF);
      id = hex(raw, sizeof raw);
    }
    store().uploads[id] = std::move(upload);
    return sync_json(req, sw, 200,
                     json::object{{"committed", false}, {"upload", id}, {"missing", missing}});
  }
  if (n == 8 && segs[4] == "uploads" && segs[6] == "objects" && post) {
    if (req[http::field::content_type] != "application/octet-stream")
      return reply(req, 415, detail("unsupported_media_type"));
    std::lock_guard lock(store().mutex);
    if (!store().uploads.contains(segs[5])) return reply(req, 404, detail("record_not_found"));
    // The object is stored compressed; its name is the digest of the raw block, which only the
    // desktop's decoder checks. The stand-in keeps what it was sent.
    store().objects[segs[7]] = req.body();
    // Erasing a name that was not missing does nothing, so sending an object again only overwrites
    // its bytes. Another open upload that waits for the same name keeps waiting until it is sent
    // there too.
    store().uploads[segs[5]].missing.erase(segs[7]);
    return sync_json(req, sw, 200, json::object{{"stored", true}});
  }
  if (n == 7 && segs[4] == "uploads" && segs[6] == "commit" && post) {
    std::lock_guard lock(store().mutex);
    auto found = store().uploads.find(segs[5]);
    if (found == store().uploads.end()) return reply(req, 404, detail("record_not_found"));
    if (!found->second.missing.empty()) return reply(req, 409, detail("missing_objects"));
    // A new record is created here with revision 0, so its first commit makes it 1.
    SyncRecord& record = store().records[found->second.record_id];
    record.revision += 1;
    record.manifest = found->second.manifest;
    const std::uint64_t revision = record.revision;
    // The upload is used up: a second commit with the same id gets 404. `found` must not be read
    // after this.
    store().uploads.erase(found);
    return sync_json(req, sw, 200, json::object{{"revision", revision}});
  }
  return reply(req, 404, detail("Not Found"));
}

// ---- catalog ----

Response catalog(const Request& req, const std::vector<std::string>& segs,
                 const json::object& control, const json::object& sw) {
  json::object cat;
  if (auto c = control.if_contains("catalog"); c && c->is_object()) cat = c->as_object();
  json::array items;
  if (auto i = cat.if_contains("items"); i && i->is_array()) items = i->as_array();
  auto member = [&](const char* key, const std::string& id) -> const json::value* {
    auto m = cat.if_contains(key);
    if (!m || !m->is_object()) return nullptr;
    return m->as_object().if_contains(id);
  };
  if (auto body = sw.if_contains("body")) return reply(req, 200, json::serialize(*body));
  if (segs.size() == 3) { // the list
    const std::string target(req.target());
    std::size_t page = 1;
    if (auto at = target.find("page="); at != std::string::npos)
      page = std::strtoull(target.c_str() + at + 5, nullptr, 10);
    // One entry per item over all pages, repeats included, whichever page is asked for.
    json::array tracks, cars;
    for (const auto& item : items) {
      tracks.push_back(item.at("track_name"));
      cars.push_back(item.at("car_name"));
    }
    // "page_size" splits the items into pages; without it every item is on page 1.
    std::size_t size = items.empty() ? 1 : items.size();
    if (auto s = cat.if_contains("page_size"); s && s->is_int64() && s->as_int64() > 0)
      size = static_cast<std::size_t>(s->as_int64());
    if (page < 1) page = 1;
    // Rounds up: 5 items with a page size of 2 give (5 + 2 - 1) / 2 = 3 pages. Page 3 then starts
    // at index 4 and holds one item.
    const std::size_t pages = items.empty() ? 1 : (items.size() + size - 1) / size;
    json::array shown;
    for (std::size_t i = (page - 1) * size; i < items.size() && i < page * size; ++i)
      shown.push_back(items[i]);
    json::object out;
    out["items"] = shown;
    out["page"] = page;
    out["pages"] = pages;
    out["total"] = items.size();
    out["tracks"] = tracks;
    out["cars"] = cars;
    return reply(req, 200, json::serialize(out));
  }
  if (segs[1] == "session-analysis") {
    const json::value* data = segs.size() == 4 ? member("data", segs[2]) : nullptr;
    if (!data) return reply(req, 404, detail("Not Found"));
    return reply(req, 200, json::serialize(*data));
  }
  // Catalog paths reach this point with at least four segments, because the three-segment one was
  // answered as the list.
  const std::string& id = segs[3];
  if (segs.size() == 4) {
    for (const auto& item : items)
      if (item.is_object() && item.as_object().if_contains("id") && item.at("id").is_string() &&
          item.at("id").as_string() == id)
        return reply(req, 200, json::serialize(item));
    return reply(req, 404, detail("Not Found"));
  }
  if (segs.size() == 5 && segs[4] == "download") {
    const json::value* doc = member("documents", id);
    if (!doc || !doc->is_string()) return reply(req, 404, detail("Not Found"));
    std::string text(doc->as_string());
    // Unlike the short vault download, the length header fits the shortened text, so only the
    // content reveals the loss.
    if (text_of(sw, "mode") == "short" && !text.empty()) text.pop_back();
    return reply(req, 200, text);
  }
  return reply(req, 404, detail("Not Found"));
}

} // namespace

std::string pattern_of(const std::string& path) {
  auto name = [](const std::string& part) {
    return (is_uuid(part) || is_hex(part, 64)) ? std::string("*") : part;
  };
  std::string out, part;
  for (char c : path) {
    if (c == '/') {
      out += name(part) + "/";
      part.clear();
    } else {
      part += c;
    }
  }
  return out + name(part);
}

// The order of checks matters: foreign paths leave before the file is read, the catalog needs no
// member, and a switched error is answered even without a valid token. DropConnection from an
// upload passes through to the caller.
std::optional<Response> vault_routes(const Request& req, const std::string& path,
                                     std::optional<std::uint64_t> member,
                                     const std::string& control_file) {
  const bool catalog_path =
      path.rfind("/api/catalog/", 0) == 0 || path.rfind("/session-analysis/", 0) == 0;
  const bool vault_path = path.rfind("/api/desktop/vault/", 0) == 0;
  const bool records_path = path.rfind("/api/desktop/records/", 0) == 0;
  if (!catalog_path && !vault_path && !records_path) return std::nullopt;
  const json::object control = read_control(control_file);
  const json::object sw = switch_for(control, path);
  // Exact paths got their delay from the common switches already.
  if (!control.contains(path))
    if (auto d = sw.if_contains("delay_ms"); d && d->is_int64())
      std::this_thread::sleep_for(std::chrono::milliseconds(d->as_int64()));
  std::vector<std::string> segs = segments(path);
  if (catalog_path) return catalog(req, segs, control, sw);
  const std::string mode = text_of(sw, "mode");
  if (!control.contains(path)) {
    if (mode == "error500") return reply(req, 500, detail("server_error"));
    if (mode == "unauthorized") return reply(req, 401, detail("authentication_required"));
  }
  if (!member) return reply(req, 401, detail("authentication_required"));
  const bool post = req.method() == http::verb::post;
  if (vault_path) {
    // A fixed answer in place of the service's own, for the desktop's shape checks.
    if (auto body = sw.if_contains("body");
        body && !(post && path == "/api/desktop/vault/records/"))
      return reply(req, 200, json::serialize(*body));
    if (path == "/api/desktop/vault/") return vault_state(req, sw, *member);
    if (path == "/api/desktop/vault/records/")
      return post ? vault_upload(req, sw, *member) : vault_list(req, *member);
    if (segs.size() == 7 && segs[6] == "download" && !post)
      return vault_download(req, sw, *member, segs[5]);
    if (segs.size() == 7 && segs[6] == "delete" && post)
      return vault_delete(req, sw, *member, segs[5]);
    // Other vault paths are left to the caller, while unknown record-sync paths get a 404 from
    // `records`.
    return std::nullopt;
  }
  return records(req, segs, sw);
}

} // namespace standin
