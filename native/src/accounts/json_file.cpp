#include "accounts/json_file.hpp"

#include "core/atomic_file.hpp"
#include "core/json.hpp"
#include "platform/data_dir.hpp"

namespace quill::accounts {

std::expected<void, std::string> write_json_file_atomic(const std::filesystem::path& target,
                                                        const boost::json::value& value) {
  std::filesystem::path parent = target.parent_path();
  // "/" has itself as parent and no file name: it is a root, not a file.
  if (parent.empty() || !target.has_filename())
    return std::unexpected(std::string("invalid_profile_path"));
  if (auto made = platform::create_private_dirs(parent); !made)
    return std::unexpected(made.error());
  return core::write_file_atomic(target, json::write_compact(value), 0600);
}

} // namespace quill::accounts
