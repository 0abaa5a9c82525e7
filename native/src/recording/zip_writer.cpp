/*
 * Builds a ZIP archive in one forward pass over a file or a buffer. The add methods work out the
 * CRC and the bytes to store, then add_entry sends the local header and the data through put and
 * remembers the entry; finish turns the remembered entries into the central directory. offset_
 * ties the two halves together, as it gives each entry's header position and the directory's
 * start. Nothing already written is revisited, so sizes and CRC must be known before a header goes
 * out, and a deflated entry is first compressed whole in memory.
 */
#include "recording/zip_writer.hpp"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace quill::recording {

namespace {

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
// 1980-01-01 00:00:00 in MS-DOS form: the earliest time a ZIP entry can carry.
constexpr std::uint16_t kDosTime = 0;
// Years since 1980 sit from bit 9, the month from bit 5 and the day below: 0, 1 and 1 give 33.
// Month and day count from 1, so a plain zero would be no valid date.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
// Made by Unix (3), format version 2.0; external attributes carry the mode 100644 octal.
constexpr std::uint16_t kMadeBy = (3 << 8) | 20;
constexpr std::uint16_t kNeeded = 20;
// The Unix mode belongs in the upper 16 bits: 0100644 octal is 0x81A4, so the field becomes
// 0x81A40000.
constexpr std::uint32_t kExternalAttributes = 0100644u << 16;
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

void le16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// ZIP fields are little-endian whatever the host's byte order: 0x04034b50 goes out as 50 4b 03 04,
// the "PK" mark of a local header.
void le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

std::uint32_t crc32_of(std::span<const std::uint8_t> data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t done = 0;
  while (done < data.size()) {
    // zlib takes the length as a 32-bit uInt, so larger data goes in pieces of at most 1 GiB: 2.5
    // GiB takes three rounds. Empty data skips the loop and gives 0.
    const uInt n = static_cast<uInt>(std::min<std::size_t>(data.size() - done, 1u << 30));
    crc = crc32(crc, data.data() + done, n);
    done += n;
  }
  return static_cast<std::uint32_t>(crc);
}

std::expected<std::vector<std::uint8_t>, std::string> raw_deflate(std::span<const std::uint8_t> in,
                                                                  int level) {
  z_stream zs{};
  // Negative window bits: a raw deflate stream without zlib header and trailer, as ZIP wants.
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(std::string("deflate could not start"));
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can reach
  // Z_STREAM_END; another result counts as failure.
  std::vector<std::uint8_t> out(deflateBound(&zs, static_cast<uLong>(in.size())));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t produced = zs.total_out;
  // Freed before the result is looked at, so that the failure return does not leak the stream's
  // memory.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected(std::string("deflate failed"));
  out.resize(produced);
  return out;
}

} // namespace

ZipWriter ZipWriter::to_file(int fd) { return ZipWriter(fd, nullptr); }
ZipWriter ZipWriter::to_buffer(std::vector<std::uint8_t>& buffer) {
  return ZipWriter(-1, &buffer);
}

