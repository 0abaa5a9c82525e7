/*
 * Answers a request by its `op`, either transforming a payload carried in the request or loading
 * or saving the progress document at a path. Load and save share one validation of the outer
 * shape, and a version 1 document is wrapped into the new form instead of being refused. Failures
 * come back as error text in the result.
 */
#include "progress/profile.hpp"

#include "accounts/json_file.hpp"
#include "core/base64.hpp"
#include "platform/data_protection.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace quill::progress {
namespace {

using json::Result;
using json::value;

std::string err(const char* text) { return std::string(text); }

// Both directions take the same route, base64 to bytes, through the transform and back to base64,
// since the result is binary and has to travel as JSON text.
Result protect_step(const value& request, platform::DataProtection mode) {
  auto payload = json::get_string(request, "payload");
  if (!payload) return std::unexpected(err("Missing payload"));
  auto bytes = core::base64_decode(*payload);
  if (!bytes) return std::unexpected(bytes.error());
  auto out = platform::dpapi_transform(*bytes, mode);
  if (!out) return std::unexpected(out.error());
  return value(core::base64_encode(std::span<const std::uint8_t>(*out)));
}

bool is_object_member(const value& v, std::string_view key) {
  const value* m = json::get(v, key);
  return m && m->is_object();
}

// All three record members are required, so a version 1 document that lacks one is not upgraded
// and is then refused by the validation for its version.
bool is_legacy_document(const value& v) {
  const value* version = json::get(v, "version");
  if (!version || json::as_int(*version) != 1 || version->is_double()) return false;
  return is_object_member(v, "achievements") && is_object_member(v, "goals") &&
         is_object_member(v, "acknowledged");
}

Result load_progress(const std::filesystem::path& path) {
  std::error_code ec;
  // Only a file known to be absent reads as the empty store. When the lookup itself fails, `ec` is
  // set and the open below is tried, so a document that cannot be reached is not mistaken for a
  // new one.
  if (!std::filesystem::exists(path, ec) && !ec) return value(empty_progress_store());
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string(std::strerror(errno)));
  auto parsed = json::parse(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  if (is_legacy_document(*parsed)) {
    json::object upgraded = empty_progress_store();
    // The old document becomes the guest record as a whole, its own `version` 1 included; the
    // store around it carries version 2.
    upgraded["profiles"].as_object()["guest"] = std::move(*parsed);
    return value(std::move(upgraded));
  }
  if (auto valid = validate_progress_store(*parsed); !valid) return std::unexpected(valid.error());
  return std::move(*parsed);
}

Result save_progress(const std::filesystem::path& path, const value& request) {
  // A missing `state` reads as null and fails the validation, so nothing is written in its place.
  const value& state = json::member_or_null(request, "state");
  if (auto valid = validate_progress_store(state); !valid) return std::unexpected(valid.error());
  // A bare name such as "progress.json" has no parent and "data/" has no file name; both are
  // refused before the write.
  if (path.parent_path().empty() || !path.has_filename())
    return std::unexpected(err("Missing progress directory"));
  if (auto written = accounts::write_json_file_atomic(path, state); !written)
    return std::unexpected(written.error());
  return value(nullptr);
}

} // namespace

// Only the outer shape is checked, not the records inside `profiles`.
std::expected<void, std::string> validate_progress_store(const json::value& doc) {
  const value* version = json::get(doc, "version");
  bool ok = version && !version->is_double() && json::as_int(*version) == 2 &&
            is_object_member(doc, "profiles") && is_object_member(doc, "owners");
  if (!ok) return std::unexpected(err("invalid_progress_store"));
  return {};
}

json::object empty_progress_store() {
  return json::object{{"version", 2}, {"profiles", json::object{}}, {"owners", json::object{}}};
}

Result profile_dispatch(const value& request) {
  auto op = json::get_string(request, "op");
  if (!op) return std::unexpected(err("Missing operation"));
  if (*op == "protect") return protect_step(request, platform::DataProtection::Protect);
  if (*op == "unprotect") return protect_step(request, platform::DataProtection::Unprotect);
  // The path is read before the op is known to be valid, so an unknown op without a path answers
  // "Missing path".
  auto path = json::get_string(request, "path");
  if (!path) return std::unexpected(err("Missing path"));
  // Only the two document operations touch the file: a misspelt op must never overwrite it.
  if (*op == "load_progress") return load_progress(std::filesystem::path(std::string(*path)));
  if (*op == "save_progress")
    return save_progress(std::filesystem::path(std::string(*path)), request);
  return std::unexpected(err("Unknown profile operation"));
}

} // namespace quill::progress
