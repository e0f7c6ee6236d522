// A block of bytes appended behind the end of an executable image (the launcher's own
// configuration block).
//
// The image end of an ELF file is the furthest end of its header, program header table, section
// header table, sections with file content and segments. The image end of a PE32 file follows the
// first 4096 bytes: "MZ", the "PE" signature at the offset stored at 60, the section count 6
// bytes behind it and the section table 248 bytes behind it; the section with the largest raw-data
// offset ends the image. An image end that lies before bytes of the headers the reader consults
// (a PE section table, an ELF section header 0 holding the section count) means no valid image:
// reading finds no block and writing refuses, leaving the file unchanged. Anything else that is
// not ELF or PE32 has no block. Readers never read beyond what the file
// holds; truncated or hostile headers give "no block". Thread-safe; never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_error.h"

namespace platform {
class Env;
}

namespace config {

// Where the image of the executable at `path` ends, when its headers can be read.
std::optional<uint64_t> FindImageEnd(const std::string& path);

// The bytes behind the image end; false when the file cannot be read, has no valid headers or
// nothing follows the image.
bool ReadAppendedBlock(const std::string& path, std::string& block);

// Replaces whatever follows the image end of `path` by `block` (an empty block removes it),
// through `env`. On failure returns false, describes the reason in `error` and, when a system
// call failed, leaves in `cause` the error that call gave as it failed (ErrnoError(0) otherwise).
bool WriteAppendedBlock(platform::Env& env, const std::string& path, std::string_view block,
                        std::string& error, platform::SystemError* cause = nullptr);

}  // namespace config
