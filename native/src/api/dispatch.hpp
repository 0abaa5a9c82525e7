// The first routing stage: the routes that take locks of their own, run before the profile
// check or answer from the status snapshots, then the run reads on working copies and everything
// else under the archive mutex through the second-level router.
#pragma once

#include "api/handlers.hpp"

#include <variant>

namespace quill::api {

// Runs on the request's blocking-pool thread. A handler that throws leaves every lock it held
// poisoned (later users answer 500 "state_unavailable"); the exception reaches the caller.
ApiResult api_dispatch(const ApiHandlers& handlers, const ServiceState& state,
                       const ApiRequest& request);

// The same answer, as JSON or as the compact JSON text a cached read answers with, whole or in
// shared pieces (a kept run text among them).
using ApiAnswer = std::variant<json::value, std::string, service::SharedPieces>;
std::expected<ApiAnswer, ApiError> api_dispatch_answer(const ApiHandlers& handlers,
                                                       const ServiceState& state,
                                                       const ApiRequest& request);

// The answer as the compact JSON text it is sent as.
std::string api_answer_text(const ApiAnswer& answer);

} // namespace quill::api
