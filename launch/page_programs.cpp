/*
 * Decides whether a name from the start page may be started. It reads the release public keys from
 * the settings; when there are any, the name must be a plain name listed as a loose file in a
 * kept, signed manifest of the application or of its tools or local forms. ReadKept bounds the
 * sizes of the manifest and its signature before it verifies and parses them, and a manifest that
 * fails any step is skipped rather than refusing the name.
 */
#include "launch/page_programs.h"

#include <string_view>

#include "config/settings_tree.h"
#include "patch/manifest_check.h"
#include "patch/protocol.h"
#include "patch/release_manifest.h"
#include "platform/ascii_text.h"
#include "platform/files.h"
#include "storage/native_files.h"

namespace launch {

namespace {

// A name that can only mean a file directly in the game folder.
bool IsPlainName(std::string_view name) {
  // Empty, "." and ".." are refused because none of them names a file inside the folder.
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Separators, a drive colon and control characters are refused, e.g. "bin/x.exe" or "C:x.exe".
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// A file of the game folder read whole, when it is a regular file of at most `limit` bytes.
bool ReadBounded(const std::string& path, size_t limit, std::string& bytes) {
  const int64_t size = platform::FileSize(path);
  // The size is checked before reading so an oversized file is never read; it is checked again
  // after reading, in case the file grew in between.
  if (size < 0 || static_cast<uint64_t>(size) > limit) return false;
  return platform::ReadFile(path, bytes) && bytes.size() <= limit;
}

// The kept manifest of `form` when its signature verifies with one of `keys`.
bool ReadKept(const std::string& form, const std::vector<patch::PublicKey>& keys,
              patch::ReleaseManifest& manifest) {
  const std::string path = patch::KeptManifestPath(form);
  std::string text, signature, error;
  // The signature is verified before the text is parsed, and the manifest must name the form it
  // was kept under.
  return ReadBounded(path, patch::kMaxManifestBytes, text) &&
         ReadBounded(path + std::string(patch::kSignatureSuffix), patch::kManifestSignatureBytes,
                     signature) &&
         patch::VerifyManifestSignature(text, signature, keys) &&
         patch::ParseManifest(text, manifest, error) && manifest.form == form;
}

bool IsWebAddress(std::string_view target) {
  return platform::StartsWithNoCase(target, "http://") ||
         platform::StartsWithNoCase(target, "https://");
}

}  // namespace

bool PageProgramAllowed(const PageProgramCheck& check, const std::string& name,
                        std::string& reason) {
  config::SettingsTree& settings =
      check.settings != nullptr ? *check.settings : config::SettingsTree::Instance();
  std::vector<patch::PublicKey> keys;
  std::string keyText, error;
  // A key setting that cannot be read or parsed refuses every name, unlike a setting with no keys.
  if (!patch::ReadReleaseKeySetting(keyText, error, &settings) ||
      !patch::ParsePublicKeys(keyText, keys, error)) {
    reason = "update.public_key is invalid (" + error + "); the program \"" + name +
             "\" named by the start page is not started.";
    return false;
  }
  // Without keys every name passes, and the plain-name rule is not applied either.
  if (keys.empty()) return true;
  if (!IsPlainName(name)) {
    reason = "The start page names the program \"" + name +
             "\", which is not a file of the game folder; it is not started.";
    return false;
  }
  bool anyRelease = false;
  // Three manifests are tried: the application's own name, then that name with the tools suffix,
  // then with the local suffix.
  for (const char* suffix : {"", patch::kToolsSuffix, patch::kLocalSuffix}) {
    // With an empty appName no manifest is read, so the reason given is "no signed release".
    if (check.appName.empty()) break;
    patch::ReleaseManifest manifest;
    if (!ReadKept(check.appName + suffix, keys, manifest)) continue;
    anyRelease = true;
    for (const patch::ManifestFile& file : manifest.files) {
      // Only loose files lie in the game folder under their name; names may come scrambled.
      const storage::ReceivedName received = storage::ReadReceivedName(file.name);
      // Only entries installed as native files count, and the name must match exactly.
      if (received.kind == storage::InstallKind::Native && received.plainName == name) return true;
    }
  }
  reason = anyRelease ? "The start page names the program \"" + name +
                            "\", which the signed release does not list; it is not started."
                      : "The start page names the program \"" + name +
                            "\", but no signed release is installed yet; update the game first.";
  return false;
}

bool PageTargetAllowed(const PageProgramCheck& check, const std::string& target,
                       std::string& reason) {
  // A web address short-circuits, so `reason` is left untouched for it.
  return IsWebAddress(target) || PageProgramAllowed(check, target, reason);
}

}  // namespace launch
