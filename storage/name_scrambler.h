// Reversible name scrambling used by the patch server's lists and the archive index.
//
// Contract: pure functions, thread-safe, no exceptions; any bytes are accepted.
// - EncodeName(name) is two characters longer than the name (check character first, seed
//   character last) and, for a name of name characters only, holds only name characters; it
//   never starts or ends with a dot or a blank. A character outside the name characters
//   becomes a 0 byte in its place.
// - DecodeName(EncodeName(name)) is the name in lower case for every name of two or more name
//   characters, unless the scrambled form happens to end in ".ogg".
// - A one-character name has no scrambled form (it could never be recognised as one, which
//   needs four characters): EncodeName returns it lower-cased. An empty name stays empty.
// - EncodeName takes names of any length; the index can only record stored names of at most
//   255 bytes (IndexWriter refuses longer ones), so names of at most 253 characters fit there.
// - IsEncodedName also accepts about one plain name in 84; DecodeName turns such a name into
//   other text. Names ending in ".ogg" are never taken for scrambled ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace storage {

// Frozen constants of the scrambler (format_constants.cpp).
extern const uint8_t NameEncodeTable[128];
extern const uint8_t NameDecodeTable[128];
extern const char NameAlphabet[84];
extern const uint32_t KeyStepMultiplier;
extern const uint32_t KeyStepAddend;
extern const uint32_t KeyModulus;
extern const float SwapFractionA;
extern const float SwapFractionB;

// Printable ASCII 32 to 126 except " * / : < > ? \ |  (86 characters).
bool IsNameCharacter(char c);

std::string EncodeName(std::string_view name);
std::string DecodeName(std::string_view name);
bool IsEncodedName(std::string_view name);

}  // namespace storage
