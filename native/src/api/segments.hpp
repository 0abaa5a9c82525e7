// The route segments of a request path and the one reading of a session id segment. Paths reach
// the route tables as received; they are split first and only an id segment is then decoded, so
// an encoded "/" inside an id never splits it and every other segment compares as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::api {

// The path with every leading and trailing "/" removed, split at each "/"; nothing decoded.
// "/api/runs/" gives api, runs; "/api//runs" gives api, "", runs; "/" and "" give nothing.
std::vector<std::string_view> path_segments(std::string_view path);

// A session id as the client wrote it into one path segment: percent escapes decoded once, the
// result read as UTF-8. A malformed escape ("%", "%4", "%zz") or bytes that are not UTF-8 give
// nothing, which every route answers as its "not found". A segment without escapes is returned
// unchanged, so the ids the program makes read as themselves. "+" stays "+" (only a query turns
// it into a blank).
std::optional<std::string> decode_session_id_segment(std::string_view segment);

} // namespace quill::api
