/*
 * Plays the console side of a telemetry link: it packs named JSON values into a packet, enciphers
 * it, and exchanges datagrams over loopback UDP. console_datagram chains console_plaintext and
 * console_encipher, and LoopbackConsole carries the bytes. Two sources yield the values: a
 * straight run at constant speed, and LapDrive, which follows a closed track line through its laps
 * and a pit visit. Both work out a datagram from its index alone, at 60 per second, and keep
 * nothing between calls, so datagrams can be asked for in any order.
 */
#include "standin_console.hpp"

#include "intake/packet.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <sstream>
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

// Starts from zeros and the magic number, then writes each given field at its layout offset. Null
// fields leave just that frame, and fields not named stay 0. The first bad field ends the work
// with an error, without a partial packet.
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
    // A field exists only in variants at least as long as its min_length. The check has to come
    // before the write, which could otherwise land outside the buffer.
    if (f->min_length > v->length)
      return std::unexpected("Field " + std::string(key) + " is not in variant " +
                             std::string(variant));
    const std::size_t at = f->offset;
    // Writes the low byte first. Negative values go through the unsigned conversion, so -2 with
    // width 2 gives FE FF.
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
      // JSON has no NaN, so null stands for it; any other value that is not a number is refused.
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
      // Two fields share this byte, so each keeps the other's half: low 4 and high 15 give 0xF4,
      // whichever is written first.
      auto i = integer_in(value, key, 0, 15);
      if (!i) return std::unexpected(i.error());
      const auto nibble = static_cast<std::uint8_t>(*i);
      out[at] = f->type == PacketFieldType::GearLow
                    ? static_cast<std::uint8_t>((out[at] & 0xF0) | nibble)
                    : static_cast<std::uint8_t>((out[at] & 0x0F) | (nibble << 4));
      break;
    }
    case PacketFieldType::Text: {
      // The limit counts bytes, not characters. Shorter texts are filled up with zeros, "AB"
      // becoming 41 42 00 00, and a text of four bytes has no terminator.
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

// Runs straight along x from the origin: at 50 m/s datagram 120 has t = 2 s and x = 100 m.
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
  // The cast back to 32 bits makes the id wrap: a first id of 4294967295 is followed by 0.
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

// Port 0 lets the system choose a port; getsockname then reads back the one really bound, which
// the object stores. The address is checked before the socket exists, so that refusal has nothing
// to close.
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
    // The text is made before close, which may change errno.
    auto e = system_error("bind");
    ::close(fd);
    return std::unexpected(e);
  }
  return LoopbackConsole(fd, ntohs(a.sin_port));
}

LoopbackConsole::LoopbackConsole(LoopbackConsole&& o) noexcept : fd_(o.fd_), port_(o.port_) {
  // -1 marks the source as empty, so its destructor does not close the descriptor now owned here.
  o.fd_ = -1;
}
LoopbackConsole& LoopbackConsole::operator=(LoopbackConsole&& o) noexcept {
  if (this != &o) {
    // Closes the descriptor held so far, or it would leak; the check above keeps self-assignment
    // from closing the one to be kept.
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
  // By poll's rules a negative timeout waits without end, and 0 only looks.
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, timeout_ms);
  if (r < 0) return std::unexpected(system_error("poll"));
  if (r == 0) return std::unexpected(std::string("timed out"));
  // Larger than the largest UDP payload over IPv4, so recvfrom cannot cut a datagram short. An
  // empty datagram is a valid result of 0 bytes.
  Bytes buf(65536);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const auto n =
      ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::unexpected(system_error("recvfrom"));
  buf.resize(static_cast<std::size_t>(n));
  return std::pair{std::move(buf), ntohs(from.sin_port)};
}

std::filesystem::path console_track_data_file() { return QUILL_TRACK_DATA_FILE; }

