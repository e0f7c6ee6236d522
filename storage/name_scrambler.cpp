/*
 * Scrambles a name reversibly. The name is lower-cased, and each character goes through the encode
 * table a number of times set by a rolling key. A check character from the character sum goes
 * first, the starting key's alphabet character goes last, and two places are swapped. DecodeName
 * reads the starting key from the last character, swaps the same places, and applies the decode
 * table the same numbers of times, advancing the key on each decoded character as encoding did on
 * the plain one.
 */
#include "storage/name_scrambler.h"

#include <array>
#include <cmath>
#include <utility>

#include "platform/ascii_text.h"

namespace storage {

using platform::LowerAscii;

namespace {

constexpr size_t kAlphabetSize = 84;

// table^k for every key k (1 to KeyModulus), so that a character costs one lookup.
struct PowerTables {
  // Row k is the table applied k times; row 0 is the identity.
  std::array<std::array<uint8_t, 128>, kAlphabetSize> encode{};
  std::array<std::array<uint8_t, 128>, kAlphabetSize> decode{};
  PowerTables() {
    for (size_t c = 0; c < 128; ++c) {
      encode[0][c] = static_cast<uint8_t>(c);
      decode[0][c] = static_cast<uint8_t>(c);
    }
    for (size_t k = 1; k < kAlphabetSize; ++k) {
      for (size_t c = 0; c < 128; ++c) {
        // Masking keeps the index inside the 128-entry table.
        encode[k][c] = NameEncodeTable[encode[k - 1][c] & 0x7F];
        decode[k][c] = NameDecodeTable[decode[k - 1][c] & 0x7F];
      }
    }
  }
};

const PowerTables& Powers() {
  static const PowerTables tables;
  return tables;
}

// Bytes outside 7-bit ASCII are no name characters: the tables send them to 0.
uint8_t Apply(const std::array<uint8_t, 128>& table, uint8_t c) { return c < 128 ? table[c] : 0; }

uint32_t NextKey(uint32_t k, uint8_t c) {
  k = (k + KeyStepMultiplier * c + KeyStepAddend) % KeyModulus;
  // The key stays in 1..KeyModulus because a remainder of 0 becomes KeyModulus.
  return k == 0 ? KeyModulus : k;
}

uint32_t CharSum(std::string_view s) {
  uint32_t sum = 0;
  for (char c : s) sum += static_cast<uint8_t>(c);
  return sum;
}

// Truncation toward zero of n * f in single precision, as the format defines the swap places.
size_t SwapPlace(size_t n, float fraction) {
  return static_cast<size_t>(static_cast<float>(n) * fraction);
}

void SwapPair(std::string& s) {
  const size_t n = s.size();
  std::swap(s[0], s[SwapPlace(n, SwapFractionA)]);
  if (n >= 2) std::swap(s[1], s[SwapPlace(n, SwapFractionB)]);
}

}  // namespace

bool IsNameCharacter(char c) {
  if (c < 32 || c > 126) return false;
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|': return false;
    default: return true;
  }
}

std::string EncodeName(std::string_view name) {
  std::string s(name);
  for (char& c : s) c = LowerAscii(c);
  const size_t n = s.size();
  // No scrambled form could be recognised below four characters: one-character names stay.
  if (n < 2) return s;

  // The starting key depends on the length and on every lower-cased character, and, like NextKey,
  // it avoids 0.
  uint32_t seed = static_cast<uint32_t>(n);
  for (char c : s) seed += KeyStepMultiplier * static_cast<uint8_t>(c) + KeyStepAddend;
  uint32_t k0 = seed % KeyModulus;
  if (k0 == 0) k0 = KeyModulus;

  const PowerTables& powers = Powers();
  uint32_t k = k0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    s[i] = static_cast<char>(Apply(powers.encode[k], c));
    // The key advances on the plain character, so decoding must advance on its decoded output.
    k = NextKey(k, c);
  }
  // The check character sums the scrambled characters before the swap. Swapping keeps the sum, so
  // IsEncodedName can recompute it over the stored middle.
  const char check = NameAlphabet[CharSum(s) % kAlphabetSize];
  SwapPair(s);

  std::string result;
  result.reserve(n + 2);
  result.push_back(check);
  result += s;
  result.push_back(NameAlphabet[k0]);
  return result;
}

bool IsEncodedName(std::string_view name) {
  const size_t n = name.size();
  if (n < 4) return false;
  const std::string_view tail = name.substr(n - 4);
  if (tail[0] == '.' && LowerAscii(tail[1]) == 'o' && LowerAscii(tail[2]) == 'g' &&
      LowerAscii(tail[3]) == 'g') {
    return false;
  }
  // Compares the first character with the check character recomputed over everything but the first
  // and last characters.
  return name[0] == NameAlphabet[CharSum(name.substr(1, n - 2)) % kAlphabetSize];
}

std::string DecodeName(std::string_view name) {
  if (!IsEncodedName(name)) return std::string(name);
  size_t k0 = kAlphabetSize;
  for (size_t i = 0; i < kAlphabetSize; ++i) {
    if (NameAlphabet[i] == name.back()) {
      k0 = i;
      break;
    }
  }
  // If the last character is outside the alphabet or is its first character (key 0, which encoding
  // never uses), the name is returned unchanged.
  if (k0 == 0 || k0 == kAlphabetSize) return std::string(name);

  std::string m(name.substr(1, name.size() - 2));
  // The middle has the name's length, so SwapPair swaps the same places that encoding did.
  SwapPair(m);
  const PowerTables& powers = Powers();
  uint32_t k = static_cast<uint32_t>(k0);
  for (char& ch : m) {
    const uint8_t x = Apply(powers.decode[k], static_cast<uint8_t>(ch));
    ch = static_cast<char>(x);
    k = NextKey(k, x);
  }
  return m;
}

}  // namespace storage
