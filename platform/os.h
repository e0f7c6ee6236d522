// What the portable files of this folder ask of the running system's own implementation
// (platform/posix/ or platform/windows/). Internal to platform/: nothing outside includes it.
//
// Error numbers here are the system's own: errno values on POSIX, GetLastError values on
// Windows. Thread-safe; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class File;

// The system's error number as it is now on the calling thread, and setting it (so that a
// refusal decided here reads like the system's own).
int LastOsError();
void SetLastOsError(int error);

// The numbers the portable code answers with itself.
int OsErrorNotFound();         // a missing file or folder
int OsErrorNotAFolder();       // a path that names no folder
int OsErrorIo();               // a failure without a more precise number
int OsErrorBadHandle();        // a file that is not open
int OsErrorInvalidArgument();  // a range or value the call refuses
int OsErrorHostNotFound();     // a name that resolves to nothing

// How a number of the system reads for the layers above.
bool OsErrorMeansNotFound(int error);
bool OsErrorMeansNoSpace(int error);

// The system's text of one of its numbers.
std::string OsErrorText(int error);

// Free bytes for an unprivileged writer on the disk holding `path` ("" is the current folder);
// false with the system's number in `error`.
bool QueryFreeDiskBytes(const std::string& path, uint64_t& bytes, int& error);

// A mapped view's pages: `length` bytes of `file` from `alignedOffset`, a multiple of PageSize();
// null with the system's number set.
void* MapFilePages(const File& file, uint64_t alignedOffset, size_t length, bool writable);
void UnmapFilePages(void* base, size_t length);

// One entry of a folder: whether it is a regular file (links followed) and whether it is a
// folder itself (links not followed).
struct FolderEntry {
  std::string name;
  bool isFile = false;
  bool isFolder = false;
};
// The entries of `folder` ("" is the current one) without "." and "..", in the system's order;
// false with the system's number in `error` when the folder cannot be read.
bool ReadFolderEntries(const std::string& folder, std::vector<FolderEntry>& entries, int& error);
// The sorted names of the regular files (or the folders) of `folder` that match `pattern` (see
// ListFiles); false with the system's number in `error` when the folder cannot be read.
enum class FolderEntryKind { File, Folder };
bool ListFolder(const std::string& folder, FolderEntryKind kind, const std::string& pattern,
                std::vector<std::string>& names, int& error);

// "scheme:" with a scheme of two or more letters ("C:\..." is a path, not a URL).
bool LooksLikeUrl(const std::string& target);

// The command line the system started this process with (ProcessCommandLine without the test
// override).
std::string SystemCommandLine();

// A value of a machine settings file (see machine_settings.h), and replacing it.
std::optional<std::string> ReadSettingsFileValue(const std::string& name, const std::string& file);
bool WriteSettingsFileValue(const std::string& name, const std::string& value,
                            const std::string& file);

}  // namespace platform
