/*
 * Computes SHA-256 through OpenSSL's EVP interface. The one-call functions make a Sha256Stream,
 * feed it and finish it, and the hexadecimal ones pass the digest through digest_hex. The file
 * reader feeds the same kind of stream piece by piece, so its buffer does not grow with the file.
 * A stream is started by its constructor, takes its updates in order and is finished once.
 */
#include "core/digest.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <system_error>
#include <vector>

namespace quill::core {

namespace {

// The library's SHA-256, fetched once; it uses the processor's SHA instructions where there are
// any, which the record blocks' digests over every cell need.
const EVP_MD* sha256_method() {
  // The static lets one fetch serve every later call; if it gave null, each call falls back to
  // EVP_sha256().
  static const EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method ? method : EVP_sha256();
}

// The hash itself has no failure path but memory: a context that cannot be made or started is
// an allocation failure.
[[noreturn]] void out_of_memory() { throw std::bad_alloc(); }

} // namespace

void Sha256Stream::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256Stream::Sha256Stream() : state_(EVP_MD_CTX_new()) {
  if (!state_ || EVP_DigestInit_ex(state_.get(), sha256_method(), nullptr) != 1) out_of_memory();
}

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  // An empty span may hold a null pointer, and adding no bytes leaves the digest as it is.
  if (!bytes.empty()) EVP_DigestUpdate(state_.get(), bytes.data(), bytes.size());
}

void Sha256Stream::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256 Sha256Stream::finish() {
  Sha256 out{};
  unsigned int n = 0;
  // Finalising ends the context and nothing here starts it again, so neither update nor finish may
  // follow.
  EVP_DigestFinal_ex(state_.get(), out.data(), &n);
  return out;
}

Sha256 sha256_digest(std::span<const std::uint8_t> bytes) {
  Sha256Stream stream;
  stream.update(bytes);
  return stream.finish();
}

Sha256 sha256_digest(std::string_view bytes) {
  return sha256_digest(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return digest_hex(sha256_digest(bytes));
}

std::string digest_hex(const Sha256& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : d) {
    // High half first: 0x3A gives "3" from the shift, then "a" from the mask.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected(std::generic_category().message(errno));
  Sha256Stream sha;
  std::vector<char> buf(256 * 1024);
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0)
    sha.update(std::string_view(buf.data(), n));
  // fread gives 0 both at the end and on an error; only ferror tells them apart.
  bool failed = std::ferror(f) != 0;
  // Kept before fclose, which may change errno.
  int err = errno;
  std::fclose(f);
  if (failed) return std::unexpected(std::generic_category().message(err));
  return digest_hex(sha.finish());
}

} // namespace quill::core
