// Content scrambling: files of some types (mp3, raw, dds, tga, naf, nx3, cob, nfm) are stored
// with byte i XOR-ed with ScrambleTable[i mod 256]; all others are stored plain. This holds for
// archive entries and for loose files under "Resource/" alike.
//
// Contract: pure functions, thread-safe, no exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace storage {

// The extension of a plain name: the text after the last dot of the last path component ('/'
// or '\\' separate components); a dot in the first position of the component does not count.
// Empty when there is none.
std::string_view NameExtension(std::string_view plainName);

// Whether content of the file named `plainName` (not scrambled) is stored scrambled.
bool IsScrambledContentName(std::string_view plainName);

// XORs data[i] with ScrambleTable[(start + i) mod 256]; scrambling and unscrambling are the
// same call. `start` is the position of data[0] in the whole content.
void ScrambleContent(uint8_t* data, size_t n, uint64_t start = 0);

}  // namespace storage
