// Helpers of the container tests: fixture runs, a version-3 export into a temporary file, shell
// commands with their output, and files in a scratch folder.
#pragma once

#include "core/json.hpp"
#include "recording/record_container.hpp"


#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>

namespace quill::test {

// "ok" or the error text.
template <class T> std::string outcome(const std::expected<T, std::string>& r) {
  return r ? std::string("ok") : r.error();
}

// A scratch folder removed with the fixture.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    char tmpl[] = "/tmp/quill-container-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline void write_file(const std::filesystem::path& p, recording::ByteView bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline recording::Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return recording::Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command; its standard output and exit status.
inline std::pair<std::string, int> shell(const std::string& command) {
  std::string out;
  int status = -1;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
      out.append(buf, n);
    status = ::pclose(p);
  }
  return {out, status};
}

// A full telemetry table of `rows` rows whose cells depend on `seed`.
inline json::value telemetry(std::size_t rows, int seed = 0) {
  json::object t;
  t["version"] = 1;
  t["columns"] = json::array{"time_s", "speed_kph", "gear", "note"};
  json::array r;
  for (std::size_t i = 0; i < rows; ++i)
    r.push_back(json::array{static_cast<double>(i) / 60.0 + seed, 100.0 + (i % 50) * 0.5 + seed,
                            static_cast<std::int64_t>(1 + i % 6),
                            i % 100 == 0 ? json::value("pit") : json::value(nullptr)});
  t["rows"] = std::move(r);
  t["nominal_hz"] = 60;
  return t;
}

// A full telemetry table of `rows` rows: "time_s" at 60 Hz, then `columns` - 1 channels of random
// doubles in (-range, range), which hardly compress; the same `seed` gives the same table.
inline json::value random_telemetry(std::size_t rows, std::size_t columns, double range,
                                    std::uint64_t seed) {
  json::array names{"time_s"};
  for (std::size_t c = 1; c < columns; ++c)
    names.emplace_back("ch" + std::to_string(c));
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> cell(-range, range);
  json::array out;
  out.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    json::array row;
    row.reserve(columns);
    row.emplace_back(static_cast<double>(r) / 60.0);
    for (std::size_t c = 1; c < columns; ++c)
      row.emplace_back(cell(rng));
    out.push_back(std::move(row));
  }
  return json::object{{"version", 1}, {"columns", std::move(names)}, {"rows", std::move(out)}};
}

// `n` trace points of a lap.
inline json::array trace_points(std::size_t n, int seed = 0) {
  json::array out;
  for (std::size_t i = 0; i < n; ++i) {
    json::object p;
    p["x"] = static_cast<double>(i) + seed;
    p["z"] = -2.5 * static_cast<double>(i);
    p["speed"] = 100 + static_cast<std::int64_t>(i % 7);
    p["throttle"] = 50.5;
    p["brake"] = 0;
    // A member some points hold, null or not: the preview's mask keeps them apart.
    if (i % 3 == 0) p["drs"] = nullptr;
    if (i % 3 == 1) p["drs"] = true;
    out.push_back(std::move(p));
  }
  return out;
}

// A session of `laps` laps, lap k with `rows` rows of telemetry (none when 0) and trace points.
inline json::value session(std::size_t laps, std::size_t rows, bool with_telemetry = true) {
  json::object s;
  s["session_id"] = "s-1";
  s["track_name"] = "Test Ring";
  s["car_name"] = "Test Car";
  json::array ls;
  for (std::size_t k = 1; k <= laps; ++k) {
    json::object lap;
    lap["lap_number"] = static_cast<std::int64_t>(k);
    lap["lap_time_s"] = 90.0 + static_cast<double>(k);
    lap["trace_points"] = trace_points(20, static_cast<int>(k));
    if (with_telemetry && rows > 0) lap["full_telemetry"] = telemetry(rows, static_cast<int>(k));
    ls.push_back(std::move(lap));
  }
  s["laps"] = std::move(ls);
  return s;
}

// The session's laps without their full telemetry (the archive's view for the export writer),
// and a reader that answers each lap's telemetry from `source` (null when it has none).
inline recording::FullLapReader reader_of(const json::value& source) {
  std::map<std::int64_t, json::value> by_lap;
  for (const json::value& lap : source.at("laps").as_array())
    by_lap[lap.at("lap_number").to_number<std::int64_t>()] =
        lap.as_object().contains("full_telemetry") ? lap.at("full_telemetry") : json::value();
  return [by_lap](std::int64_t n) -> json::Result {
    auto it = by_lap.find(n);
    return it == by_lap.end() ? json::value(nullptr) : it->second;
  };
}

inline json::value without_telemetry(json::value s) {
  for (json::value& lap : s.at("laps").as_array())
    lap.as_object().erase("full_telemetry");
  return s;
}

// What `write` writes into a fresh unlinked file, as bytes, or its error.
inline std::expected<recording::Bytes, std::string>
written_bytes(const std::function<std::expected<void, std::string>(int fd)>& write) {
  char tmpl[] = "/tmp/quill-export-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ::unlink(tmpl);
  auto r = write(fd);
  recording::Bytes out;
  if (r) {
    const off_t size = ::lseek(fd, 0, SEEK_CUR);
    out.resize(static_cast<std::size_t>(size));
    if (::pread(fd, out.data(), out.size(), 0) != size) out.clear();
  }
  ::close(fd);
  if (!r) return std::unexpected(r.error());
  return out;
}

// A version-3 export of `source` (telemetry read through reader_of) as bytes, or the error.
inline std::expected<recording::Bytes, std::string> export_v3(const json::value& source) {
  return written_bytes([&](int fd) {
    return recording::record_write_v3(fd, without_telemetry(source), reader_of(source));
  });
}

} // namespace quill::test
