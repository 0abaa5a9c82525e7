// quillstep-op: reads one JSON operation request per line from standard input and answers each on
// one line of standard output through the core dispatcher: the compact JSON value, or
// {"error": text} for an error text (a line that is not JSON answers the reader's message so).
#include "core/dispatch.hpp"

#include <iostream>
#include <string>

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    quill::json::Result result = [&]() -> quill::json::Result {
      auto request = quill::json::parse(line);
      if (!request) return std::unexpected(request.error());
      return quill::core::core_dispatch_op(*request);
    }();
    if (result) {
      std::cout << quill::json::write_compact(*result) << '\n';
    } else {
      quill::json::object err;
      err["error"] = result.error();
      std::cout << quill::json::write_compact(err) << '\n';
    }
    std::cout.flush();
  }
  return 0;
}
