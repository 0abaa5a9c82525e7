// The relay's settings document: validation with its error codes, loading at opening, atomic
// saving, and the status reply.
#include "intake/relay.hpp"

#include "core/atomic_file.hpp"
#include "intake/packet.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

namespace quill::intake {
namespace {

// Turns a JSON settings document into a checked list of relay targets and back, and reports the
// relay's state as JSON. Loading and saving both go through relay_validate_config, which hands
// each entry to relay_parse_target and stops at the first error code. A file that cannot be read
// or fails the checks leaves the defaults plus an error code, while a failed save returns its code
// and leaves the live settings alone. A successful save writes the file first, then replaces the
// shared settings under their lock and answers with relay_status.
constexpr std::size_t kMaxTargets = 8;
constexpr std::uint16_t kGameControlPort = 33739;
constexpr std::uint16_t kGameReceivePort = 33740;

// Converts to a std::expected of whatever value type, so the target parser and the document check
// can both return it.
std::unexpected<std::string> code(const char* c) { return std::unexpected(std::string(c)); }

// Strict dotted decimal: four numbers 0..255, no leading zeros, nothing else.
std::optional<std::uint32_t> dotted_quad(std::string_view s) {
  if (s.size() > 15) return std::nullopt;
  std::uint32_t ip = 0;
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= s.size() || s[at] != '.') return std::nullopt;
      ++at;
    }
    const std::size_t start = at;
    unsigned value = 0;
    // Reading at most three digits keeps the value at 999 or less. For "1234" the loop stops after
    // 123, and the leftover 4 then fails the dot check or the end check.
    while (at < s.size() && s[at] >= '0' && s[at] <= '9' && at - start < 3)
      value = value * 10 + static_cast<unsigned>(s[at++] - '0');
    const std::size_t digits = at - start;
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return std::nullopt;
    ip = (ip << 8) | value;
  }
  if (at != s.size()) return std::nullopt;
  return ip;
}

bool relay_range(std::uint32_t ip) {
  const unsigned a = ip >> 24, b = (ip >> 16) & 0xFF, last = ip & 0xFF;
  const bool range =
      a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
  return range && last >= 1 && last <= 254;
}

} // namespace

std::string RelayAddress::ip_text() const {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
         std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
}

json::value relay_default_config() {
  json::object d;
  d["version"] = 1;
  d["enabled"] = false;
  d["targets"] = json::array();
  return d;
}

std::expected<RelayTarget, std::string> relay_parse_target(const json::value& target,
                                                           std::set<RelayAddress>& seen,
                                                           std::uint16_t receiver_port,
                                                           std::uint16_t control_port) {
  const auto host = json::get_string(target, "host");
  const auto ip = host ? dotted_quad(*host) : std::nullopt;
  if (!target.is_object() || !ip || !relay_range(*ip)) return code("relay_invalid_address");
  const json::value* port_value = json::get(target, "port");
  // Stays 0 when the port is missing, negative, fractional or text, so all of these end as
  // relay_invalid_port. The range is checked at 64 bits, before the narrowing cast could wrap
  // 65537 to 1.
  std::uint64_t port = 0;
  if (port_value && port_value->is_int64() && port_value->get_int64() >= 0)
    port = static_cast<std::uint64_t>(port_value->get_int64());
  else if (port_value && port_value->is_uint64())
    port = port_value->get_uint64();
  if (port < 1 || port > 65535) return code("relay_invalid_port");
  // Compares the port alone, so a reserved port is refused on every host, not just this machine.
  if (port == kGameControlPort || port == kGameReceivePort || port == receiver_port ||
      port == control_port)
    return code("relay_reserved_port");
  const RelayAddress address{*ip, static_cast<std::uint16_t>(port)};
  // Address and port make the key without the format, so one listener cannot be listed twice with
  // two formats. The caller must pass the same set for all entries of a document.
  if (!seen.insert(address).second) return code("relay_duplicate_target");
  const auto format = json::get_string(target, "format");
  if (!format || (*format != "original" && !packet_variant(*format)))
    return code("relay_invalid_format");
  return RelayTarget{address, std::string(*format)};
}

