// The stand-in's research routes (below "/api/desktop/research/"): availability, research state
// per member or research guest, enrolment, erase, invitation answers, the guest claim, and the
// record status and upload of research jobs. Uploads are checked against their Content-Length and
// X-QuillStep-SHA256 headers; the request log carries the sizes and times of the body's pieces.
//
// Switches (control file; the key "/api/desktop/research/records/" covers every record path):
//   {"mode": "chunked"}          the normal answer, sent chunked without a length
//   {"mode": "drop"}             the body is read, then the connection closes without an answer
//   {"mode": "digest_mismatch"}  400 {"detail": "digest_mismatch"} as if the body differed
//   {"mode": "error500"}, {"mode": "unauthorized"}, {"delay_ms": N}  as on every path
//   {"raw": {"status": N, "body": text, "body_bytes": N, "content_type": text or null}}
//                                exactly this answer (body_bytes: a {"detail"} object of N bytes)
//   {"record_status": {...}}     a record's status query answers these members
//   {"post_only": true}          the switch applies to uploads only
//   {"service_enabled": false}   (on "/api/desktop/research/availability/") the service is off
//   {"generation": "<uuid>"}     (on "/api/desktop/research/") the current consent generation
#pragma once

#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace standin {

namespace http = boost::beast::http;

// What the stand-in knows of a bearer token that belongs to an account.
struct MemberOf {
  std::uint64_t member_id = 0;
};
using AccountLookup = std::function<std::optional<MemberOf>(const std::string& token)>;
// The control file's switch for a path (an empty object when none).
using ControlLookup = std::function<boost::json::object(const std::string& path)>;

// The research guest tokens that the stand-in accepts: this prefix and 64 hexadecimal digits.
inline constexpr std::string_view kGuestTokenPrefix = "qs_";

class ResearchRoutes {
public:
  // An answer for a research path; none for any other path. A response carrying the field
  // "X-Standin-Drop" is never sent: the connection is closed instead.
  std::optional<http::response<http::string_body>>
  answer(const http::request<http::string_body>& req, const std::string& path,
         const ControlLookup& control_for, const AccountLookup& account_of);

private:
  struct State {
    bool enabled = false;
    std::string invitation = "new";
    // Set with a "later" answer: when the invitation may come back (seven days on).
    std::string invitation_after;
  };
  struct Record {
    std::string status;
    std::string error;
    std::uint64_t bytes = 0;
  };
  std::mutex mutex_;
  std::map<std::string, State> states_; // "member:<id>" or "guest:<token>"
  std::map<std::string, Record> records_;
};

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::string& bytes);

} // namespace standin
