// SHA-256 of a byte sequence, raw or as hexadecimal text. Neither can fail.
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

// A digest fed piece by piece, for files and downloads too large to hold at once.
class Sha256Stream {
public:
  Sha256Stream();
  void update(const void* data, std::size_t size);
  // 64 lower-case hexadecimal characters; the stream is finished afterwards.
  std::string hex();

private:
  alignas(16) unsigned char state_[208];
};

// The digest of a file read in 256 KiB pieces; the error is the system's text.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

} // namespace quill::core
