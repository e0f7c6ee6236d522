// Signed release manifests: what the operator vouches for, per published version of one
// application name form.
//
// On the mirror, beside the version folder "<prefix><V>/" of a form, lie
//   <prefix><V>.manifest       the manifest text (below)
//   <prefix><V>.manifest.sig   the detached Ed25519 signature of the manifest's bytes (64 raw
//   bytes)
// The manifest text is LF-terminated lines, in this order:
//   virelda-manifest 2
//   form <application name form>
//   version <V>
//   expires <UTC seconds since 1970>
//   file <version> <size> <sha256 hex> <sum> <installed size> <installed sum> <name>
//                                                 one per file of the form at version V
// where <version> is the version at which the file last changed, <size>, <sha256 hex> (64
// lower-case digits) and <sum> (the protocol's byte-sum text, 8 upper-case hex digits) describe
// the bytes the mirrors serve, <installed size> and <installed sum> the file as installed (what
// the patch server announces as size and checksum), and <name> (the rest of the line) is the name
// the patch server gives the file. Every figure the patch server announces for a file is signed,
// so none of them can steer what is written. Form 1 (without the last three figures) is refused:
// its releases must be signed again.
//
// At the root of the mirror tree lies, per form, the latest statement
//   <F>.latest        text: "virelda-latest 1", "form <F>", "version <V>", "expires <T>"
//   <F>.latest.sig    its Ed25519 signature
// naming the newest published version of the form. It lives much shorter than a manifest, so a
// server that keeps announcing an old release is found out within days. It lies where a
// launcher finds it without any file entry of the form (a server that announces nothing names
// no version folder).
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

#include "platform/digest.h"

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
  std::string sum;     // byte-sum text of the downloaded bytes
  int64_t installedSize = 0;
  std::string installedSum;  // checksum text of the installed file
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

// The newest version of one form, and how long that claim holds.
struct LatestStatement {
  std::string form;
  int32_t version = 0;
  int64_t expires = 0;  // UTC seconds
};
inline constexpr size_t kMaxLatestBytes = 512;
// The mirror path of form's latest statement: "/<form>.latest".
std::string LatestPath(std::string_view form);
std::string FormatLatest(const LatestStatement& latest);
// Survives any bytes; refuses more than kMaxLatestBytes and anything outside the four lines.
bool ParseLatest(std::string_view text, LatestStatement& latest, std::string& error);

// SHA-256 in hex (platform/digest.h), whole or over pieces (a download on its way to disk).
using platform::Sha256Hex;
using platform::Sha256Stream;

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
// The url path of version `wanted`'s folder, from the url path of a file entry of version
// `entryVersion` ("/tools/13/" for 13 gives "/tools/<wanted>/"); false as ManifestPathFor.
bool VersionFolderFor(std::string_view urlPath, int32_t entryVersion, int32_t wanted,
                      std::string& path);
inline constexpr std::string_view kManifestSuffix = ".manifest";
// In the game folder, the verified manifest of the last completed update of each form lies as
// "<form>" + kKeptManifestSuffix, its signature beside it with kSignatureSuffix added.
inline constexpr std::string_view kKeptManifestSuffix = ".release-manifest";
std::string KeptManifestPath(std::string_view form);
inline constexpr std::string_view kSignatureSuffix = ".sig";

}  // namespace patch
