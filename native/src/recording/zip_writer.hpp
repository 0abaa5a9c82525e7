// The ZIP writer of recording files: entries written one after another straight into an open file
// or a byte buffer, each with its sizes and CRC-32 in its local header (no data descriptors), all
// dated 1980-01-01 00:00:00 and marked as regular Unix files rw-r--r--, then the central directory.
// Entries are Stored, or Deflated (raw deflate) at a given level. No ZIP64: an archive that would
// need it (an offset or size past 4 GiB, more than 65,535 entries) is refused, which the recording
// limits never reach.
//
// Every failure is a short English text; the callers turn it into their own code.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quill::recording {

class ZipWriter {
public:
  // Writes into `fd` from its current position (the position is taken as offset 0 of the
  // archive); the descriptor stays the caller's.
  static ZipWriter to_file(int fd);
  // Appends to `buffer`, which must outlive the writer.
  static ZipWriter to_buffer(std::vector<std::uint8_t>& buffer);

  std::expected<void, std::string> add_stored(std::string_view name,
                                              std::span<const std::uint8_t> data);
  std::expected<void, std::string> add_deflated(std::string_view name,
                                                std::span<const std::uint8_t> data, int level);
  // Writes the central directory and the end record; no entry may be added afterwards.
  std::expected<void, std::string> finish();

  // Bytes written so far.
  std::uint64_t size() const { return offset_; }

private:
  struct Entry {
    std::string name;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t offset = 0;
  };

  ZipWriter(int fd, std::vector<std::uint8_t>* buffer) : fd_(fd), buffer_(buffer) {}
  std::expected<void, std::string> put(std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> add_entry(std::string_view name, std::uint16_t method,
                                             std::uint32_t crc, std::uint64_t uncompressed,
                                             std::span<const std::uint8_t> stored);

  int fd_ = -1;
  std::vector<std::uint8_t>* buffer_ = nullptr;
  std::uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  bool finished_ = false;
};

} // namespace quill::recording
