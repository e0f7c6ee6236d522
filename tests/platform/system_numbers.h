// The system's error numbers the platform tests expect, named by what they mean: errno values on
// POSIX, GetLastError values on Windows (the numbers a failing call captures there).
#pragma once

#include <cerrno>

namespace test_numbers {

#ifdef _WIN32
inline constexpr int kFileNotFound = 2;   // ERROR_FILE_NOT_FOUND
inline constexpr int kPathNotFound = 3;   // ERROR_PATH_NOT_FOUND: a folder on the way is missing
inline constexpr int kFileExists = 80;    // ERROR_FILE_EXISTS
inline constexpr int kNotAFolder = 267;   // ERROR_DIRECTORY
inline constexpr int kIsAFolder = 5;      // ERROR_ACCESS_DENIED: a folder opened as a file
inline constexpr int kLockHeld = 183;     // ERROR_ALREADY_EXISTS: the named mutex is someone's
inline constexpr int kNoSpace = 112;      // ERROR_DISK_FULL
inline constexpr int kIo = 1117;          // ERROR_IO_DEVICE: the disk failed the transfer
inline constexpr int kAccessDenied = 5;   // ERROR_ACCESS_DENIED
inline constexpr int kReadOnlyDisk = 19;  // ERROR_WRITE_PROTECT
#else
inline constexpr int kFileNotFound = ENOENT;
inline constexpr int kPathNotFound = ENOENT;
inline constexpr int kFileExists = EEXIST;
inline constexpr int kNotAFolder = ENOTDIR;
inline constexpr int kIsAFolder = EISDIR;
inline constexpr int kLockHeld = EWOULDBLOCK;
inline constexpr int kNoSpace = ENOSPC;
inline constexpr int kIo = EIO;
inline constexpr int kAccessDenied = EACCES;
inline constexpr int kReadOnlyDisk = EROFS;
#endif

}  // namespace test_numbers
