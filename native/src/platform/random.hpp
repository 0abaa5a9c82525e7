// Random bytes from the operating system's generator (libsodium's randombytes, standing in for
// ProcessPrng), and the texts drawn from them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace quill::platform {

// Fills `out`. Fails only when the generator cannot be initialised.
std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out);

// The service's bearer token: 32 random bytes as URL-safe base64 without padding, 43 characters
// of A-Z, a-z, 0-9, "-" and "_".
std::expected<std::string, std::string> random_token();

// `length` characters drawn uniformly from the 62 letters and digits (A-Z, a-z, 0-9).
std::expected<std::string, std::string> random_alphanumeric(std::size_t length);

// A random version 4 UUID in lower-case hexadecimal with hyphens (8-4-4-4-12).
std::expected<std::string, std::string> random_uuid_v4();

// A random version 4 UUID as its 32 lower-case hexadecimal digits alone, without hyphens: the
// form that session ids and guest tokens carry.
std::expected<std::string, std::string> random_uuid_v4_hex();

} // namespace quill::platform
