// The client side of the OBS WebSocket protocol version 5 as QuillStep uses it: one short session
// per control action on 127.0.0.1, identified (with the protocol's password authentication when
// OBS asks), strictly sequential requests, and every transport or protocol failure mapped to one
// 409 "obs_" code. All of it is blocking on the calling thread, bounded by 2 s to connect, 3 s per
// socket operation and one 15 s deadline for the whole session after the handshake.
#pragma once

#include "core/api_error.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quill::obs {

// Every OBS control failure but an unknown action: status 409 and an "obs_" code.
inline core::ApiError obs_error(const char* code) { return {409, code}; }

// A log line: (level, message).
using ObsLog = std::function<void(std::string_view level, std::string_view message)>;

class ObsSession;

// Ends the network waits of the sessions opened with it, from any thread: the session under way
// has its socket closed at once (its pending step fails as a lost connection, or as a failed
// connect while it connects), and a session opened afterwards fails at its first step. The service
// cancels on its shutdown, so a slow OBS holds neither the request that talks to it nor the stop
// for the session's bounds.
class ObsCancel {
public:
  void cancel();
  bool cancelled() const;

private:
  friend class ObsSession;
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  ObsSession* current_ = nullptr;
};

struct ObsSessionDelete {
  void operator()(ObsSession* s) const;
};
using ObsSessionPtr = std::unique_ptr<ObsSession, ObsSessionDelete>;

// Opens and identifies a session with OBS on 127.0.0.1:port. The password is used only when OBS
// asks for authentication. A request that OBS refuses is logged at WARNING through `log` with its
// type, OBS's code and OBS's comment.
// `cancel`, when given, outlives the session.
std::expected<ObsSessionPtr, core::ApiError> obs_connect(std::uint16_t port,
                                                         std::string_view password, ObsLog log = {},
                                                         ObsCancel* cancel = nullptr);

// One request; answers its responseData (null when absent).
std::expected<boost::json::value, core::ApiError>
obs_request(ObsSession& session, std::string_view request_type, const boost::json::object& data);

std::expected<void, core::ApiError> obs_ws_send_json(ObsSession& session,
                                                     const boost::json::value& v);
std::expected<boost::json::value, core::ApiError> obs_ws_recv_json(ObsSession& session);

// Sends a close frame without a status code (failures ignored) and closes the socket.
void obs_close(ObsSession& session);

std::string obs_auth_string(std::string_view password, std::string_view salt,
                            std::string_view challenge);

// For tests: moves the session deadline (normally 15 s after the handshake).
void obs_session_set_deadline(ObsSession& session, std::chrono::steady_clock::time_point when);

} // namespace quill::obs