std::expected<TrackLine, std::string> console_track_line(std::string_view name,
                                                         const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("Cannot read " + file.string());
  std::stringstream text;
  text << in.rdbuf();
  auto data = json::parse(text.str());
  if (!data) return std::unexpected(data.error());
  const json::array* tracks = json::get_array(*data, "tracks");
  for (const json::value& track : tracks ? *tracks : json::array()) {
    if (json::get_string(track, "official_name") != name) continue;
    TrackLine line;
    line.name = std::string(name);
    line.lap_time_s = json::get_number(track, "lap_time_ms").value_or(0) / 1000.0;
    for (const json::value& point : json::get_array(track, "path") ? *json::get_array(track, "path")
                                                                    : json::array()) {
      const json::array* xz = point.if_array();
      if (!xz || xz->size() != 2) return std::unexpected(std::string("Malformed path point"));
      line.path.emplace_back(json::as_number((*xz)[0]).value_or(0),
                             json::as_number((*xz)[1]).value_or(0));
    }
    if (line.path.size() < 3 || line.lap_time_s <= 0)
      return std::unexpected("Track line too short: " + line.name);
    // The index wraps, so the piece from the last point back to the first counts: the four corners
    // of a 10 m square give 40 m.
    for (std::size_t k = 0; k < line.path.size(); ++k) {
      const auto& a = line.path[k];
      const auto& b = line.path[(k + 1) % line.path.size()];
      line.length_m += std::hypot(b.first - a.first, b.second - a.second);
    }
    return line;
  }
  return std::unexpected("No track line named " + std::string(name));
}

namespace {

constexpr std::uint32_t kDriveHz = 60;

// Rounds each lap to whole datagrams: 90.25 s gives 5415. frames, lap_of and place_of must all
// count laps through this function, or their lap borders would drift apart.
std::uint32_t lap_frames(double lap_time_s) {
  return static_cast<std::uint32_t>(std::llround(lap_time_s * kDriveHz));
}

// The point at distance `d` (metres from the line, wrapped) along the closed path, and the
// direction of travel there. The point lies on the path's straight pieces; the direction turns
// evenly from the middle of one piece to the middle of the next, as a car's velocity turns
// through a bend: a direction that jumped at each corner of the path would read, from the
// velocity's change between two datagrams, as tens of g sideways.
struct PathPoint {
  double x, z, dx, dz;
};
PathPoint point_at(const TrackLine& line, double d) {
  const std::size_t n = line.path.size();
  // Length and unit direction of piece `k`, with the index wrapped. Two equal points in a row have
  // no direction, so (1, 0) is used and a division by zero avoided.
  const auto piece = [&](std::size_t k) {
    const auto& a = line.path[k % n];
    const auto& b = line.path[(k + 1) % n];
    const double len = std::hypot(b.first - a.first, b.second - a.second);
    struct Piece {
      double len, ux, uz;
    };
    return len > 0 ? Piece{len, (b.first - a.first) / len, (b.second - a.second) / len}
                   : Piece{0.0, 1.0, 0.0};
  };
  d = std::fmod(d, line.length_m);
  if (d < 0) d += line.length_m;
  for (std::size_t k = 0; k < n; ++k) {
    const auto here = piece(k);
    // The last piece takes whatever is left, because rounding in the sums can leave `d` slightly
    // past its end; the clamp then holds the point on the piece.
    if (d <= here.len || k + 1 == n) {
      const auto& a = line.path[k];
      const auto& b = line.path[(k + 1) % n];
      const double f = here.len > 0 ? std::clamp(d / here.len, 0.0, 1.0) : 0.0;
      // The turn under way: from the previous piece's middle to this one's, or from this one's
      // middle to the next one's.
      const bool first_half = f * here.len < here.len / 2;
      const auto from = first_half ? piece(k + n - 1) : here;
      const auto to = first_half ? here : piece(k + 1);
      const double span = (from.len + to.len) / 2;
      // Distance covered since the middle where the turn began. With two 10 m pieces, 7.5 m into
      // the first gives 2.5 of a span of 10, a quarter of the turn. At the corner both formulas
      // give 5, so the direction does not jump.
      const double along = first_half ? from.len / 2 + f * here.len : f * here.len - here.len / 2;
      // atan2 of the cross and dot products gives the signed angle between the pieces, at most
      // half a circle either way, so the turn takes the shorter side.
      const double turn =
          std::atan2(from.ux * to.uz - from.uz * to.ux, from.ux * to.ux + from.uz * to.uz) *
          (span > 0 ? along / span : 1.0);
      const double c = std::cos(turn), s = std::sin(turn);
      return {a.first + f * (b.first - a.first), a.second + f * (b.second - a.second),
              from.ux * c - from.uz * s, from.ux * s + from.uz * c};
    }
    d -= here.len;
  }
  return {line.path[0].first, line.path[0].second, 1.0, 0.0};
}

// The pit visit. The box lies beside the line where the car leaves it; each loading screen's
// datagrams carry the loading flag for a moment while the car is already at its new place.
constexpr double kPitBoxOffsetM = 40.0;
constexpr double kPitExitS = 3.0; // driving out of the box before the loading screen to the line
constexpr double kPitLaneMps = 8.0;
constexpr double kLoadingS = 0.25;
constexpr double kRefuelLitresPerS = 2.0;
constexpr double kAfterExitS = 1.0; // of driving on the line that still belong to the visit
constexpr unsigned kOnTrackFlag = 1, kLoadingFlag = 4;

} // namespace

