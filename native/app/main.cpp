// The quillstep executable. A command line that asks for the native host runs the core without a
// window; any other start opens the desktop application.
#include "core/native_host.hpp"
#include "desktop/src/shell.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  // A parent that closes our output pipe must see a write error, not kill us mid-save.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string_view> args(argv, argv + argc);
  if (quill::core::native_host_requested(args)) {
    std::span<const std::string_view> rest(args);
    auto result = quill::core::native_host_main(rest.empty() ? rest : rest.subspan(1));
    if (result) return 0;
    std::string line = "Embedded service: " + result.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return quill::desktop::app_run(argc, argv);
}
