// Listing a folder tree through the standard library's file system, on every system.
#include <filesystem>
#include <system_error>

#include "platform/os.h"
#include "platform/owned_files.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// An error_code of the file system library as the system's number it carries.
SystemError FromErrorCode(const std::error_code& ec) {
  return ErrnoError(ec.value() != 0 ? ec.value() : OsErrorIo());
}

}  // namespace

bool ListFolderTree(const std::string& root, std::vector<TreeEntry>& entries, SystemError& error,
                    std::string& where) {
  entries.clear();
  std::error_code ec;
  where = root;
  if (!fs::is_directory(root, ec)) {
    // A missing root reads as ENOENT; one that is something else as ENOTDIR.
    error = ec ? FromErrorCode(ec) : ErrnoError(OsErrorNotAFolder());
    return false;
  }
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) {
    error = FromErrorCode(ec);
    return false;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      error = FromErrorCode(ec);
      return false;
    }
    const fs::directory_entry& entry = *it;
    where = entry.path().string();
    TreeEntry out;
    out.path = entry.path().string();
    // Lexically: resolving the path would name a link after its target.
    out.relativeName = entry.path().lexically_relative(root).generic_string();
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) {
      error = FromErrorCode(ec);
      return false;
    }
    switch (status.type()) {
      case fs::file_type::symlink: out.kind = TreeEntry::Kind::Link; break;
      case fs::file_type::directory: out.kind = TreeEntry::Kind::Folder; break;
      case fs::file_type::regular: out.kind = TreeEntry::Kind::File; break;
      default: out.kind = TreeEntry::Kind::Other; break;
    }
    entries.push_back(std::move(out));
  }
  where.clear();
  return true;
}

}  // namespace platform
