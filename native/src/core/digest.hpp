// SHA-256 of a byte sequence, raw or as hexadecimal text, in one call or in pieces. None fails.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// The hash library's context, named here so that its header stays out of this one.
struct evp_md_ctx_st;

namespace quill::core {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256_digest(std::span<const std::uint8_t> bytes);
Sha256 sha256_digest(std::string_view bytes);

// 64 lower-case hexadecimal characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
// A digest already taken, as 64 lower-case hexadecimal characters.
std::string digest_hex(const Sha256& digest);

// SHA-256 over bytes given in pieces: the digest of their concatenation, without building it.
// Movable, not copyable.
class Sha256Stream {
public:
  Sha256Stream();
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  Sha256 finish();

private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> state_; // the library's hash state
};

// A digest as 64 lower-case hexadecimal characters.
std::string digest_hex(const Sha256& digest);

// The digest of a file read in 256 KiB pieces, as hexadecimal text; the error is the system's.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

} // namespace quill::core
