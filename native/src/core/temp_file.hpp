// A uniquely named temporary file in a given folder, removed again unless it is published. Files
// that must appear whole under their final name are built here first: the temporary name is
// ".tmp" followed by six random letters and digits, created exclusively, so a name that is taken
// is never reused or overwritten.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quill::core {

// The operating system's message for `err` followed by " (os error N)".
std::string os_error_text(int err);

// fsync, repeated while interrupted: 0, or -1 with errno set.
int fsync_retrying(int fd);

// Syncs a folder's entry list (after a rename into it): 0, or the errno. File systems that cannot
// sync a folder say EINVAL; that counts as done.
int fsync_folder(const std::filesystem::path& folder);

// Whether `name` is one that TempFile::create gives with `prefix`: the prefix followed by six
// letters and digits.
bool temp_file_name(std::string_view name, std::string_view prefix = ".tmp");

class TempFile {
public:
  // How a failed creation is worded: the errno and the name that was tried.
  using ErrorText = std::string (*)(int err, const std::filesystem::path& tried);

  // Creates the file in `folder` (an empty folder means the current one) with O_CREAT|O_EXCL,
  // named `prefix` and six random letters and digits.
  // Errors: `error_text` of the system's error when the folder cannot take the file (a missing
  // folder says so; by default os_error_text), "too many temporary files exist" when no free
  // name is found.
  static std::expected<TempFile, std::string>
  create(const std::filesystem::path& folder, unsigned mode = 0666, ErrorText error_text = nullptr,
         std::string_view prefix = ".tmp");

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Removes the file unless it was published; an error while removing it is ignored.
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }

  // Forces the file's content to disk.
  std::expected<void, std::string> sync() const;
  // Renames the file to `target`, refusing to replace anything there (RENAME_NOREPLACE), then
  // syncs the target's folder. After success the file is no longer removed.
  std::expected<void, std::string> publish_noreplace(const std::filesystem::path& target);
  // The caller has moved the file elsewhere itself: it is no longer removed.
  void keep() { published_ = true; }

private:
  TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_ = -1;
  bool published_ = false;
};

} // namespace quill::core
