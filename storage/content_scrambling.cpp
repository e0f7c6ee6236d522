/*
 * Decides from a name's extension whether its content is stored scrambled, and scrambles or
 * unscrambles bytes through ScrambleBytes. NameExtension isolates the last path component's
 * extension, and IsScrambledContentName compares it with each listed extension through
 * ArchiveNamesEqual.
 */
#include "storage/content_scrambling.h"

#include "storage/archive_format.h"

namespace storage {

std::string_view NameExtension(std::string_view plainName) {
  const size_t slash = plainName.find_last_of("/\\");
  std::string_view component =
      slash == std::string_view::npos ? plainName : plainName.substr(slash + 1);
  const size_t dot = component.rfind('.');
  // Example: "Resource/x.DDS" gives "DDS", ".cob" gives empty because its dot is first, and "a."
  // gives empty through substr.
  if (dot == std::string_view::npos || dot == 0) return {};
  return component.substr(dot + 1);
}

bool IsScrambledContentName(std::string_view plainName) {
  static constexpr std::string_view kExtensions[] = {"mp3", "raw", "dds", "tga",
                                                     "naf", "nx3", "cob", "nfm"};
  const std::string_view ext = NameExtension(plainName);
  for (std::string_view candidate : kExtensions) {
    if (ArchiveNamesEqual(ext, candidate)) return true;
  }
  return false;
}

void ScrambleContent(uint8_t* data, size_t n, uint64_t start) { ScrambleBytes(data, n, start); }

}  // namespace storage
