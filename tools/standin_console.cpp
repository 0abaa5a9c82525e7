#include "standin_console.hpp"

#include "intake/packet.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace quill::standin {
namespace {

using intake::PacketFieldType;

std::expected<std::int64_t, std::string> integer_in(const json::value& v, std::string_view key,
                                                    std::int64_t lo, std::int64_t hi) {
  const auto i = json::as_int(v);
  if (!i || *i < lo || *i > hi)
    return std::unexpected("Field " + std::string(key) + " out of range");
  return *i;
}

std::string system_error(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

std::expected<Bytes, std::string> console_plaintext(const json::value& fields,
                                                    std::string_view variant) {
  const auto v = intake::packet_variant(variant);
  if (!v) return std::unexpected("Unknown packet variant " + std::string(variant));
  if (!fields.is_object() && !fields.is_null())
    return std::unexpected(std::string("Fields must be an object"));
  Bytes out(v->length, 0);
  intake::write_u32_le(out, 0, intake::kPacketMagic);
  if (fields.is_null()) return out;
  const auto layout = intake::packet_layout();
  for (const auto& [key, value] : fields.get_object()) {
    const auto* f = [&]() -> const intake::PacketField* {
      for (const auto& e : layout)
        if (e.key == key) return &e;
      return nullptr;
    }();
    if (!f) return std::unexpected("Unknown field " + std::string(key));
    if (f->min_length > v->length)
      return std::unexpected("Field " + std::string(key) + " is not in variant " +
                             std::string(variant));
    const std::size_t at = f->offset;
    auto put = [&](std::int64_t lo, std::int64_t hi,
                   int width) -> std::expected<void, std::string> {
      auto i = integer_in(value, key, lo, hi);
      if (!i) return std::unexpected(i.error());
      const auto u = static_cast<std::uint64_t>(*i);
      for (int b = 0; b < width; ++b)
        out[at + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(u >> (8 * b));
      return {};
    };
    std::expected<void, std::string> ok;
    switch (f->type) {
    case PacketFieldType::F32: {
      const auto d = json::as_number(value);
      if (!d && !value.is_null())
        return std::unexpected("Field " + std::string(key) + " must be a number");
      const float x = d ? static_cast<float>(*d) : std::numeric_limits<float>::quiet_NaN();
      intake::write_u32_le(out, at, std::bit_cast<std::uint32_t>(x));
      break;
    }
    case PacketFieldType::U8:
      ok = put(0, 0xFF, 1);
      break;
    case PacketFieldType::U16:
      ok = put(0, 0xFFFF, 2);
      break;
    case PacketFieldType::U32:
      ok = put(0, 0xFFFFFFFFLL, 4);
      break;
    case PacketFieldType::I16:
      ok = put(-32768, 32767, 2);
      break;
    case PacketFieldType::I32:
      ok = put(-2147483648LL, 2147483647LL, 4);
      break;
    case PacketFieldType::GearLow:
    case PacketFieldType::GearHigh: {
      auto i = integer_in(value, key, 0, 15);
      if (!i) return std::unexpected(i.error());
      const auto nibble = static_cast<std::uint8_t>(*i);
      out[at] = f->type == PacketFieldType::GearLow
                    ? static_cast<std::uint8_t>((out[at] & 0xF0) | nibble)
                    : static_cast<std::uint8_t>((out[at] & 0x0F) | (nibble << 4));
      break;
    }
    case PacketFieldType::Text: {
      if (!value.is_string() || value.get_string().size() > 4)
        return std::unexpected("Field " + std::string(key) + " must be a text of up to 4 bytes");
      const auto& s = value.get_string();
      for (std::size_t i = 0; i < 4; ++i)
        out[at + i] = i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0;
      break;
    }
    }
    if (!ok) return std::unexpected(ok.error());
  }
  return out;
}

std::expected<Bytes, std::string> console_encipher(std::span<const std::uint8_t> plaintext,
                                                   std::string_view variant, std::uint32_t seed) {
  const auto v = intake::packet_variant(variant);
  if (!v) return std::unexpected("Unknown packet variant " + std::string(variant));
  auto out = intake::packet_encipher(plaintext, *v, seed);
  if (!out) return std::unexpected(std::string("Plaintext shorter than the variant"));
  return std::move(*out);
}

std::expected<Bytes, std::string> console_datagram(const json::value& fields,
                                                   std::string_view variant, std::uint32_t seed) {
  auto plain = console_plaintext(fields, variant);
  if (!plain) return plain;
  return console_encipher(*plain, variant, seed);
}

json::object console_drive_fields(std::uint32_t i, std::uint32_t first_packet_id,
                                  double speed_mps) {
  json::object f;
  const double t = i / 60.0;
  f["position_x"] = speed_mps * t;
  f["position_y"] = 1.5;
  f["position_z"] = 0.0;
  f["velocity_x"] = speed_mps;
  f["velocity_y"] = 0.0;
  f["velocity_z"] = 0.0;
  f["orientation_w"] = 1.0;
  f["speed_mps"] = speed_mps;
  f["rpm"] = 5200.0;
  f["fuel_level"] = 50.0;
  f["fuel_capacity"] = 100.0;
  f["packet_id"] = static_cast<std::uint64_t>(static_cast<std::uint32_t>(first_packet_id + i));
  f["current_lap"] = 1;
  f["total_laps"] = 3;
  f["flags"] = 1;
  f["throttle_raw"] = 200;
  f["car_id"] = 1234;
  f["gear"] = 4;
  f["suggested_gear"] = 15;
  return f;
}

std::expected<LoopbackConsole, std::string> LoopbackConsole::open(std::uint16_t port,
                                                                  std::string_view host) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const std::string h(host);
  if (::inet_pton(AF_INET, h.c_str(), &a.sin_addr) != 1 || (ntohl(a.sin_addr.s_addr) >> 24) != 127)
    return std::unexpected("The stand-in console binds only 127.0.0.0/8, not " + h);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error("socket"));
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    auto e = system_error("bind");
    ::close(fd);
    return std::unexpected(e);
  }
  return LoopbackConsole(fd, ntohs(a.sin_port));
}

