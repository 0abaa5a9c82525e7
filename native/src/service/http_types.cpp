/*
 * Reads a request's target and headers as views into the request, so those views must not outlive
 * it, and builds JSON answers that share one path for status and content type. A value is written
 * in pieces first; a single piece becomes the plain body, more become shared pieces. Query text is
 * decoded into a map, by a strict reader that reports failure and a lenient one that turns failure
 * into an empty map.
 */
#include "service/http_types.hpp"

#include <boost/url/params_view.hpp>

#include <algorithm>

namespace quill::service {

namespace {
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Folds ASCII letters only, whatever the locale; other bytes must match exactly.
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}
} // namespace

std::string_view HttpRequest::path() const {
  std::string_view t = target;
  // Without a "?" find gives npos, and the view then covers the whole target.
  return t.substr(0, t.find('?'));
}

std::string_view HttpRequest::query() const {
  std::string_view t = target;
  const auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return std::string_view(v);
  return std::nullopt;
}

HttpResponse HttpResponse::json(unsigned status, const json::value& value) {
  // A long answer (the whole run list runs to tens of megabytes) goes out in pieces.
  std::vector<std::string> pieces = json::write_compact_pieces(value, kAnswerPieceBytes);
  if (pieces.size() == 1) return json_text(status, std::move(pieces.front()));
  SharedPieces shared;
  shared.reserve(pieces.size());
  for (std::string& piece : pieces)
    shared.push_back(std::make_shared<const std::string>(std::move(piece)));
  return json_pieces(status, std::move(shared));
}

HttpResponse HttpResponse::json_text(unsigned status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(text);
  return r;
}

HttpResponse HttpResponse::json_pieces(unsigned status, SharedPieces pieces) {
  // The body stays empty here, as the pieces take its place.
  HttpResponse r = json_text(status, std::string());
  r.pieces = std::move(pieces);
  return r;
}

std::string shared_pieces_join(const SharedPieces& pieces) {
  std::size_t size = 0;
  // Null pieces count as zero here and are skipped below, so the reserved size matches what is
  // appended.
  for (const auto& piece : pieces)
    size += piece ? piece->size() : 0;
  std::string out;
  out.reserve(size);
  for (const auto& piece : pieces)
    if (piece) out.append(*piece);
  return out;
}

HttpResponse HttpResponse::error(unsigned status, std::string_view code) {
  json::object body;
  body["detail"] = code;
  return json(status, body);
}

std::optional<std::map<std::string, std::string>> form_query_parse(std::string_view query) {
  std::map<std::string, std::string> out;
  if (query.empty()) return out;
  try {
    boost::urls::encoding_opts opt;
    opt.space_as_plus = true;
    // Building the view checks the escapes and throws on a malformed one, which the catch turns
    // into nothing.
    boost::urls::params_view params(boost::urls::string_view(query.data(), query.size()), opt);
    // Assigning lets a later pair overwrite an earlier one: "a=1&b=x+y&a=2" gives a = "2" and b =
    // "x y".
    for (auto p : params)
      out[std::string(p.key)] = std::string(p.value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

std::map<std::string, std::string> form_query_map(std::string_view query) {
  auto parsed = form_query_parse(query);
  return parsed ? std::move(*parsed) : std::map<std::string, std::string>();
}

} // namespace quill::service
