// The live WebSocket stream "/ws/live": the service's only push channel. The upgrade route checks
// the handshake itself (so a refusal carries this service's own texts), the profile named by the
// query member "profile_id" and then accepts; each accepted connection is a session task of its
// own on the connection's strand that sends the engine's current track identification (only for
// a recognised track) and then every event of the live event stream as one compact text frame,
// until the client leaves, the service stops or the connection's profile stops being the active
// one. Whatever the client sends apart from a Close frame is ignored; the session's own Close
// frames carry no status code.
//
// WebSocket settings: messages up to 64 MiB and frames up to 16 MiB (beyond either the
// connection is closed with code 1009); masked client frames only; no subprotocol, no
// compression, no limit on data waiting to be written.
#pragma once

#include "service/modules.hpp"

#include <chrono>
#include <optional>

namespace quill::service {

inline constexpr std::size_t kLiveWsMessageLimit = 64ull * 1024 * 1024;
inline constexpr std::size_t kLiveWsFrameLimit = 16ull * 1024 * 1024;
// After its Close frame a session waits this long for the client's, then drops the connection.
// The service's shutdown waits as long for its sessions to end.
inline constexpr std::chrono::seconds kLiveWsCloseWait{5};

// The first failing handshake check as its refusal (405, 400 or 426 with a plain-text body), or
// nothing when the request may be upgraded.
std::optional<HttpResponse> live_ws_handshake_refusal(const HttpRequest& request);

// The opening track message from the engine's "runtime" section, or null when no track is
// recognised there.
json::value live_ws_track_message(const json::value& runtime);

// The route `ServiceModules::live_ws` is bound to: `live_ws_upgrade_route` with `check` as the
// profile check of the upgrade and of every session.
LiveWsRoute live_ws_upgrade_route(RequestProfileCheck check);

} // namespace quill::service
