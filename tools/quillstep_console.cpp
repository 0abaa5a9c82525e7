// quillstep-console: the stand-in game console on the command line.
//
//   quillstep-console [--variant A|B|~|C] [--seed N] [--fields JSON] [--plain]
//       prints one datagram built from the field values, as standard base64 (--plain: not
//       enciphered).
//   quillstep-console --send PORT [--host 127.x.y.z] [--count N] [--rate HZ] [--variant ...]
//       sends a drive of N datagrams (default 600) at HZ per second (default 60) to the loopback
//       port, each with the next packet counter; --fields values override the drive's.
//   quillstep-console --send PORT --laps N [--track NAME] [--pit-lap K] [--rate HZ] ...
//       the lap drive instead: N laps of a built-in track's reference line (default "BB
//       Raceway") with lap counter and lap times, a pit stop halfway round lap K (loading screen
//       into the box, refuelling, out of the box, loading screen back onto the line). The pit
//       visit goes at the console's 60 datagrams a second whatever --rate says: the service
//       times a stop by its clock.
//   --hold-every N (with --send): after every N datagrams prints "sent COUNT" and waits for a
//       line on standard input before sending on, so a caller can let the receiver take in a
//       drive far faster than the console's before more comes (the socket holds only a moment).
#include "core/base64.hpp"
#include "standin_console.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace {

int fail(const std::string& text) {
  std::cerr << "quillstep-console: " << text << '\n';
  return 2;
}

std::optional<unsigned long> number_arg(const std::string& s) {
  try {
    std::size_t used = 0;
    const unsigned long v = std::stoul(s, &used, 0);
    if (used != s.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

} // namespace

int main(int argc, char** argv) {
  using namespace quill;
  std::string variant = "C", host = "127.0.0.1";
  std::uint32_t seed = 0x1234ABCD;
  json::value fields = json::object();
  bool plain = false;
  std::optional<unsigned long> send_port;
  unsigned long count = 600, rate = 60, laps = 0, pit_lap = 0, hold_every = 0;
  std::string track = "BB Raceway";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--plain") {
      plain = true;
      continue;
    }
    auto v = next();
    if (!v) return fail("missing value after " + a);
    if (a == "--variant") {
      variant = *v;
    } else if (a == "--host") {
      host = *v;
    } else if (a == "--track") {
      track = *v;
    } else if (a == "--fields") {
      auto parsed = json::parse(*v);
      if (!parsed || !parsed->is_object()) return fail("--fields needs a JSON object");
      fields = std::move(*parsed);
    } else if (a == "--seed" || a == "--send" || a == "--count" || a == "--rate" ||
               a == "--laps" || a == "--pit-lap" || a == "--hold-every") {
      auto n = number_arg(*v);
      if (!n) return fail("not a number: " + *v);
      if (a == "--seed") {
        if (*n > 0xFFFFFFFFUL) return fail("seed out of range");
        seed = static_cast<std::uint32_t>(*n);
      } else if (a == "--send") {
        if (*n == 0 || *n > 65535) return fail("port out of range");
        send_port = *n;
      } else if (a == "--count") {
        count = *n;
      } else if (a == "--laps") {
        laps = *n;
      } else if (a == "--pit-lap") {
        pit_lap = *n;
      } else if (a == "--hold-every") {
        hold_every = *n;
      } else {
        rate = *n == 0 ? 1 : *n;
      }
    } else {
      return fail("unknown option " + a);
    }
  }

  if (!send_port) {
    auto bytes = plain ? standin::console_plaintext(fields, variant)
                       : standin::console_datagram(fields, variant, seed);
    if (!bytes) return fail(bytes.error());
    std::cout << core::base64_encode(*bytes) << '\n';
    return 0;
  }

  std::optional<standin::LapDrive> drive;
  if (laps > 0) {
    auto line = standin::console_track_line(track);
    if (!line) return fail(line.error());
    drive.emplace();
    drive->line = std::move(*line);
    drive->laps = static_cast<int>(laps);
    drive->pit_lap = static_cast<int>(pit_lap);
    count = drive->frames();
  }
  auto console = standin::LoopbackConsole::open();
  if (!console) return fail(console.error());
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  const auto console_period = std::max(period, std::chrono::nanoseconds(1'000'000'000 / 60));
  auto due = std::chrono::steady_clock::now();
  for (unsigned long i = 0; i < count; ++i) {
    json::object f = drive ? drive->fields(static_cast<std::uint32_t>(i))
                           : standin::console_drive_fields(static_cast<std::uint32_t>(i));
    for (const auto& [k, val] : fields.get_object())
      f[k] = val;
    auto bytes = plain
                     ? standin::console_plaintext(f, variant)
                     : standin::console_datagram(f, variant, seed + static_cast<std::uint32_t>(i));
    if (!bytes) return fail(bytes.error());
    if (auto sent = console->send(*bytes, static_cast<std::uint16_t>(*send_port), host); !sent)
      return fail(sent.error());
    // No hold inside the pit visit: the receiver keeps up with the console's rate, and a pause
    // there would be a gap in the stop as the service times it.
    const bool in_visit = drive && drive->pit_visit(static_cast<std::uint32_t>(i));
    if (hold_every > 0 && (i + 1) % hold_every == 0 && i + 1 < count && !in_visit) {
      std::cout << "sent " << i + 1 << std::endl;
      std::string go;
      // Standard input at its end lets the rest go unheld.
      if (!std::getline(std::cin, go)) hold_every = 0;
      due = std::chrono::steady_clock::now();
    }
    due += in_visit ? console_period : period;
    std::this_thread::sleep_until(due);
  }
  return 0;
}
