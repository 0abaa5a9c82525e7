// Reading wrk's --latency output: p50, p99 and requests per second, printed on one line.
#pragma once

#include <cstdio>
#include <regex>
#include <string>

namespace quill::bench {

inline std::string wrk_field(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string("?");
}

inline void wrk_report(const std::string& label, const std::string& wrk, int label_width = 28) {
  std::printf("%-*s p50 %10s   p99 %10s   %12s req/s\n", label_width, label.c_str(),
              wrk_field(wrk, R"(\s50%\s+(\S+))").c_str(),
              wrk_field(wrk, R"(\s99%\s+(\S+))").c_str(),
              wrk_field(wrk, R"(Requests/sec:\s+(\S+))").c_str());
}

} // namespace quill::bench
