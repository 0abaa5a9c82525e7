// The research request runner: every request of the research worker to the community web
// service. One run is one exchange with a client of its own, driven by a libcurl multi handle on
// the calling thread (a blocking-pool thread of the service, or any plain thread), so no runtime
// thread is ever held. The service's shutdown signal wakes the run at once (curl_multi_wakeup)
// and abandons the exchange, connection and upload file included.
//
// An upload streams a file from disk at a limited pace: the body's reader pauses the transfer
// before each chunk of at most 32,768 bytes until its 62.5 ms have passed. Length and SHA-256 are
// declared in headers before the body starts; what actually goes out is counted and hashed
// again, and a file that changed meanwhile aborts the exchange rather than sending a body that
// differs from its headers.
#pragma once

#include "accounts/community_client.hpp"
#include "service/shutdown.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quill::community {

using accounts::CommunityAnswer;
using core::ApiError;

inline constexpr std::string_view kResearchPathPrefix = "/api/desktop/research/";
inline constexpr std::uint64_t kResearchUploadMaxBytes = 16'777'216;
inline constexpr std::size_t kResearchUploadChunk = 32'768;
inline constexpr std::size_t kResearchAnswerLimit = 65'536;

struct ResearchRequest {
  std::string token;                                // always sent as a bearer token
  std::string path;                                 // under kResearchPathPrefix
  std::optional<std::string> json_body;             // POST with this JSON text
  std::optional<std::filesystem::path> upload_file; // POST with this file's bytes
  std::optional<std::string> generation;            // X-QuillStep-Research-Generation
};

// The fixed limits of a run; tests shorten them.
struct ResearchRunnerLimits {
  std::chrono::milliseconds total{90'000};    // the whole exchange
  std::chrono::nanoseconds pause{62'500'000}; // before each chunk read of an upload
};

using ResearchResult = std::expected<CommunityAnswer, ApiError>;

// Runs one request to its end on the calling thread (which must be allowed to block). 503
// "research_cancelled" as soon as `cancel` is shutting down (also before anything is sent);
// nothing is retried. The upload file stays the caller's.
ResearchResult research_upload_run(service::ShutdownReceiver cancel, const ResearchRequest& request,
                                   const ResearchRunnerLimits& limits = {});

// The same against a given endpoint, with the path already checked.
ResearchResult research_request_or_cancel(service::ShutdownReceiver& cancel,
                                          const accounts::CommunityEndpoint& endpoint,
                                          const ResearchRequest& request,
                                          const ResearchRunnerLimits& limits);

} // namespace quill::community