std::expected<std::vector<RelayTarget>, std::string>
relay_validate_config(const json::value& document, std::uint16_t receiver_port,
                      std::uint16_t control_port) {
  const json::value* version = json::get(document, "version");
  // A version written as 1.0 is refused; it has to be the integer 1.
  if (!version || json::as_int(*version) != 1 || version->is_double())
    return code("relay_invalid_config");
  const json::value* enabled = json::get(document, "enabled");
  if (!enabled || !enabled->is_bool()) return code("relay_invalid_config");
  const json::array* targets = json::get_array(document, "targets");
  if (!targets) return code("relay_invalid_config");
  if (targets->size() > kMaxTargets) return code("relay_invalid_targets");
  // An empty list is valid only while the relay is disabled, which is how the default document
  // passes.
  if (enabled->get_bool() && targets->empty()) return code("relay_invalid_targets");
  std::set<RelayAddress> seen;
  std::vector<RelayTarget> out;
  for (const json::value& t : *targets) {
    auto parsed = relay_parse_target(t, seen, receiver_port, control_port);
    if (!parsed) return std::unexpected(parsed.error());
    out.push_back(std::move(*parsed));
  }
  return out;
}

json::array relay_target_status(const std::vector<RelayTarget>& targets) {
  // Starts from the plain target entries, so a status row always carries the same host, port and
  // format as the saved document.
  json::array out = relay_target_json(targets);
  for (json::value& entry : out) {
    json::object& s = entry.as_object();
    s["sent"] = 0;
    s["errors"] = 0;
    s["skipped"] = 0;
    s["last_error"] = nullptr;
  }
  return out;
}

json::array relay_target_json(const std::vector<RelayTarget>& targets) {
  json::array out;
  for (const RelayTarget& t : targets) {
    json::object o;
    o["host"] = t.address.ip_text();
    o["port"] = t.address.port;
    o["format"] = t.format;
    out.emplace_back(std::move(o));
  }
  return out;
}

LoadedRelaySettings relay_load_settings(const std::optional<std::filesystem::path>& path,
                                        std::uint16_t receiver_port, std::uint16_t control_port) {
  LoadedRelaySettings out{relay_default_config(), {}, std::nullopt};
  if (!path) return out;
  std::error_code ec;
  const auto st = std::filesystem::status(*path, ec);
  // A file that does not exist yet is the normal first start: defaults, and no error.
  if (ec || !std::filesystem::exists(st)) return out;
  auto invalid = [&] {
    out = {relay_default_config(), {}, std::string("relay_saved_config_invalid")};
    return out;
  };
  std::ifstream in(*path, std::ios::binary);
  if (!in) return invalid();
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return invalid();
  auto parsed = json::parse(text.str());
  if (!parsed) return invalid();
  auto targets = relay_validate_config(*parsed, receiver_port, control_port);
  if (!targets) return invalid();
  // The document is kept as it was parsed, extra members included; only a save reduces it to the
  // three known ones.
  out.document = std::move(*parsed);
  out.targets = std::move(*targets);
  return out;
}

json::value relay_status(RelayHandle& handle) {
  RelayShared& shared = *handle.shared;
  // Held to the end so that config, statuses and error belong to the same save. The counters are
  // atomics and may move on between reads.
  auto settings = shared.settings.lock();
  json::object s;
  s["config"] = settings->document;
  s["targets"] = settings->statuses;
  s["queue_dropped"] = shared.queue_dropped.load();
  s["invalid_packets"] = shared.invalid_packets.load();
  s["loop_packets"] = shared.loop_packets.load();
  s["error"] = settings->error ? json::value(*settings->error) : json::value(nullptr);
  s["running"] = !shared.stop.load();
  s["receiver_port"] = handle.receiver_port;
  return s;
}

json::Result relay_save_config(RelayHandle& handle, const json::value& document) {
  // Covers validation, file and memory together, so two saves cannot leave the file with one
  // document and memory with the other.
  std::lock_guard save(handle.save_lock);
  auto targets = relay_validate_config(document, handle.receiver_port, handle.control_port);
  if (!targets) return std::unexpected(targets.error());
  json::object normalized;
  normalized["version"] = 1;
  normalized["enabled"] = json::get(document, "enabled")->get_bool();
  normalized["targets"] = relay_target_json(*targets);
  if (handle.settings_path) {
    auto written = core::write_file_atomic(*handle.settings_path, json::write_pretty(normalized));
    if (!written) return std::unexpected(std::string("relay_save_failed"));
  }
  {
    auto settings = handle.shared->settings.lock();
    settings->document = std::move(normalized);
    // Must come before the next line, which moves the targets away. The sent, error and skipped
    // counts start again at 0 with each save.
    settings->statuses = relay_target_status(*targets);
    settings->targets = std::move(*targets);
    settings->generation += 1;
    settings->error.reset();
  }
  // The settings lock was released with the block above; relay_status takes it again itself.
  return relay_status(handle);
}

} // namespace quill::intake
