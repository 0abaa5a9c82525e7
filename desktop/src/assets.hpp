// The built front end embedded in the executable, one Brotli-compressed entry per file, and the
// answer the window's scheme gives for a path: the bytes with their media type.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quill::desktop {

struct EmbeddedAsset {
  const char* name;
  const char* data;
  std::size_t packed_size;
  std::size_t size;
};
extern const EmbeddedAsset kEmbeddedAssets[];

// The decompressed file at `path` ("" and "/" name index.html). A folder given by
// QUILLSTEP_FRONTEND_DIR (development and tests) is read instead of the embedded files.
std::optional<std::string> asset_bytes(std::string_view path);

// Where the windows load their pages from: "quillstep://app/" (the embedded front end), or the
// front end's development server when the build names one (QUILL_FRONTEND_DEV_URL) or
// QUILLSTEP_FRONTEND_DEV_URL does (tests). Only "http://localhost:<port>/" and
// "http://127.0.0.1:<port>/" are taken: the pages get the desktop commands, so they come from
// this machine only; any other value falls back to the embedded front end.
std::string frontend_origin();

// The media type for a file name's extension.
std::string_view asset_media_type(std::string_view path);

// The content security policy of every window; images may also come from the community web
// service's origin (https, from its configured base address), when one is configured.
std::string window_content_security_policy();

// The image source of a community base address: "https://" and its host with the port, or empty
// when the address is not https or its host holds anything but a host name, address and port.
std::string community_image_source(std::string_view base_url);

} // namespace quill::desktop