// Each lap is a quarter second slower than the one before, the pit visit aside. With a 90 s line
// and a 10 s stop on lap 2, that lap takes 90 + 0.5 + 10 + 3 = 103.5 s.
double LapDrive::lap_time_s(int lap) const {
  return line.lap_time_s + 0.25 * lap + (lap == pit_lap ? pit_seconds + kPitExitS : 0.0);
}

// Adds one second before the line and one after the last lap. Laps of 90.25 s and 90.5 s give 120
// + 5415 + 5430 = 10965.
std::uint32_t LapDrive::frames() const {
  std::uint32_t n = 2 * kDriveHz;
  for (int lap = 1; lap <= laps; ++lap)
    n += lap_frames(lap_time_s(lap));
  return n;
}

// The first 60 datagrams are lap 0. With a first lap of 5415 datagrams, lap 1 covers 60 to 5474;
// whatever comes after the last lap is laps + 1, without an upper end.
int LapDrive::lap_of(std::uint32_t i) const {
  if (i < kDriveHz) return 0;
  std::uint32_t at = kDriveHz;
  for (int lap = 1; lap <= laps; ++lap) {
    at += lap_frames(lap_time_s(lap));
    if (i < at) return lap;
  }
  return laps + 1;
}

namespace {

// Where datagram `i` of `drive` is: its lap, the seconds since that lap began, and the lap's
// last and best completed lap times (ms, -1 before the first).
struct DrivePlace {
  int lap = 0;
  double t = 0;
  double last_ms = -1, best_ms = -1;
};
DrivePlace place_of(const LapDrive& drive, std::uint32_t i) {
  DrivePlace p;
  p.lap = drive.lap_of(i);
  std::uint32_t lap_start = kDriveHz;
  for (int k = 1; k < p.lap && k <= drive.laps; ++k) {
    lap_start += lap_frames(drive.lap_time_s(k));
    p.last_ms = std::round(drive.lap_time_s(k) * 1000.0);
    p.best_ms = p.best_ms < 0 ? p.last_ms : std::min(p.best_ms, p.last_ms);
  }
  // In lap 0 the index lies before lap_start and the unsigned difference would wrap, so `t` stays
  // 0.
  if (p.lap >= 1) p.t = static_cast<double>(i - lap_start) / kDriveHz;
  return p;
}

// The seconds of a lap spent driving on the line (a pit visit aside).
double driving_s(const LapDrive& drive, int lap) {
  // Lap 0 borrows the time of lap 1, and lap laps + 1 that of the last lap, so the speed is
  // defined there as well.
  return drive.line.lap_time_s + 0.25 * std::min(std::max(lap, 1), drive.laps);
}

// The seconds since the pit visit began (the loading screen into the box), or a negative number
// outside the pit lap and before the visit.
double into_visit(const LapDrive& drive, const DrivePlace& p) {
  // The first test keeps a pit_lap of 0, which gives no visit, from matching lap 0.
  if (p.lap < 1 || p.lap != drive.pit_lap) return -1;
  // The visit begins at half the driving time, which at constant speed is halfway round.
  return p.t - driving_s(drive, p.lap) / 2;
}

} // namespace

