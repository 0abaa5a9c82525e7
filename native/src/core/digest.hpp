// SHA-256 of a byte sequence, raw or as hexadecimal text, at once or fed in pieces. None can fail.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quill::core {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256_digest(std::span<const std::uint8_t> bytes);
Sha256 sha256_digest(std::string_view bytes);

// 64 lower-case hexadecimal characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// The digest of bytes that arrive in pieces, for texts too large to hold at once.
class Sha256Stream {
public:
  Sha256Stream();
  void update(std::string_view bytes);
  // The digest of everything fed so far; the stream is not to be fed after it.
  Sha256 finish();

private:
  alignas(8) std::array<std::uint8_t, 104> state_{}; // the library's hash state
};

// A digest as 64 lower-case hexadecimal characters.
std::string digest_hex(const Sha256& digest);

// The digest of a file read in 256 KiB pieces, as hexadecimal text; the error is the system's.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

} // namespace quill::core