LoopbackConsole::LoopbackConsole(LoopbackConsole&& o) noexcept : fd_(o.fd_), port_(o.port_) {
  o.fd_ = -1;
}
LoopbackConsole& LoopbackConsole::operator=(LoopbackConsole&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    port_ = o.port_;
    o.fd_ = -1;
  }
  return *this;
}
LoopbackConsole::~LoopbackConsole() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> LoopbackConsole::send(std::span<const std::uint8_t> bytes,
                                                       std::uint16_t port,
                                                       std::string_view host) const {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const std::string h(host);
  if (::inet_pton(AF_INET, h.c_str(), &a.sin_addr) != 1)
    return std::unexpected("Not an IPv4 address: " + h);
  if ((ntohl(a.sin_addr.s_addr) >> 24) != 127)
    return std::unexpected("The stand-in console sends only to 127.0.0.0/8, not " + h);
  const auto sent =
      ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  if (sent != static_cast<ssize_t>(bytes.size())) return std::unexpected(system_error("sendto"));
  return {};
}

std::expected<std::pair<Bytes, std::uint16_t>, std::string>
LoopbackConsole::receive(int timeout_ms) const {
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, timeout_ms);
  if (r < 0) return std::unexpected(system_error("poll"));
  if (r == 0) return std::unexpected(std::string("timed out"));
  Bytes buf(65536);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const auto n =
      ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::unexpected(system_error("recvfrom"));
  buf.resize(static_cast<std::size_t>(n));
  return std::pair{std::move(buf), ntohs(from.sin_port)};
}

} // namespace quill::standin
