/*
 * Answers HTTP requests under one research path prefix from in-memory state, with switches that
 * can force particular answers. A request first meets the control object for its path, which may
 * delay it, fail it or replace the whole answer; then its bearer token is turned into a member or
 * guest identity, and only then does a route run. Participation state is kept per identity and
 * uploaded records per id, both under one mutex held until the reply is built. Paths outside the
 * prefix yield no answer, and unmatched ones inside it end in a 404.
 */
#include "research_routes.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace standin {

namespace json = boost::json;

namespace {

constexpr std::string_view kPrefix = "/api/desktop/research/";
// Extends kPrefix, so a record path passes both prefix tests. The same text is the control key for
// the switch that records share.
constexpr std::string_view kRecords = "/api/desktop/research/records/";
constexpr std::string_view kDefaultGeneration = "9d3c5a0e-2b7f-4c1a-8e6d-5f4b3a2c1d0e";

// The body must be in place before prepare_payload, which derives Content-Length from it. A
// chunked answer carries Transfer-Encoding instead, so the two calls are alternatives.
http::response<http::string_body> reply(const http::request<http::string_body>& req,
                                        unsigned status, std::string body, bool chunked = false) {
  http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
  res.set(http::field::content_type, "application/json");
  res.keep_alive(false);
  res.body() = std::move(body);
  if (chunked)
    res.chunked(true);
  else
    res.prepare_payload();
  return res;
}

// The UTC time `ahead` from now as an RFC 3339 text with seconds.
std::string utc_text_in(std::chrono::seconds ahead) {
  const std::time_t when =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
  std::tm parts{};
  ::gmtime_r(&when, &parts);
  // The text takes 20 characters and a terminator, as in 2030-01-02T03:04:05Z, so 32 bytes leave
  // room.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string detail(std::string_view code) {
  return json::serialize(json::object{{"detail", code}});
}

// Yields an empty string when the header is absent or does not start with exactly "Bearer ", whose
// 7 characters are cut off. The match is case-sensitive.
std::string bearer_token(const http::request<http::string_body>& req) {
  auto it = req.find(http::field::authorization);
  if (it == req.end()) return {};
  std::string value(it->value());
  return value.rfind("Bearer ", 0) == 0 ? value.substr(7) : std::string();
}

// Accepts the guest prefix followed by exactly 64 lower-case hex digits; an upper-case digit is
// refused. This checks form only, and whether the guest is known is decided per route.
bool is_guest_token(const std::string& token) {
  if (token.size() != kGuestTokenPrefix.size() + 64 || token.rfind(kGuestTokenPrefix, 0) != 0)
    return false;
  for (char c : token.substr(kGuestTokenPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Gives nullopt for malformed JSON, an empty body, and valid JSON that is not an object, such as
// an array.
std::optional<json::object> body_object(const http::request<http::string_body>& req) {
  boost::system::error_code ec;
  json::value v = json::parse(req.body(), ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.as_object();
}

} // namespace

// Writes two lower-case hex digits per byte, high half first: 0xaf becomes "af". The 32-byte
// digest thus gives 64 characters, and callers comparing text need the same case.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::optional<http::response<http::string_body>>
ResearchRoutes::answer(const http::request<http::string_body>& req, const std::string& path,
                       const ControlLookup& control_for, const AccountLookup& account_of) {
  if (path.rfind(kPrefix, 0) != 0) return std::nullopt;
  const bool post = req.method() == http::verb::post;
  const bool record = path.rfind(kRecords, 0) == 0;
  // A switch on the path itself has already been applied by the common modes (delay, 500, 401
  // and the rest); the records' shared switch gets them here.
  json::object control = control_for(path);
  // The shared switch applies only if the record's own path has no control at all; the two objects
  // are never merged.
  const bool shared = record && control.empty();
  if (shared) control = control_for(std::string(kRecords));
  // With post_only set, other methods see an empty control, so a read can succeed while uploads to
  // the same path are made to fail.
  if (auto p = control.if_contains("post_only"); p && p->is_bool() && p->as_bool() && !post)
    control = {};
  std::string mode;
  if (auto m = control.if_contains("mode"); m && m->is_string()) mode = m->as_string();
  if (shared) {
    // The wait comes before the mutex is taken, so a delayed request does not hold up others on
    // the lock.
    if (auto d = control.if_contains("delay_ms"); d && d->is_int64())
      std::this_thread::sleep_for(std::chrono::milliseconds(d->as_int64()));
    if (mode == "error500") return reply(req, 500, detail("server_error"));
    if (mode == "unauthorized") return reply(req, 401, detail("invalid_token"));
  }
  const bool chunked = mode == "chunked";
  // The connection is not touched here; the answer only carries a header marking it for dropping.
  if (mode == "drop") {
    auto res = reply(req, 200, "{}");
    res.set("X-Standin-Drop", "1");
    return res;
  }
  if (mode == "digest_mismatch") return reply(req, 400, detail("digest_mismatch"));
  // Returned before the token is looked at, so a raw answer needs no valid identity.
  if (auto raw = control.if_contains("raw"); raw && raw->is_object()) {
    // {"status": N, "body": text, "content_type": text or null}: exactly this answer.
    const json::object& r = raw->as_object();
    unsigned status = 200;
    if (auto st = r.if_contains("status"); st && st->is_int64())
      status = static_cast<unsigned>(st->as_int64());
    std::string text;
    if (auto b = r.if_contains("body"); b && b->is_string()) text = b->as_string();
    // The JSON wrapping takes 13 characters, so a body_bytes of 20 gives 7 x's and a body of
    // exactly 20 bytes. It overrides a body given alongside.
    if (auto n = r.if_contains("body_bytes"); n && n->is_int64()) // {"detail":"xxx..."} of N bytes
      text =
          "{\"detail\":\"" + std::string(static_cast<std::size_t>(n->as_int64()) - 13, 'x') + "\"}";
    auto res = reply(req, status, std::move(text), chunked);
    // An absent key keeps application/json, a string replaces it, and any other value, null
    // included, removes the header.
    if (auto t = r.if_contains("content_type")) {
      if (t->is_string())
        res.set(http::field::content_type, t->as_string());
      else
        res.erase(http::field::content_type);
    }
    return res;
  }

  std::string generation(kDefaultGeneration);
  if (auto g = control_for(std::string(kPrefix)).if_contains("generation"); g && g->is_string())
    generation = g->as_string();

  // Answered for any method and without a token. The control value is copied as it is, so a
  // non-boolean can be sent too.
  if (path == "/api/desktop/research/availability/") {
    json::value enabled = true;
    if (auto s = control.if_contains("service_enabled")) enabled = *s;
    return reply(req, 200, json::serialize(json::object{{"service_enabled", enabled}}), chunked);
  }

  const std::string token = bearer_token(req);
  // The "member:" and "guest:" prefixes keep both kinds of key apart in one map; member 7 becomes
  // "member:7". An account match wins over the guest form.
  std::string identity;
  if (auto member = account_of(token))
    identity = "member:" + std::to_string(member->member_id);
  else if (is_guest_token(token))
    identity = "guest:" + token;
  else
    return reply(req, 401, detail("invalid_token"));
  const bool guest = identity.rfind("guest:", 0) == 0;

  std::lock_guard lock(mutex_);
  // invitation_after is left out when empty rather than sent as an empty string.
  auto state_json = [&](const State& s) {
    json::object out;
    out["service_enabled"] = true;
    out["enabled"] = s.enabled;
    out["generation"] = generation;
    out["invitation"] = s.invitation;
    if (!s.invitation_after.empty()) out["invitation_after"] = s.invitation_after;
    return json::serialize(out);
  };
  // Other methods get an empty object. A record upload may leave this unset, since its payload is
  // checked by digest and need not be JSON; the routes below that read it are reached only by
  // POSTs that passed the next check.
  const auto body = post ? body_object(req) : std::optional<json::object>(json::object{});
  if (post && !record && !body) return reply(req, 400, detail("invalid_request"));

  if (path == kPrefix && !post) {
    auto found = states_.find(identity);
    // An unknown guest is refused, whereas an unknown member gets a default state created by the
    // lookup below.
    if (guest && found == states_.end()) return reply(req, 401, detail("invalid_token"));
    return reply(req, 200, state_json(states_[identity]), chunked);
  }
  // Members must use the prefix path, and the guest path is for guests. A guest with no state yet
  // can start on the guest path but gets 401 on the prefix path.
  if ((path == kPrefix || path == "/api/desktop/research/guest/") && post) {
    if (path != kPrefix && !guest) return reply(req, 403, detail("guest_only"));
    auto e = body->if_contains("enabled");
    if (!e || !e->is_bool()) return reply(req, 400, detail("invalid_request"));
    if (guest && path == kPrefix && !states_.contains(identity))
      return reply(req, 401, detail("invalid_token"));
    states_[identity].enabled = e->as_bool();
    return reply(req, 200, state_json(states_[identity]), chunked);
  }
  if (path == "/api/desktop/research/erase/" && post) {
    // Only the enabled flag changes; the invitation decision and its date stay and are still
    // reported.
    states_[identity].enabled = false;
    return reply(req, 200, state_json(states_[identity]), chunked);
  }
  if ((path == "/api/desktop/research/invitation/" ||
       path == "/api/desktop/research/invitation/import/") &&
      post) {
    auto d = body->if_contains("decision");
    if (!d || !d->is_string()) return reply(req, 400, detail("invalid_request"));
    State& state = states_[identity];
    state.invitation = d->as_string();
    // "later" sets a date seven days ahead; any other decision clears an earlier one.
    state.invitation_after = state.invitation == "later" ? utc_text_in(std::chrono::days(7)) : "";
    return reply(req, 200, state_json(states_[identity]), chunked);
  }
  if (path == "/api/desktop/research/claim/" && post) {
    if (guest) return reply(req, 403, detail("account_only"));
    auto g = body->if_contains("guest_token");
    if (!g || !g->is_string()) return reply(req, 400, detail("invalid_request"));
    const std::string from = "guest:" + std::string(g->as_string());
    auto found = states_.find(from);
    if (found == states_.end()) return reply(req, 404, detail("guest_not_found"));
    State& mine = states_[identity];
    // Participation is combined, so a guest's true turns a member's false into true, but a guest's
    // false never switches a member off. The guest's invitation is not carried over, and its entry
    // is then removed, so claiming the same token again gives 404.
    mine.enabled = mine.enabled || found->second.enabled;
    states_.erase(from);
    return reply(req, 200, state_json(mine), chunked);
  }
  if (record) {
    std::string id = path.substr(kRecords.size());
    // 37 is a 36-character id plus the closing slash, which is removed before the id is used as a
    // key.
    if (id.empty() || id.back() != '/' || id.size() != 37)
      return reply(req, 404, detail("Not Found"));
    id.pop_back();
    auto gen = req.find("X-QuillStep-Research-Generation");
    // Reads and uploads both need the current generation, and a missing header counts as a
    // mismatch. This comes before the lookup, so a stale client gets 409 even for an unknown id.
    if (gen == req.end() || gen->value() != generation)
      return reply(req, 409, detail("generation_mismatch"));
    auto record_json = [&](const Record& r) {
      json::object out;
      out["record_id"] = id;
      out["status"] = r.status;
      out["error"] = r.error;
      return json::serialize(out);
    };
    if (!post) {
      // A configured status is served even if nothing was uploaded; record_id is written last so
      // that it matches the path.
      if (auto s = control.if_contains("record_status"); s && s->is_object()) {
        json::object out = s->as_object();
        out["record_id"] = id;
        return reply(req, 200, json::serialize(out), chunked);
      }
      auto found = records_.find(id);
      if (found == records_.end()) return reply(req, 404, detail("record_not_found"));
      return reply(req, 200, record_json(found->second), chunked);
    }
    auto length = req.find(http::field::content_length);
    auto digest = req.find("X-QuillStep-SHA256");
    // Content-Length is compared as text with the received size, so an upload without that header
    // is refused even if its digest is right.
    if (length == req.end() || length->value() != std::to_string(req.body().size()) ||
        digest == req.end() || digest->value() != sha256_hex(req.body()))
      return reply(req, 400, detail("digest_mismatch"));
    // Uploading the same id again overwrites its entry. Only the size of the payload is kept, not
    // its content.
    Record& r = records_[id];
    r.status = "stored";
    r.error.clear();
    r.bytes = req.body().size();
    return reply(req, 200, record_json(r), chunked);
  }
  return reply(req, 404, detail("Not Found"));
}

} // namespace standin
