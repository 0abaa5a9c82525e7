// The cloud vault's two transfers: one archived session sent to the driver's vault as a
// recording file, and one vault record brought back into the local run archive. Both run on the
// request's own thread with a client of their own (600 s for the whole exchange) and never hold
// the archive lock during a transfer: the lock is taken only for the credential check, for the
// import's working copy and for its final comparison and save.
#pragma once

#include "api/import_services.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quill::community {

using api::ApiResult;
using core::ApiError;

inline constexpr std::chrono::milliseconds kVaultTimeLimit{600'000};
inline constexpr std::uint64_t kVaultRecordMaxBytes = 83'886'080;
inline constexpr std::size_t kVaultAnswerLimit = 65'536;
inline constexpr std::string_view kVaultImportFileName = "cloud-session.quillstep";
inline constexpr int kVaultImportAttempts = 3;

struct VaultServices {
  api::ArchiveServices archive; // run reads, persistence and working copies of export and import
  std::chrono::milliseconds time_limit = kVaultTimeLimit; // shortened by tests only
};

// POST /api/community/vault/upload (path ending "/upload") or /restore with its body.
ApiResult vault_upload_route(const service::ServiceState& state, std::string_view path,
                             std::string_view body, const VaultServices& services);

// Sends the file at `file` (1 to 83,886,080 bytes) from disk; the service's answer object.
ApiResult vault_upload(std::string_view token, const std::filesystem::path& file,
                       std::chrono::milliseconds time_limit = kVaultTimeLimit);

// The record's bytes, checked against their announced length and SHA-256. `record_id` is the
// hyphenated lower-case UUID.
std::expected<std::string, ApiError>
vault_download(std::string_view token, std::string_view record_id,
               std::chrono::milliseconds time_limit = kVaultTimeLimit);

// Imports downloaded record bytes as a recording file named "cloud-session.quillstep".
ApiResult vault_import_record(const service::ServiceState& state, const VaultServices& services,
                              std::string_view bytes);

} // namespace quill::community
