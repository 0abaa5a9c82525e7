#include "core/digest.hpp"

#include <sodium.h>

namespace quill::core {

namespace {

// The hash itself has no failure path; the library is initialised once before first use.
void sodium_ready() { [[maybe_unused]] static const int sodium_state = sodium_init(); }

crypto_hash_sha256_state* stream_state(std::array<unsigned char, 128>& bytes) {
  static_assert(sizeof(crypto_hash_sha256_state) <= 128);
  static_assert(alignof(crypto_hash_sha256_state) <= 8);
  return reinterpret_cast<crypto_hash_sha256_state*>(bytes.data());
}

} // namespace

Sha256Stream::Sha256Stream() : state_{} {
  sodium_ready();
  crypto_hash_sha256_init(stream_state(state_));
}

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  crypto_hash_sha256_update(stream_state(state_), bytes.data(), bytes.size());
}

void Sha256Stream::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256 Sha256Stream::finish() {
  Sha256 out{};
  crypto_hash_sha256_final(stream_state(state_), out.data());
  return out;
}

Sha256 sha256_digest(std::span<const std::uint8_t> bytes) {
  sodium_ready();
  Sha256 out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

Sha256 sha256_digest(std::string_view bytes) {
  return sha256_digest(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  Sha256 d = sha256_digest(bytes);
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

} // namespace quill::core
