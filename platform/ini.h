// Private profile (INI) files: reading and writing one key of one section.
//
// Section and key names compare without case. Values are the text after "=", trimmed. An integer
// read takes the leading decimal digits (an optional sign first) and answers the default when the
// file, section or key is missing; a value without digits reads as 0. Writing creates the file and
// section as needed and keeps every other line as it was; a null value deletes the key.
// Thread-safe for distinct files; not for concurrent writers of one file.
#pragma once

#include <string>

namespace platform {

int GetPrivateProfileInt(const std::string& section, const std::string& key, int defaultValue,
                         const std::string& file);
std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& defaultValue, const std::string& file);
bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const char* value, const std::string& file);

}  // namespace platform