std::expected<void, std::string> ZipWriter::put(std::span<const std::uint8_t> bytes) {
  if (buffer_) {
    buffer_->insert(buffer_->end(), bytes.begin(), bytes.end());
  } else {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // write may take fewer bytes than asked, so the loop goes on from what was taken; a call
      // interrupted by a signal is simply repeated.
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(std::string("write failed: ") + std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
  }
  offset_ += bytes.size();
  return {};
}

std::expected<void, std::string> ZipWriter::add_entry(std::string_view name, std::uint16_t method,
                                                      std::uint32_t crc,
                                                      std::uint64_t uncompressed,
                                                      std::span<const std::uint8_t> stored) {
  // The checks come before the first byte is written, so a refused entry leaves the output and
  // entries_ as they were. They also make the narrowing casts below lossless.
  if (finished_) return std::unexpected(std::string("archive already finished"));
  if (name.empty() || name.size() > 0xFFFF) return std::unexpected(std::string("bad entry name"));
  if (entries_.size() >= 0xFFFF || offset_ > kMax32 || stored.size() > kMax32 ||
      uncompressed > kMax32)
    return std::unexpected(std::string("archive would need ZIP64"));
  // offset_ is read before the header is put, so the entry points at its local header, as the
  // central directory needs.
  Entry e{std::string(name), method, crc, stored.size(), uncompressed, offset_};
  std::vector<std::uint8_t> h;
  h.reserve(30 + name.size());
  le32(h, 0x04034b50);
  le16(h, kNeeded);
  le16(h, 0); // no flags: no encryption, no data descriptor; the names are ASCII
  le16(h, method);
  le16(h, kDosTime);
  le16(h, kDosDate);
  le32(h, crc);
  le32(h, static_cast<std::uint32_t>(e.compressed));
  le32(h, static_cast<std::uint32_t>(e.uncompressed));
  le16(h, static_cast<std::uint16_t>(name.size()));
  le16(h, 0);
  h.insert(h.end(), name.begin(), name.end());
  if (auto r = put(h); !r) return r;
  if (auto r = put(stored); !r) return r;
  // Remembered only after header and data are both out, so finish lists no entry whose writing
  // failed.
  entries_.push_back(std::move(e));
  return {};
}

std::expected<void, std::string> ZipWriter::add_stored(std::string_view name,
                                                       std::span<const std::uint8_t> data) {
  return add_entry(name, kMethodStored, crc32_of(data), data.size(), data);
}

std::expected<void, std::string> ZipWriter::add_deflated(std::string_view name,
                                                         std::span<const std::uint8_t> data,
                                                         int level) {
  // Checked before compressing, because raw_deflate hands zlib the input length as a 32-bit value.
  if (data.size() > kMax32) return std::unexpected(std::string("archive would need ZIP64"));
  auto packed = raw_deflate(data, level);
  if (!packed) return std::unexpected(packed.error());
  // CRC and uncompressed size describe the original data, while the packed bytes are what gets
  // stored.
  return add_entry(name, kMethodDeflated, crc32_of(data), data.size(), *packed);
}

std::expected<void, std::string> ZipWriter::finish() {
  if (finished_) return std::unexpected(std::string("archive already finished"));
  // Set before anything is written, so a finish that fails cannot be repeated either.
  finished_ = true;
  // One stored entry "a.txt" of 3 bytes takes 30 + 5 + 3 = 38 bytes, so the directory starts at
  // 38; its record takes 46 + 5 = 51, and the end record brings the archive to 111.
  const std::uint64_t directory_start = offset_;
  std::vector<std::uint8_t> d;
  for (const Entry& e : entries_) {
    le32(d, 0x02014b50);
    le16(d, kMadeBy);
    le16(d, kNeeded);
    le16(d, 0);
    le16(d, e.method);
    le16(d, kDosTime);
    le16(d, kDosDate);
    le32(d, e.crc);
    le32(d, static_cast<std::uint32_t>(e.compressed));
    le32(d, static_cast<std::uint32_t>(e.uncompressed));
    le16(d, static_cast<std::uint16_t>(e.name.size()));
    le16(d, 0); // extra field
    le16(d, 0); // comment
    le16(d, 0); // disk
    le16(d, 0); // internal attributes
    le32(d, kExternalAttributes);
    le32(d, static_cast<std::uint32_t>(e.offset));
    d.insert(d.end(), e.name.begin(), e.name.end());
  }
  if (directory_start > kMax32 || d.size() > kMax32)
    return std::unexpected(std::string("archive would need ZIP64"));
  le32(d, 0x06054b50);
  le16(d, 0);
  le16(d, 0);
  le16(d, static_cast<std::uint16_t>(entries_.size()));
  le16(d, static_cast<std::uint16_t>(entries_.size()));
  le32(d, static_cast<std::uint32_t>(d.size() - 0)); // patched below
  le32(d, static_cast<std::uint32_t>(directory_start));
  le16(d, 0);
  // The directory's size excludes the 22-byte end record that follows it.
  const std::uint32_t directory_size = static_cast<std::uint32_t>(d.size() - 22);
  // The size field starts 12 bytes into the 22-byte end record, hence 10 bytes before the end of
  // d.
  for (int k = 0; k < 4; ++k)
    d[d.size() - 10 + k] = static_cast<std::uint8_t>(directory_size >> (8 * k));
  return put(d);
}

} // namespace quill::recording
