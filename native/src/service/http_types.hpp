// The local listener's requests and answers as the routes see them, free of the HTTP library.
#pragma once

#include "core/json.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::service {

struct HttpRequest {
  std::string method; // as received, e.g. "GET"
  std::string target; // path and query as received, never decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The path without the query.
  std::string_view path() const;
  // The query text after "?" (empty without one).
  std::string_view query() const;
  // The first value of the header `name` (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// A body produced piece by piece, for a file too large to hold in memory: the listener asks for
// each next chunk as a job of its own on the blocking pool. An empty chunk ends the body; an
// error breaks the answer off (the connection closes). Dropping the stream releases what it holds,
// also when the client left before the end.
class BodyStream {
public:
  virtual ~BodyStream() = default;
  virtual std::expected<std::string, std::string> next_chunk() = 0;
};

// Texts sent one after another as one body, never joined: a text kept for many answers (shared,
// never changed once made) goes out as it is, beside the little each answer adds around it.
using SharedPieces = std::vector<std::shared_ptr<const std::string>>;
// The length at which a JSON answer written here is cut into another piece.
inline constexpr std::size_t kAnswerPieceBytes = 64 * 1024;
// The pieces joined, for a reader that needs the whole text.
std::string shared_pieces_join(const SharedPieces& pieces);

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers; // Content-Type among them
  std::string body;
  // When set, the body comes from here instead of `body`, announced by a Content-Length header
  // of the route's own (without one the connection closes after the body).
  std::shared_ptr<BodyStream> stream;
  // When not empty (and no stream is set), the body is these pieces instead of `body`.
  SharedPieces pieces;

  // `value` as compact JSON with Content-Type application/json.
  static HttpResponse json(unsigned status, const json::value& value);
  // Text that already is compact JSON, with Content-Type application/json.
  static HttpResponse json_text(unsigned status, std::string text);
  // Pieces that together are compact JSON, with Content-Type application/json.
  static HttpResponse json_pieces(unsigned status, SharedPieces pieces);
  // {"detail": code}, the shape of every error answer.
  static HttpResponse error(unsigned status, std::string_view code);
};

} // namespace quill::service

#include <map>

namespace quill::service {

// A query text read as application/x-www-form-urlencoded pairs: "+" is a blank, escapes are
// decoded, a name given twice keeps its last value. Nothing when the text does not decode (a
// percent sign not followed by two hexadecimal digits).
std::optional<std::map<std::string, std::string>> form_query_parse(std::string_view query);

// As form_query_parse, with an empty map for a query that does not decode: for the access check,
// where such a query simply names no token.
std::map<std::string, std::string> form_query_map(std::string_view query);

} // namespace quill::service
