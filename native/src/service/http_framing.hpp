// The HTTP/1.1 framing that both listeners of the service (the local API and the overlay server)
// share, so the two ports answer a faulty request alike: a request header must arrive within its
// time and 64 KiB; one that cannot be read is answered 431 {"detail":"request_header_too_large"}
// (over 64 KiB) or 400 {"detail":"bad_request"} (malformed, or a body length in doubt:
// Content-Length twice, Transfer-Encoding twice, beside a Content-Length or not ending in chunked),
// and the connection then ends, since what follows the fault cannot be told apart from a next
// request. A client that left or went quiet before its header was whole gets no answer.
//
// Also the writing of answers, each piece within the stall time, and the end of a connection after
// an answer that leaves unread bytes behind.
#pragma once

#include "service/http_types.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstddef>

namespace quill::service {

// The largest request header either listener takes.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;
// A write, or a body read, that makes no progress for this long ends the connection.
inline constexpr auto kStallTime = std::chrono::seconds(10);

using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

// Whether a read error is the client's malformed framing (answered 400) rather than its leaving.
bool is_parse_error(const boost::beast::error_code& ec);

// Reads the next request header into `parser` (whose limits it sets) within `limit`; the error of
// the read, if any.
boost::asio::awaitable<boost::beast::error_code>
read_request_head(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                  HeadParser& parser, std::chrono::steady_clock::duration limit);

// After `read_request_head`: true when the request can be taken; otherwise the fault has been
// answered (when it deserves an answer) and the connection closed.
boost::asio::awaitable<bool> take_request_head(boost::beast::tcp_stream& stream,
                                               const boost::beast::error_code& read_error,
                                               const HeadParser& parser);

// Writes `answer` (its body moved out), each piece within the stall time; HEAD gets the header with
// the length a GET would have. True when all of it went out.
boost::asio::awaitable<bool> write_answer(boost::beast::tcp_stream& stream, HttpResponse& answer,
                                          bool head, bool keep_alive, unsigned version);

// Ends the connection after an answer: sends the end of the stream, discards what the client still
// sends (at most a few MiB for a moment), so the answer reaches it before the socket closes, then
// closes.
boost::asio::awaitable<void> close_after_answer(boost::beast::tcp_stream& stream);

// {"detail": code} with `status`, then the end of the connection.
boost::asio::awaitable<void> refuse_request(boost::beast::tcp_stream& stream, unsigned status,
                                            std::string_view code, unsigned version);

} // namespace quill::service
