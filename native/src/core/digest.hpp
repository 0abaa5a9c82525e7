// SHA-256 of a byte sequence, raw or as hexadecimal text, in one call or in pieces. None fails.
#pragma once

#include <array>
#include <cstdint>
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

// SHA-256 over bytes given in pieces: the digest of their concatenation, without building it.
class Sha256Stream {
public:
  Sha256Stream();
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  Sha256 finish();

private:
  alignas(8) std::array<unsigned char, 128> state_; // the library's hash state
};

} // namespace quill::core
