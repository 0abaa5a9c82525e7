/*
 * Draws bytes from libsodium's generator and turns them into tokens, alphanumeric texts and UUIDs.
 * Each public function passes the one-time initialisation check before it draws, either directly
 * or through random_bytes, and returns a failure as an error text. Between calls only the result
 * of that initialisation is kept.
 */
#include "platform/random.hpp"

#include "core/base64.hpp"

#include <sodium.h>

#include <array>

namespace quill::platform {

namespace {

constexpr const char* kUnavailable = "The random generator is unavailable";

// libsodium must be initialised once before its generator is used; concurrent first callers
// wait for the one initialisation.
bool sodium_ready() {
  // sodium_init gives 0 on success, 1 when already initialised and -1 on failure. The static keeps
  // a failure too, so it is not retried.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

} // namespace

std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out) {
  if (!sodium_ready()) return std::unexpected(std::string(kUnavailable));
  randombytes_buf(out.data(), out.size());
  return {};
}

std::expected<std::string, std::string> random_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto ok = random_bytes(bytes); !ok) return std::unexpected(ok.error());
  std::string text = core::base64_encode(bytes, core::Base64Kind::UrlSafeNoPad);
  sodium_memzero(bytes.data(), bytes.size());
  return text;
}

std::expected<std::string, std::string> random_alphanumeric(std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (!sodium_ready()) return std::unexpected(std::string(kUnavailable));
  std::string text;
  text.reserve(length);
  // Taking a byte modulo 62 would favour the first 256 - 4 * 62 = 8 letters; randombytes_uniform
  // has no such bias, and its 0 to 61 never reaches the terminating null.
  for (std::size_t i = 0; i < length; ++i)
    text.push_back(kAlphabet[randombytes_uniform(62)]);
  return text;
}

namespace {

// The UUID's 32 digits, with a hyphen before the digits of bytes 4, 6, 8 and 10 when asked.
std::expected<std::string, std::string> uuid_v4_text(bool hyphens) {
  std::array<std::uint8_t, 16> b{};
  if (auto ok = random_bytes(b); !ok) return std::unexpected(ok.error());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40); // version 4
  // Only the top two bits are fixed: 0xFF becomes 0xBF, so this byte's first digit is 8, 9, a or
  // b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) text.push_back('-');
    text.push_back(kHex[b[i] >> 4]);
    text.push_back(kHex[b[i] & 0x0F]);
  }
  return text;
}

} // namespace

std::expected<std::string, std::string> random_uuid_v4() { return uuid_v4_text(true); }

std::expected<std::string, std::string> random_uuid_v4_hex() { return uuid_v4_text(false); }

} // namespace quill::platform
