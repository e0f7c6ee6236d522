/*
 * Reads and writes the signed release texts: manifests and latest statements are split into
 * LF-ended lines, each field is checked by a small validator before it is stored, and the
 * formatters write the same fields back in the order the parsers read them. Keys from the setting
 * are decoded from base64 or hex, and the raw signature is tried against each key through
 * platform::VerifyEd25519. The path helpers cut a file entry's url path at its "/<version>/" tail
 * to reach sibling manifests and version folders. Each parser resets its output before reading, so
 * nothing from an earlier call survives.
 */
#include "patch/release_manifest.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <set>

#include "platform/ascii_text.h"

namespace patch {

namespace {

constexpr std::string_view kMagic = "virelda-manifest 2";
constexpr std::string_view kOldMagic = "virelda-manifest 1";
constexpr std::string_view kLatestMagic = "virelda-latest 1";
// A character's index in this alphabet is its 6-bit value: DecodeBase64Key searches it and
// EncodePublicKey indexes it.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Plain decimal digits without sign or leading zero, within [0, most]: one number, one text.
bool ParseCount(std::string_view text, int64_t most, int64_t& value) {
  // Nineteen digits is the length of the int64 maximum, so longer texts are refused before
  // conversion. A 19-digit text above it makes from_chars report out of range below. "0" passes,
  // while "01" fails the leading-zero rule.
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // most caps the value to its field's type: versions and sizes pass the int32 maximum, expiry
  // times the int64 maximum.
  if (ec != std::errc() || end != text.data() + text.size() || v > most) return false;
  value = v;
  return true;
}

// Only letters, digits, '_', '-' and '.' are allowed, 1 to 64 of them, so a form name placed in
// "/<form>.latest" or "<form>.release-manifest" can hold no '/' or blank.
bool IsFormName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Upper-case digits are refused, so one SHA-256 digest has only one accepted text; the length must
// match exactly (64 for SHA-256).
bool IsLowerHex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The protocol's checksum text: exactly eight upper-case hexadecimal digits.
bool IsSumText(std::string_view text) {
  if (text.size() != 8) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A file name in a manifest: printable single bytes (blanks inside allowed), not empty.
bool IsFileName(std::string_view name) {
  // Control bytes (below 32) and 127 are refused, while bytes of 128 and above pass. "a b.txt"
  // passes, but " a" and "a " fail.
  if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
  for (unsigned char c : name) {
    if (c < 32 || c == 127) return false;
  }
  return true;
}

// "<keyword> <value>" with exactly that keyword.
bool TakeField(std::string_view line, std::string_view keyword, std::string_view& value) {
  // The value must hold at least one character: "form" and "form " both fail. "version 3" with
  // keyword "version" passes (size 9 > 8, blank at index 7) and gives "3".
  if (line.size() <= keyword.size() + 1 || line.substr(0, keyword.size()) != keyword ||
      line[keyword.size()] != ' ')
    return false;
  value = line.substr(keyword.size() + 1);
  return true;
}

// Two hex digits per byte, high digit first; any character with a negative digit value rejects the
// whole text.
bool DecodeHexKey(std::string_view text, PublicKey& key) {
  if (text.size() != 2 * kPublicKeyBytes) return false;
  for (size_t i = 0; i < kPublicKeyBytes; ++i) {
    const int hi = platform::HexDigitValue(text[2 * i]),
              lo = platform::HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    key[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

// 44 characters of standard base64 with one "=" of padding: exactly 32 bytes.
bool DecodeBase64Key(std::string_view text, PublicKey& key) {
  // Eleven groups of four characters give 33 bytes, the last one made only of the padded group's
  // spare bits.
  if (text.size() != 44 || text[43] != '=') return false;
  uint8_t out[33];
  size_t n = 0;
  for (size_t i = 0; i < 44; i += 4) {
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int v = 0;
      if (c == '=') {
        // '=' is allowed only as the 44th character; anywhere else the text is refused.
        if (i + j != 43) return false;
      } else {
        const char* at = std::char_traits<char>::find(kBase64, 64, c);
        if (at == nullptr) return false;
        v = static_cast<int>(at - kBase64);
      }
      group = group << 6 | static_cast<uint32_t>(v);
    }
    // Each group's 24 bits are written high byte first. The n bound stops at 33, which 11 groups
    // of 3 bytes reach exactly.
    for (int s = 16; s >= 0 && n < sizeof out; s -= 8) out[n++] = static_cast<uint8_t>(group >> s);
  }
  // The bits under the padding must be zero, so that one key has one text.
  if (n != sizeof out || out[32] != 0) return false;
  std::copy(out, out + kPublicKeyBytes, key.begin());
  return true;
}

}  // namespace

// Linear search returning the first match; ParseManifest refuses repeated names, so there is at
// most one.
const ManifestFile* ReleaseManifest::Find(std::string_view name) const {
  for (const ManifestFile& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Fields are joined by single blanks in the order ParseManifest splits them. The name goes last
// because it is the rest of the line and may hold blanks.
std::string FormatManifest(const ReleaseManifest& manifest) {
  std::string out;
  out += kMagic;
  out += "\nform " + manifest.form + "\nversion " + std::to_string(manifest.version) +
         "\nexpires " + std::to_string(manifest.expires) + "\n";
  for (const ManifestFile& f : manifest.files) {
    out += "file " + std::to_string(f.version) + " " + std::to_string(f.size) + " " + f.sha256 +
           " " + f.sum + " " + std::to_string(f.installedSize) + " " + f.installedSum + " " +
           f.name + "\n";
  }
  return out;
}

bool ParseManifest(std::string_view text, ReleaseManifest& manifest, std::string& error) {
  manifest = ReleaseManifest{};
  // The size is bounded before any splitting or allocation; 8 << 20 bytes is 8 MiB.
  if (text.size() > kMaxManifestBytes) return error = "manifest larger than 8 MiB", false;
  // With a final LF, every line ends with one, so find below never returns npos inside the loop.
  if (text.empty() || text.back() != '\n')
    return error = "manifest does not end with a line end", false;
  // The views point into text, which outlives the set for the whole call.
  std::set<std::string_view> names;
  size_t lineNumber = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t lf = text.find('\n', pos);
    const std::string_view line = text.substr(pos, lf - pos);
    pos = lf + 1;
    ++lineNumber;
    const std::string where = "manifest line " + std::to_string(lineNumber) + ": ";
    if (line.size() > kMaxManifestLine) return error = where + "too long", false;
    std::string_view value;
    int64_t number = 0;
    switch (lineNumber) {
      case 1:
        if (line == kOldMagic)
          return error = where +
                         "a manifest of form 1 signs no installed sizes and checksums; sign the "
                         "release again (virelda-mkrelease --resign)",
                 false;
        if (line != kMagic) return error = where + "not a release manifest of form 2", false;
        continue;
      case 2:
        if (!TakeField(line, "form", value) || !IsFormName(value))
          return error = where + "expected \"form NAME\"", false;
        manifest.form = std::string(value);
        continue;
      case 3:
        // Manifest versions start at 1, while an expiry of 0 is accepted.
        if (!TakeField(line, "version", value) ||
            !ParseCount(value, std::numeric_limits<int32_t>::max(), number) || number < 1)
          return error = where + "expected \"version N\"", false;
        manifest.version = static_cast<int32_t>(number);
        continue;
      case 4:
        if (!TakeField(line, "expires", value) ||
            !ParseCount(value, std::numeric_limits<int64_t>::max(), number))
          return error = where + "expected \"expires SECONDS\"", false;
        manifest.expires = number;
        continue;
      default: break;
    }
    // The file count is checked before each push, so at most kMaxManifestFiles entries are ever
    // stored.
    if (manifest.files.size() >= kMaxManifestFiles) return error = where + "too many files", false;
    if (!TakeField(line, "file", value)) return error = where + "expected a file line", false;
    ManifestFile file;
    // "<version> <size> <sha256> <sum> <installed size> <installed sum> <name>"
    std::string_view fields[6];
    // Each field is cut at the next blank and whatever follows the sixth blank is the name. "3 10
    // <hex> 0000ABCD 12 0000BEEF my file.txt" yields the name "my file.txt". A double blank yields
    // an empty field, which its validator refuses.
    for (std::string_view& field : fields) {
      const size_t blank = value.find(' ');
      if (blank == std::string_view::npos)
        return error = where + "a file line needs seven fields", false;
      field = value.substr(0, blank);
      value.remove_prefix(blank + 1);
    }
    if (!ParseCount(fields[0], std::numeric_limits<int32_t>::max(), number) || number < 1)
      return error = where + "bad file version", false;
    file.version = static_cast<int32_t>(number);
    // Sizes are stored as int64 but limited here to the int32 maximum.
    if (!ParseCount(fields[1], std::numeric_limits<int32_t>::max(), number))
      return error = where + "bad file size", false;
    file.size = number;
    if (!IsLowerHex(fields[2], 64)) return error = where + "bad SHA-256 text", false;
    file.sha256 = std::string(fields[2]);
    if (!IsSumText(fields[3])) return error = where + "bad byte-sum text", false;
    file.sum = std::string(fields[3]);
    if (!ParseCount(fields[4], std::numeric_limits<int32_t>::max(), number))
      return error = where + "bad installed size", false;
    file.installedSize = number;
    if (!IsSumText(fields[5])) return error = where + "bad installed checksum text", false;
    file.installedSum = std::string(fields[5]);
    if (!IsFileName(value)) return error = where + "bad file name", false;
    // Names are compared byte for byte, so names that differ only in case are both accepted.
    if (!names.insert(value).second) return error = where + "file listed twice", false;
    file.name = std::string(value);
    manifest.files.push_back(std::move(file));
  }
  // A header with no file lines is accepted; fewer than four lines is not.
  if (lineNumber < 4) return error = "manifest ends before its header does", false;
  return true;
}

std::string FormatLatest(const LatestStatement& latest) {
  return std::string(kLatestMagic) + "\nform " + latest.form + "\nversion " +
         std::to_string(latest.version) + "\nexpires " + std::to_string(latest.expires) + "\n";
}

bool ParseLatest(std::string_view text, LatestStatement& latest, std::string& error) {
  latest = LatestStatement{};
  if (text.size() > kMaxLatestBytes) return error = "latest statement larger than 512 bytes", false;
  if (text.empty() || text.back() != '\n')
    return error = "latest statement does not end with a line end", false;
  std::string_view lines[4];
  size_t count = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t lf = text.find('\n', pos);
    // This check runs before storing, so a fifth line is refused without writing past lines[3].
    if (count == 4) return error = "latest statement has more than four lines", false;
    lines[count++] = text.substr(pos, lf - pos);
    pos = lf + 1;
  }
  if (count != 4) return error = "latest statement has fewer than four lines", false;
  std::string_view value;
  int64_t number = 0;
  if (lines[0] != kLatestMagic) return error = "not a latest statement of form 1", false;
  if (!TakeField(lines[1], "form", value) || !IsFormName(value))
    return error = "latest statement line 2: expected \"form NAME\"", false;
  latest.form = std::string(value);
  if (!TakeField(lines[2], "version", value) ||
      !ParseCount(value, std::numeric_limits<int32_t>::max(), number) || number < 1)
    return error = "latest statement line 3: expected \"version N\"", false;
  latest.version = static_cast<int32_t>(number);
  if (!TakeField(lines[3], "expires", value) ||
      !ParseCount(value, std::numeric_limits<int64_t>::max(), number))
    return error = "latest statement line 4: expected \"expires SECONDS\"", false;
  latest.expires = number;
  return true;
}

// An empty item, as after a trailing comma in "K1,", fails both decoders and invalidates the whole
// text. "K1 , K2" gives two keys after trimming.
bool ParsePublicKeys(std::string_view text, std::vector<PublicKey>& keys, std::string& error) {
  keys.clear();
  if (TrimBlanks(text).empty()) return true;
  size_t count = 0;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view item = TrimBlanks(text.substr(0, comma));
    ++count;
    // The count is checked before decoding, so a ninth item is refused even when it is well
    // formed.
    if (count > kMaxPublicKeys) {
      keys.clear();
      return error = "more than " + std::to_string(kMaxPublicKeys) + " public keys", false;
    }
    PublicKey key{};
    // The two forms have different lengths (44 and 64), so at most one decoder can accept an item.
    if (!DecodeBase64Key(item, key) && !DecodeHexKey(item, key)) {
      keys.clear();
      return error = "public key " + std::to_string(count) +
                     " is neither 44 characters of base64 nor 64 hex digits of 32 bytes",
             false;
    }
    keys.push_back(key);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return true;
}

// 32 bytes make ten full groups and one group of two bytes. That last group emits three characters
// and one '=', giving the 44 characters DecodeBase64Key expects.
std::string EncodePublicKey(const PublicKey& key) {
  std::string out;
  for (size_t i = 0; i < key.size(); i += 3) {
    const size_t n = std::min<size_t>(3, key.size() - i);
    uint32_t group = 0;
    for (size_t j = 0; j < 3; ++j) group = group << 8 | (j < n ? key[i + j] : 0u);
    for (size_t j = 0; j < 4; ++j)
      out.push_back(j <= n ? kBase64[(group >> (18 - 6 * j)) & 63] : '=');
  }
  return out;
}

bool VerifyManifestSignature(std::string_view manifest, std::string_view signature,
                             const std::vector<PublicKey>& keys) {
  // Anything but exactly 64 bytes is refused before the bytes are copied into a fixed array.
  if (signature.size() != kManifestSignatureBytes) return false;
  std::array<uint8_t, platform::kEd25519SignatureBytes> signatureBytes;
  std::memcpy(signatureBytes.data(), signature.data(), signatureBytes.size());
  // One verifying key is enough; an empty key list gives false.
  for (const PublicKey& key : keys)
    if (platform::VerifyEd25519(key, signatureBytes, manifest.data(), manifest.size())) return true;
  return false;
}

namespace {

// The url path up to and with the "/" before the version folder: "/tools/" of "/tools/13/".
bool FormPrefixOf(std::string_view urlPath, int32_t entryVersion, std::string& prefix) {
  // For "/tools/13/" and 13 the tail is "/13/", and the prefix keeps the slash before it:
  // "/tools/". For "/tools/113/" and 13, the last four characters are "113/", not "/13/", so the
  // call fails.
  const std::string tail = "/" + std::to_string(entryVersion) + "/";
  if (urlPath.size() < tail.size() || urlPath.substr(urlPath.size() - tail.size()) != tail)
    return false;
  prefix = std::string(urlPath.substr(0, urlPath.size() - tail.size() + 1));
  return true;
}

}  // namespace

bool ManifestPathFor(std::string_view urlPath, int32_t entryVersion, int32_t wanted,
                     std::string& path) {
  std::string prefix;
  // ManifestPathFor("/tools/13/", 13, 12) gives "/tools/12.manifest". A wanted version below 1 is
  // refused.
  if (wanted < 1 || !FormPrefixOf(urlPath, entryVersion, prefix)) return false;
  path = prefix + std::to_string(wanted) + std::string(kManifestSuffix);
  return true;
}

bool VersionFolderFor(std::string_view urlPath, int32_t entryVersion, int32_t wanted,
                      std::string& path) {
  std::string prefix;
  if (wanted < 1 || !FormPrefixOf(urlPath, entryVersion, prefix)) return false;
  path = prefix + std::to_string(wanted) + "/";
  return true;
}

std::string LatestPath(std::string_view form) { return "/" + std::string(form) + ".latest"; }

// The result is relative ("<form>.release-manifest"), unlike the mirror paths, which start with
// "/".
std::string KeptManifestPath(std::string_view form) {
  return std::string(form) + std::string(kKeptManifestSuffix);
}

}  // namespace patch
