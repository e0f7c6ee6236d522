// The download run's check of signed releases (see release_manifest.h for the files).
//
// With no public key configured (`update.public_key` empty) the check is off and a download run
// behaves exactly as without it. With keys, before a file of version V of form F is applied, the
// manifest of (F, V) is fetched from the mirror the file comes from, its signature checked with
// the keys, and its form, version and expiry compared with what was asked; a recovery entry is
// checked against the manifest of the installed version when that is newer (the manifest of
// the installed release names the version every file must have). Manifests are kept for the rest
// of the run, per form and version.
//
// What a caller may rely on: everything runs on the download run's thread; no exception leaves;
// the transfer object is only borrowed for the manifest's two fetches.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "patch/release_manifest.h"

namespace patch {

class MirrorTransfer;
struct PatchFileEntry;

class ManifestVerifier {
 public:
  explicit ManifestVerifier(const std::atomic<bool>& cancel) : cancel_(cancel) {}

  // Takes the value of `update.public_key`. False (with a message) when it is set but invalid;
  // the run must then install nothing.
  bool Configure(const std::string& keysText, std::string& error);
  bool enabled() const { return !keys_.empty(); }

  // The verified manifest for `entry`, fetched through `transfer` below `basePath`; null with the
  // reason when the manifest is missing, unsigned, signed by another key, of another form or
  // version, expired at `now`, or below `installed` (rollback) for an entry that is no recovery.
  const ReleaseManifest* ManifestFor(MirrorTransfer& transfer, const std::string& host,
                                     const std::string& basePath, const PatchFileEntry& entry,
                                     int32_t installed, int64_t now, std::string& reason);

  // Compares downloaded bytes with the manifest's line for the entry. False when the file is not
  // listed, is listed with another version or size, or its SHA-256 differs; `received` and
  // `expected` then hold the SHA-256 texts for the log ("none" when not listed).
  static bool Matches(const ReleaseManifest& manifest, const PatchFileEntry& entry,
                      const uint8_t* data, size_t size, std::string& received,
                      std::string& expected);

 private:
  bool Fetch(MirrorTransfer& transfer, const std::string& host, const std::string& path,
             size_t limit, std::string& bytes, std::string& reason);

  const std::atomic<bool>& cancel_;
  std::vector<PublicKey> keys_;
  std::map<std::pair<std::string, int32_t>, std::unique_ptr<ReleaseManifest>> cache_;
};

}  // namespace patch
