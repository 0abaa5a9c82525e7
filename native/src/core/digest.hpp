// SHA-256 of a byte sequence, raw or as hexadecimal text. Neither can fail.
#pragma once

#include <sodium.h>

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

// A digest as 64 lower-case hexadecimal characters.
std::string hex_of(const Sha256& digest);

// SHA-256 over data that arrives in pieces (a file read block by block).
class Sha256Stream {
public:
  Sha256Stream();
  void update(std::span<const std::uint8_t> bytes);
  Sha256 finish();

private:
  crypto_hash_sha256_state state_;
};

} // namespace quill::core
