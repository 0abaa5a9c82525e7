// Protection of secrets at rest for the current user, standing in for the Windows data protection
// of the target. A blob made by protect is opened only by unprotect with the same per-user key:
// the key is 32 random bytes in $XDG_CONFIG_HOME/QuillStep/data-protection.key (default
// ~/.config), made once, private to the user (0600, folder 0700) and never inside the data
// folder, so a copied data folder does not carry the means to open its secrets.
//
// A blob is one version byte, a 24-byte nonce and a libsodium secret box of the input. A blob
// that was changed, cut or made with another key is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace quill::platform {

enum class DataProtection { Protect, Unprotect };

// The transformed bytes. Errors: "Credential is too large" for 2^32 bytes or more (checked
// before anything else), otherwise "DPAPI failed: <the system's message> (os error <code>)":
// a damaged or foreign blob gives the message of EBADMSG, a key file that cannot be made or read
// the error of that file operation.
std::expected<std::vector<std::uint8_t>, std::string>
dpapi_transform(std::span<const std::uint8_t> bytes, DataProtection mode);

// Where the per-user key lives (nothing is created).
std::expected<std::filesystem::path, std::string> data_protection_key_path();

} // namespace quill::platform
