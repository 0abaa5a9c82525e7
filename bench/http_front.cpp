// The front of the local listener under load: wrk against the real service on 127.0.0.1, once
// with the token (the request passes the access check and runs its route on the blocking pool)
// and once without (refused on its header, answered and closed). Prints p50, p99 and requests
// per second of each; the goal is p99 under 5 ms for both, a refusal no slower than a pass.
#include "service/embedded.hpp"
#include "service/service_support.hpp"
#include "wrk_report.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

using namespace quill;

namespace {

void report(const std::string& label, const std::string& wrk) { bench::wrk_report(label, wrk, 28); }

} // namespace

int main() {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::puts("http_front: wrk is not installed (scripts/setup-deps installs it)");
    return 0;
  }
  char pattern[] = "/tmp/quill-bench-http-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  service::EmbeddedServiceConfig config;
  config.data_dir = std::filesystem::path(pattern) / "data";
  config.log_sink = [](std::string_view, std::string_view) {};
  auto svc = service::service_start(std::move(config));
  if (!svc) {
    std::fprintf(stderr, "http_front: %s\n", svc.error().c_str());
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(svc->port) + "/health";
  const std::string wrk = "wrk -t2 -c64 -d10s --latency ";
  report("GET /health with the token",
         service::testing::run_capture(wrk + "-H 'Authorization: Bearer " + svc->token + "' " +
                                       url + " 2>&1"));
  report("GET /health without a token", service::testing::run_capture(wrk + url + " 2>&1"));
  auto stopped = service::service_stop(*svc);
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
  return stopped ? 0 : 1;
}
