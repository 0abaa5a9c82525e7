#include "core/digest.hpp"

#include <sodium.h>

namespace quill::core {

Sha256 sha256_digest(std::span<const std::uint8_t> bytes) {
  // The hash itself has no failure path; the library is initialised once before first use.
  [[maybe_unused]] static const int sodium_state = sodium_init();
  Sha256 out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

Sha256 sha256_digest(std::string_view bytes) {
  return sha256_digest(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string hex_of(const Sha256& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_of(sha256_digest(bytes)); }

Sha256Stream::Sha256Stream() {
  [[maybe_unused]] static const int sodium_state = sodium_init();
  crypto_hash_sha256_init(&state_);
}

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  crypto_hash_sha256_update(&state_, bytes.data(), bytes.size());
}

Sha256 Sha256Stream::finish() {
  Sha256 out{};
  crypto_hash_sha256_final(&state_, out.data());
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

} // namespace quill::core
