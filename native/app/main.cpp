// The quillstep executable. A command line that asks for the native host runs the core without a
// window. Until the desktop window exists, a plain start runs the embedded service in the
// foreground for a user at a terminal.
#include "core/native_host.hpp"
#include "service/host_mode.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {
int exit_with(const std::expected<void, std::string>& result) {
  if (result) return 0;
  std::string line = "Embedded service: " + result.error() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}
} // namespace

int main(int argc, char** argv) {
  // A parent that closes our output pipe must see a write error, not kill us mid-save.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string_view> args(argv, argv + argc);
  if (quill::core::native_host_requested(args)) {
    std::span<const std::string_view> rest(args);
    return exit_with(quill::core::native_host_main(rest.empty() ? rest : rest.subspan(1)));
  }
  return exit_with(quill::service::foreground_service_main());
}
