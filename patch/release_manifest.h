// Signed release manifests: what the operator vouches for, per published version of one
// application name form.
//
// On the mirror, beside the version folder "<prefix><V>/" of a form, lie
//   <prefix><V>.manifest       the manifest text (below)
//   <prefix><V>.manifest.sig   the detached Ed25519 signature of the manifest's bytes (64 raw
//   bytes)
// The manifest text is LF-terminated lines, in this order:
//   virelda-manifest 1
//   form <application name form>
//   version <V>
//   expires <UTC seconds since 1970>
//   file <version> <size> <sha256 hex> <name>     one per file of the form at version V
// where <version> is the version at which the file last changed, <size> and <sha256 hex> (64
// lower-case digits) describe the bytes the mirrors serve, and <name> (the rest of the line) is
// the name the patch server gives the file.
//
// What a caller may rely on:
//  - ParseManifest survives any bytes: sizes, counts and line lengths are bounded before they
//    decide an allocation; anything outside the form above is refused with a message.
//  - VerifyManifestSignature answers true only when one of the keys verifies the signature of
//    exactly these bytes. Nothing here throws; every function may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace patch {

inline constexpr size_t kMaxManifestBytes = size_t{8} << 20;
inline constexpr size_t kMaxManifestFiles = 200000;
inline constexpr size_t kMaxManifestLine = 4096;
inline constexpr size_t kManifestSignatureBytes = 64;
inline constexpr size_t kPublicKeyBytes = 32;
inline constexpr size_t kMaxPublicKeys = 8;

using PublicKey = std::array<uint8_t, kPublicKeyBytes>;

struct ManifestFile {
  std::string name;
  int32_t version = 0;
  int64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
};

struct ReleaseManifest {
  std::string form;
  int32_t version = 0;
  int64_t expires = 0;  // UTC seconds; the manifest is no longer valid after this second
  std::vector<ManifestFile> files;

  // The file of that name, or null.
  const ManifestFile* Find(std::string_view name) const;
};

std::string FormatManifest(const ReleaseManifest& manifest);
bool ParseManifest(std::string_view text, ReleaseManifest& manifest, std::string& error);

// SHA-256 of the bytes as 64 lower-case hex digits; empty only when the digest cannot be made.
std::string Sha256Hex(const void* data, size_t size);

// The value of the `update.public_key` setting: one or more keys separated by "," (blanks
// and line ends around them ignored, so a .pub file's text may be pasted whole), each the 32 raw
// bytes of an Ed25519 public key in base64 (44 characters) or hex (64 digits). At most
// kMaxPublicKeys. An empty or blank text is no key at all (true, no keys); any malformed key makes
// the whole text invalid (false, with a message).
bool ParsePublicKeys(std::string_view text, std::vector<PublicKey>& keys, std::string& error);
// Base64 text of a raw public key, as ParsePublicKeys reads it.
std::string EncodePublicKey(const PublicKey& key);

// True when `signature` (64 bytes) is a valid Ed25519 signature of `manifest` by any of `keys`.
bool VerifyManifestSignature(std::string_view manifest, std::string_view signature,
                             const std::vector<PublicKey>& keys);

// The mirror path of the manifest of version `wanted`, from the url path of a file entry of
// version `entryVersion` ("/tools/13/" for version 13 gives "/tools/<wanted>.manifest"). False
// when the url path does not end with "/<entryVersion>/" (no release lays out files that way).
bool ManifestPathFor(std::string_view urlPath, int32_t entryVersion, int32_t wanted,
                     std::string& path);
inline constexpr std::string_view kManifestSuffix = ".manifest";
inline constexpr std::string_view kSignatureSuffix = ".sig";

}  // namespace patch
