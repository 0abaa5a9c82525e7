// Where the per-user data lives, standing in for the Windows local application data folder.
// $LOCALAPPDATA, when set, plays that folder (tests set it). Otherwise the XDG folders take its
// place: $XDG_DATA_HOME (default ~/.local/share) for QuillStep/Data and $XDG_STATE_HOME (default
// ~/.local/state) for QuillStep/Recovery. Folders this layer creates are private (0700).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quill::platform {

// The per-user local application data folder: $LOCALAPPDATA, else $XDG_DATA_HOME, else
// ~/.local/share. Nothing is created. Empty or relative XDG values are ignored, as XDG asks.
std::expected<std::filesystem::path, std::string> local_app_data_dir();

// QuillStep/Data under the local application data folder, created (with missing parents) 0700.
std::expected<std::filesystem::path, std::string> default_data_dir();

// The folder default_data_dir names, without creating anything (the migration of a fresh
// installation must find it absent).
std::expected<std::filesystem::path, std::string> data_dir_path();

// QuillStep/Recovery: under $LOCALAPPDATA when set, else under $XDG_STATE_HOME (default
// ~/.local/state); created (with missing parents) 0700.
std::expected<std::filesystem::path, std::string> default_recovery_dir();

// The folder default_recovery_dir names, without creating anything.
std::expected<std::filesystem::path, std::string> recovery_dir_path();

// Creates `path` and every missing folder above it with mode 0700; existing folders are left as
// they are. The error is the operating system's text with the folder that failed.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& path);

} // namespace quill::platform