bool LapDrive::in_pit(std::uint32_t i) const {
  const double in = into_visit(*this, place_of(*this, i));
  return in >= 0 && in < pit_seconds;
}

// With 10 s in the box, in_pit covers the first 10 s of the visit; this also covers the 3 s way
// out and 1 s on the line, up to 14 s.
bool LapDrive::pit_visit(std::uint32_t i) const {
  const double in = into_visit(*this, place_of(*this, i));
  return in >= 0 && in < pit_seconds + kPitExitS + kAfterExitS;
}

json::object LapDrive::fields(std::uint32_t i) const {
  const DrivePlace p = place_of(*this, i);
  const int lap = p.lap;
  const double driving = driving_s(*this, lap);
  const double speed_on_track = line.length_m / driving;
  const double in = into_visit(*this, p);
  // On the line by default; during the visit in the box, then on the way out of it, then back on
  // the line where the car left it.
  double moving_t = p.t, speed = lap == 0 ? 0.0 : speed_on_track, added_fuel = 0;
  bool loading = false;
  PathPoint at = point_at(line, 0.0);
  if (in >= 0 && in < pit_seconds + kPitExitS) {
    const PathPoint left = point_at(line, speed_on_track * driving / 2);
    // To the left of the direction of travel.
    at = {left.x - left.dz * kPitBoxOffsetM, left.z + left.dx * kPitBoxOffsetM, left.dx, left.dz};
    if (in < pit_seconds) {
      speed = 0;
      loading = in < kLoadingS;
      added_fuel = kRefuelLitresPerS * in;
    } else {
      speed = kPitLaneMps;
      // Straight on from the box, less than 8 * 3 = 24 m, parallel to the direction in which the
      // car left the line.
      at.x += at.dx * kPitLaneMps * (in - pit_seconds);
      at.z += at.dz * kPitLaneMps * (in - pit_seconds);
      added_fuel = kRefuelLitresPerS * pit_seconds;
    }
  } else {
    if (in >= 0) {
      // Takes the visit out of the lap time, so the car resumes at the distance where it left and
      // finishes the lap at the line.
      moving_t -= pit_seconds + kPitExitS;
      loading = in - pit_seconds - kPitExitS < kLoadingS;
    }
    // The refuelled amount stays for the rest of the pit lap and for the laps after it.
    if (in >= 0 || (pit_lap >= 1 && lap > pit_lap)) added_fuel = kRefuelLitresPerS * pit_seconds;
    at = point_at(line, lap == 0 ? 0.0 : speed_on_track * moving_t);
  }
  json::object f;
  f["position_x"] = at.x;
  f["position_y"] = 1.5;
  f["position_z"] = at.z;
  f["velocity_x"] = at.dx * speed;
  f["velocity_y"] = 0.0;
  f["velocity_z"] = at.dz * speed;
  f["orientation_w"] = 1.0;
  f["speed_mps"] = speed;
  f["rpm"] = speed > 0 ? 6200.0 : 900.0;
  // Half a litre goes per completed lap, and the level is capped at the capacity: lap 3 after a 10
  // s stop gives 50 - 1 + 20 = 69.
  f["fuel_level"] = std::min(100.0, 50.0 - 0.5 * std::max(0, lap - 1) + added_fuel);
  f["fuel_capacity"] = 100.0;
  f["packet_id"] = static_cast<std::uint64_t>(static_cast<std::uint32_t>(first_packet_id + i));
  f["current_lap"] = lap;
  f["total_laps"] = laps;
  f["last_lap_ms"] = static_cast<std::int64_t>(p.last_ms);
  f["best_lap_ms"] = static_cast<std::int64_t>(p.best_ms);
  f["flags"] = kOnTrackFlag | (loading ? kLoadingFlag : 0u);
  f["throttle_raw"] = speed > 0 ? 230 : 0;
  f["car_id"] = 1234;
  f["gear"] = speed > 0 ? 4 : 0;
  f["suggested_gear"] = 15;
  return f;
}

} // namespace quill::standin
