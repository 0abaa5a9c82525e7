/*
 * Splits a raw request path into views of its segments and decodes one segment on its own as a
 * session id.
 */
#include "api/segments.hpp"

#include "core/utf8.hpp"

#include <boost/url/pct_string_view.hpp>

namespace quill::api {

// The views point into the caller's buffer, which must outlive them.
std::vector<std::string_view> path_segments(std::string_view path) {
  const auto first = path.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  path = path.substr(first, path.find_last_not_of('/') - first + 1);
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    // For the last segment `slash` is npos, and substr cuts the oversized count at the end.
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::optional<std::string> decode_session_id_segment(std::string_view segment) {
  auto escaped =
      boost::urls::make_pct_string_view(boost::urls::string_view(segment.data(), segment.size()));
  if (!escaped) return std::nullopt;
  // Decoding follows splitting, so "a%2Fb" becomes the one id "a/b".
  std::string decoded = escaped->decode();
  if (!core::utf8_valid(decoded)) return std::nullopt;
  return decoded;
}

} // namespace quill::api
