// File-system facilities of the verified copies: free space for the calling user, a read lease
// that keeps writers out while a file is copied, a content copy that carries the permission bits
// and time stamps, whole reads and writes, and the rename that never replaces its target.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quill::platform {

// Bytes available to unprivileged writers on the volume of `folder` (statvfs f_bavail: reserved
// blocks do not count). Errors are the operating system's text.
std::expected<std::uint64_t, std::string> free_bytes_for_user(const std::filesystem::path& folder);

enum class ReadLease { Taken, Unavailable };

// Takes a read lease on the open, read-only `fd`: while it is held, another process that opens the
// file for writing waits for the kernel's lease-break time, and the lease cannot be taken at all
// while any writer has the file open. Fails with the errno EAGAIN when a writer holds the file.
// Unavailable when the file system or the file's ownership does not allow leases; the caller then
// relies on its own before-and-after checks. A broken lease would signal SIGIO, whose default
// action ends the process, so the first call makes SIGIO ignored unless the process handles it.
std::expected<ReadLease, int> take_read_lease(int fd);

// Copies the whole content of `from_fd` (read from offset 0, its file position untouched) to the
// empty `to_fd`, then gives the copy the source's permission bits and access and modification
// times. Errors are the operating system's text.
std::expected<void, std::string> copy_file_with_attributes(int from_fd, int to_fd);

// Raises the soft limit of open files to the hard limit, for work that holds one descriptor per
// file of a whole tree. Nothing happens when that is not allowed.
void raise_open_file_limit();

// The rest of the open file from its current position, read in 8 KiB pieces.
std::expected<std::string, std::string> read_all(int fd);
// Writes every byte, resuming after short writes and interruptions.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// renameat2 with RENAME_NOREPLACE: an existing target is never replaced, also not an empty
// folder; a file system that refuses the flag fails the move. The caller syncs the folders.
std::expected<void, std::string> rename_no_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to);

} // namespace quill::platform
