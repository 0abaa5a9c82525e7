// A stand-in for the game console, for tests and development runs on loopback: it builds a
// plaintext telemetry datagram of any packet variant from field values and enciphers it with the
// same code the relay uses to re-encipher, and it can answer heartbeats with a stream of
// datagrams over UDP. It sends only to 127.0.0.0/8.
#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quill::standin {

using Bytes = std::vector<std::uint8_t>;

// The plaintext of `variant` ("A", "B", "~", "C"): the packet magic at byte 0, every member of
// `fields` (an object keyed by the layout's JSON names, as packet_fields_to_json writes them)
// at its offset, every other byte zero. A float given as null is written as a NaN. Unknown names,
// names the variant does not carry, and values out of their type's range are errors.
std::expected<Bytes, std::string> console_plaintext(const json::value& fields,
                                                    std::string_view variant);

// Enciphers a plaintext as `variant` with `seed`, exactly as the relay does.
std::expected<Bytes, std::string> console_encipher(std::span<const std::uint8_t> plaintext,
                                                   std::string_view variant, std::uint32_t seed);

// console_plaintext, then console_encipher.
std::expected<Bytes, std::string> console_datagram(const json::value& fields,
                                                   std::string_view variant, std::uint32_t seed);

// A UDP socket bound to 127.0.0.1 (port 0: the system chooses) that sends datagrams to loopback
// ports and can wait for a heartbeat byte.
class LoopbackConsole {
public:
  // Binds `host` (a 127.x.y.z address) and `port` (0: the system chooses).
  static std::expected<LoopbackConsole, std::string> open(std::uint16_t port = 0,
                                                          std::string_view host = "127.0.0.1");
  LoopbackConsole(LoopbackConsole&&) noexcept;
  LoopbackConsole& operator=(LoopbackConsole&&) noexcept;
  LoopbackConsole(const LoopbackConsole&) = delete;
  LoopbackConsole& operator=(const LoopbackConsole&) = delete;
  ~LoopbackConsole();

  std::uint16_t port() const { return port_; }
  // Sends one datagram to `host`:`port`; `host` must be a 127.x.y.z address.
  std::expected<void, std::string> send(std::span<const std::uint8_t> bytes, std::uint16_t port,
                                        std::string_view host = "127.0.0.1") const;
  // Waits up to `timeout_ms` for one datagram; answers its bytes and the sender's port.
  std::expected<std::pair<Bytes, std::uint16_t>, std::string> receive(int timeout_ms) const;

private:
  explicit LoopbackConsole(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A moving car for streams: datagram number `i` of a drive at `speed_mps` along +x, with the
// packet counter `first_packet_id + i`, as field values for console_plaintext.
json::object console_drive_fields(std::uint32_t i, std::uint32_t first_packet_id = 1000,
                                  double speed_mps = 40.0);

// A built-in track's reference line: one real lap's path of (x, z) points in the direction of
// travel, starting at the line, and the time that lap took.
struct TrackLine {
  std::string name;
  std::vector<std::pair<double, double>> path;
  double lap_time_s = 0;
  double length_m = 0; // of the closed path
};

// The reference lines shipped in tools/track_data.
std::filesystem::path console_track_data_file();

// The line of the track named `name` in `file`.
std::expected<TrackLine, std::string>
console_track_line(std::string_view name = "BB Raceway",
                   const std::filesystem::path& file = console_track_data_file());

// A lap drive: one second on the grid (lap counter 0), `laps` laps round the line at 60
// datagrams a second, lap N taking the line's lap time + N * 0.25 s, then one second after the
// flag (counter laps + 1, so the last lap ends as well). The counters, last and best lap times
// follow, as the game sends them. With `pit_lap` set, the car makes a pit stop halfway round that
// lap as the game shows one: a loading screen moves it off the line into its pit box, where it
// stands for `pit_seconds` while its fuel rises; it drives out of the box for a few seconds, and a
// second loading screen puts it back on the line where it left it, at racing speed. That lap takes
// as much longer, and the fuel taken in stays in the tank.
struct LapDrive {
  TrackLine line;
  int laps = 3;
  std::uint32_t first_packet_id = 1000;
  int pit_lap = 0;
  double pit_seconds = 8.0;
  // The number of datagrams of the whole drive.
  std::uint32_t frames() const;
  // The lap counter of datagram `i` (0 on the grid, laps + 1 after the flag).
  int lap_of(std::uint32_t i) const;
  // The time of lap `lap` (1-based) in seconds, a pit stop included.
  double lap_time_s(int lap) const;
  // Whether datagram `i` is sent while the car stands in the pit box.
  bool in_pit(std::uint32_t i) const;
  // Whether datagram `i` belongs to the pit visit: from the loading screen into the box to a
  // second after the one back onto the line. The service times a stop by its own clock (a second
  // standing with half a second of refuelling, half a second of driving after the exit), so a
  // sender faster than the console sends these datagrams at the console's 60 a second.
  bool pit_visit(std::uint32_t i) const;
  // The field values of datagram `i`, for console_plaintext.
  json::object fields(std::uint32_t i) const;
};

} // namespace quill::standin
