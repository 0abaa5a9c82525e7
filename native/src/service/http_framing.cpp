#include "service/http_framing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <iterator>
#include <vector>

namespace quill::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// After a refusal the rest of what the client sends is discarded, at most this much and for
// this long, so that our answer reaches it before the connection is closed (closing with unread
// bytes would reset the connection and could drop the answer).
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Framing the parser lets through that still leaves a body's length in doubt: Content-Length
// given more than once (even with one value), or Transfer-Encoding given more than once, beside
// a Content-Length, or not ending in chunked.
bool ambiguous_framing(const HeadParser& parser) {
  const auto& h = parser.get();
  const auto count = [&h](http::field f) {
    const auto [first, last] = h.equal_range(f);
    return std::distance(first, last);
  };
  const auto lengths = count(http::field::content_length);
  const auto codings = count(http::field::transfer_encoding);
  if (lengths > 1 || codings > 1) return true;
  if (codings == 1 && (lengths == 1 || !parser.chunked())) return true;
  if (lengths == 1 && h[http::field::content_length].find(',') != beast::string_view::npos)
    return true;
  return false;
}

} // namespace

bool is_parse_error(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  switch (static_cast<http::error>(ec.value())) {
  case http::error::bad_line_ending:
  case http::error::bad_method:
  case http::error::bad_target:
  case http::error::bad_version:
  case http::error::bad_field:
  case http::error::bad_value:
  case http::error::bad_content_length:
  case http::error::bad_transfer_encoding:
  case http::error::bad_chunk:
  case http::error::bad_chunk_extension:
  case http::error::bad_obs_fold:
  case http::error::multiple_content_length:
    return true;
  default:
    return false;
  }
}

asio::awaitable<beast::error_code> read_request_head(beast::tcp_stream& stream,
                                                     beast::flat_buffer& buffer, HeadParser& parser,
                                                     std::chrono::steady_clock::duration limit) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  stream.expires_after(limit);
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  stream.expires_never();
  co_return ec;
}

asio::awaitable<bool> take_request_head(beast::tcp_stream& stream,
                                        const beast::error_code& read_error,
                                        const HeadParser& parser) {
  if (read_error) {
    // A header too large or malformed is answered; a client that left or went quiet is not.
    if (read_error == http::error::header_limit)
      co_await refuse_request(stream, 431, "request_header_too_large", 11);
    else if (is_parse_error(read_error))
      co_await refuse_request(stream, 400, "bad_request", 11);
    else {
      beast::error_code ec;
      stream.socket().close(ec);
    }
    co_return false;
  }
  if (ambiguous_framing(parser)) {
    co_await refuse_request(stream, 400, "bad_request", parser.get().version());
    co_return false;
  }
  co_return true;
}

namespace {

// An answer whose body is shared pieces: the header with their whole length, then each piece as
// it is, every write within the stall time.
asio::awaitable<bool> write_pieces(beast::tcp_stream& stream, HttpResponse& r, bool head,
                                   bool keep_alive, unsigned version) {
  http::response<http::empty_body> res{static_cast<http::status>(r.status), version};
  for (auto& [k, v] : r.headers)
    res.insert(k, v);
  std::uint64_t length = 0;
  for (const auto& piece : r.pieces)
    length += piece ? piece->size() : 0;
  res.content_length(length);
  res.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> sr{res};
  stream.expires_after(kStallTime);
  auto [hec, hn] = co_await http::async_write_header(stream, sr, use_tuple);
  bool ok = !hec;
  std::vector<asio::const_buffer> buffers;
  for (const auto& piece : r.pieces)
    if (piece && !piece->empty()) buffers.emplace_back(piece->data(), piece->size());
  beast::buffers_suffix<std::vector<asio::const_buffer>> rest(buffers);
  while (ok && !head && beast::buffer_bytes(rest) > 0) {
    stream.expires_after(kStallTime);
    auto [ec, n] = co_await stream.async_write_some(rest, use_tuple);
    ok = !ec;
    rest.consume(n);
  }
  stream.expires_never();
  r.pieces.clear();
  co_return ok;
}

} // namespace

asio::awaitable<bool> write_answer(beast::tcp_stream& stream, HttpResponse& r, bool head,
                                   bool keep_alive, unsigned version) {
  if (!r.pieces.empty()) co_return co_await write_pieces(stream, r, head, keep_alive, version);
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  for (auto& [k, v] : r.headers)
    res.insert(k, v);
  res.body() = std::move(r.body);
  res.prepare_payload();
  res.keep_alive(keep_alive);
  http::response_serializer<http::string_body> sr{res};
  bool ok = true;
  if (head) {
    stream.expires_after(kStallTime);
    auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple);
    ok = !ec;
  } else {
    while (ok && !sr.is_done()) {
      stream.expires_after(kStallTime);
      auto [ec, n] = co_await http::async_write_some(stream, sr, use_tuple);
      ok = !ec;
    }
  }
  stream.expires_never();
  co_return ok;
}

asio::awaitable<void> close_after_answer(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kDrainTime);
  std::size_t drained = 0;
  char sink[16 * 1024];
  while (drained < kDrainLimit) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (rec) break;
    drained += n;
  }
  stream.expires_never();
  stream.socket().close(ec);
}

asio::awaitable<void> refuse_request(beast::tcp_stream& stream, unsigned status,
                                     std::string_view code, unsigned version) {
  HttpResponse r = HttpResponse::error(status, code);
  co_await write_answer(stream, r, false, false, version);
  co_await close_after_answer(stream);
}

} // namespace quill::service
