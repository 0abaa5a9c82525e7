// Base64 in the two kinds the system uses: standard (RFC 4648 alphabet, "=" padding) for binary
// data in operation requests and replies, and URL-safe without padding for tokens.
//
// Decoding is strict: symbols outside the kind's alphabet, padding that is missing, misplaced or
// not canonical, and a last symbol with stray low bits are all refused, so one byte string has
// exactly one accepted text. Error texts name the first fault ("Invalid symbol 46, offset 3.",
// "Invalid input length: 1", "Invalid last symbol 66, offset 2.", "Invalid padding").
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quill::core {

enum class Base64Kind {
  Standard,     // "+/" with "=" padding to a multiple of four
  UrlSafeNoPad, // "-_" and never any padding
};

std::string base64_encode(std::span<const std::uint8_t> bytes,
                          Base64Kind kind = Base64Kind::Standard);
std::string base64_encode(std::string_view bytes, Base64Kind kind = Base64Kind::Standard);

std::expected<std::vector<std::uint8_t>, std::string>
base64_decode(std::string_view text, Base64Kind kind = Base64Kind::Standard);

} // namespace quill::core
