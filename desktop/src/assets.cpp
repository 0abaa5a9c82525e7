/*
 * Turns a page path into file bytes and a media type, and settles where windows load pages from
 * and what those pages may reach. A path loses its leading slashes and is checked segment by
 * segment before it is looked up in a folder named by the environment or in the embedded table.
 * The security policy is put together on each call, and the community address passes its own
 * filter before it joins the image sources.
 */
#include "desktop/src/assets.hpp"

#include "accounts/community_client.hpp"

#include <brotli/decode.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#ifndef QUILL_FRONTEND_DEV_URL
#define QUILL_FRONTEND_DEV_URL ""
#endif

namespace quill::desktop {

namespace {

// Tests each segment between slashes alone: "a/../b" fails at "..", and "a//b" or "a/" fails on an
// empty segment. The loop still runs when pos equals the size, which is how the empty segment
// after a trailing slash is seen.
bool safe_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    std::string_view part = path.substr(pos, slash == std::string_view::npos ? path.npos : slash - pos);
    if (part.empty() || part == "." || part == ".." || part.find('\\') != part.npos) return false;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return true;
}

bool loopback_dev_url(std::string_view url) {
  for (std::string_view prefix : {"http://localhost:", "http://127.0.0.1:"}) {
    if (!url.starts_with(prefix)) continue;
    std::string_view port = url.substr(prefix.size());
    // The port must be followed by one slash and nothing more: "5173/" passes as "5173", while
    // "5173/x" and "/" are refused.
    if (port.empty() || port.back() != '/') return false;
    port.remove_suffix(1);
    return !port.empty() && port.size() <= 5 &&
           port.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

} // namespace

std::string frontend_origin() {
  std::string_view url = QUILL_FRONTEND_DEV_URL;
  // A non-empty variable replaces the build's address before the check, so a refused value leads
  // to the embedded pages and not back to the build's address.
  if (const char* env = std::getenv("QUILLSTEP_FRONTEND_DEV_URL"); env && *env) url = env;
  return loopback_dev_url(url) ? std::string(url) : std::string("quillstep://app/");
}

std::optional<std::string> asset_bytes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  if (!safe_relative(path)) return std::nullopt;
  if (const char* dir = std::getenv("QUILLSTEP_FRONTEND_DIR"); dir && *dir) {
    std::ifstream in(std::string(dir) + "/" + std::string(path), std::ios::binary);
    // A file missing from the folder ends the lookup; the embedded copy is not tried.
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  for (const EmbeddedAsset* a = kEmbeddedAssets; a->name; ++a) {
    if (path != a->name) continue;
    std::string out(a->size, '\0');
    // Goes in as the room in out and comes back as the bytes written, which must equal the table's
    // size.
    std::size_t size = out.size();
    if (BrotliDecoderDecompress(a->packed_size, reinterpret_cast<const uint8_t*>(a->data), &size,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        size != a->size)
      return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::string_view asset_media_type(std::string_view path) {
  // Compares case-sensitively, so "a.PNG" gets the general type at the end.
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".webp")) return "image/webp";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  if (ends(".wav")) return "audio/wav";
  if (ends(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

std::string community_image_source(std::string_view base_url) {
  constexpr std::string_view kScheme = "https://";
  if (!base_url.starts_with(kScheme)) return {};
  std::string_view host = base_url.substr(kScheme.size());
  // Cuts at a path, query or fragment: "h:8443/api" leaves "h:8443". With none of them the whole
  // rest stays.
  host = host.substr(0, host.find_first_of("/?#"));
  // A host with a port, nothing more: any other character could end the source list.
  if (host.empty()) return {};
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '-' || c == ':' || c == '[' || c == ']'))
      return {};
  return std::string(kScheme) + std::string(host);
}

std::string window_content_security_policy() {
  // "quillstep:" is this shell's command host (the framework's ipc: and its IPC host). Account
  // avatars come from the community web service, when one is configured.
  std::string images = "img-src 'self' data: blob:";
  if (std::string community = community_image_source(accounts::community_endpoint().base_url);
      !community.empty())
    images += " " + community;
  // Without a trailing slash, the overlay entry in frame-src matches that one path, on any port.
  return "default-src 'self'; "
         "frame-src 'self' http://127.0.0.1:*/overlay; "
         "script-src 'self'; "
         "style-src 'self' 'unsafe-inline'; " +
         images +
         "; "
         "connect-src 'self' quillstep: http://127.0.0.1:* ws://127.0.0.1:* "
         "http://localhost:* ws://localhost:*";
}

} // namespace quill::desktop
