// The launcher's checks of signed releases (see release_manifest.h for the files).
//
// With no public key configured (`update.public_key` empty) the checks are off and the runs
// behave exactly as without them. With keys:
//  - a patch-info run checks what the server offers against each form's latest statement
//    (CheckLatestOffers): an offer below it, or an expired statement, is refused;
//  - a download run first verifies, per form, the manifest of the newest version its list names
//    and compares every entry with it (MissingEntries adds the files the list left out); before a
//    file of version V of form F is applied, the manifest of (F, V) is fetched from the mirror
//    the file comes from, its signature checked with the keys, and its form, version and expiry
//    compared with what was asked; a recovery entry is checked against the manifest of the
//    installed version when that is newer (the manifest of the installed release names the
//    version every file must have). Manifests are kept for the rest of the run, per form and
//    version.
//
// What a caller may rely on: everything runs on the calling run's thread; no exception leaves;
// the transfer object is only borrowed for the fetches.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "patch/release_manifest.h"

namespace config {
class SettingsTree;
}

namespace platform {
class Env;
}

namespace patch {

class MirrorTransfer;
class Network;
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

  // The freeze check: fetches the form's latest statement (LatestPath) through `transfer` below
  // `basePath` and requires its signature, its form, that it has not expired at `now`, and that
  // `announced` (the newest version the patch server offers, or the installed one when it offers
  // nothing) is not below the version it states. False with the reason otherwise.
  bool CheckLatest(MirrorTransfer& transfer, const std::string& host, const std::string& basePath,
                   const std::string& form, int32_t announced, int64_t now, std::string& reason);

  // The manifest of (form, version) when this run verified it already, or null.
  const ReleaseManifest* Verified(const std::string& form, int32_t version) const;

  // Writes the manifest of (form, version) that this run verified, with its signature, into the
  // game folder through `env` as KeptManifestPath(form) and its ".sig" (each replaced through a
  // ".new" sibling), so that the launcher can later tell which programs the installed release
  // holds. False with the reason when nothing was verified for it or a write failed.
  bool Keep(platform::Env& env, const std::string& form, int32_t version,
            std::string& reason) const;

  // Compares what the patch server announces for `entry` (version, sizes and checksums) with the
  // manifest's line for it. False with the reason when the file is not listed or any figure
  // differs: the server contradicts the signed release and nothing of the file may be written.
  static bool AnnouncedMatches(const ReleaseManifest& manifest, const PatchFileEntry& entry,
                               std::string& reason);

  // The entries a form's update must have besides the server's: every file `manifest` lists
  // above `installed` that `listed` (the server's entries of the form) lacks, laid out as the
  // release lays out files beside `reference`'s version folder. False with the reason when one
  // of `listed` contradicts the manifest (see AnnouncedMatches) or a missing file cannot be
  // placed. Files that `superseded` names (a "_LOCAL" entry replaces them) are not added.
  static bool MissingEntries(const ReleaseManifest& manifest,
                             const std::vector<PatchFileEntry>& listed,
                             const PatchFileEntry& reference, int32_t installed,
                             const std::vector<std::string>& superseded,
                             std::vector<PatchFileEntry>& missing, std::string& reason);

  // Compares downloaded bytes with the manifest's line for the entry. False when the file is not
  // listed, is listed with another version or size, or its SHA-256 differs; `received` and
  // `expected` then hold the SHA-256 texts for the log ("none" when not listed).
  static bool Matches(const ReleaseManifest& manifest, const PatchFileEntry& entry,
                      const uint8_t* data, size_t size, std::string& received,
                      std::string& expected);
  // The same for a download hashed on its way to disk: `received` is its SHA-256 text (empty
  // when none could be made: never a match) and `size` its byte count.
  static bool Matches(const ReleaseManifest& manifest, const PatchFileEntry& entry,
                      const std::string& received, uint64_t size, std::string& expected);

 private:
  bool Fetch(MirrorTransfer& transfer, const std::string& host, const std::string& path,
             size_t limit, std::string& bytes, std::string& reason);
  // Fetches `path` (at most `limit` bytes) and its signature, and verifies the signature with the
  // configured keys; `label` starts the reason of a failure.
  bool FetchSigned(MirrorTransfer& transfer, const std::string& host, const std::string& path,
                   size_t limit, const std::string& label, std::string& text,
                   std::string& signature, std::string& reason);

  const std::atomic<bool>& cancel_;
  std::vector<PublicKey> keys_;
  std::map<std::pair<std::string, int32_t>, std::unique_ptr<ReleaseManifest>> cache_;
  // The signed bytes behind each cached manifest: the text and its signature.
  std::map<std::pair<std::string, int32_t>, std::pair<std::string, std::string>> signed_;
};

// What a patch-info run found for one form, for the freeze check.
struct FormOffer {
  std::string form;
  int32_t announced = 0;  // the newest version offered, or the installed one when none
  bool required = false;  // false: a form this installation has never had and is not offered
  std::vector<std::string> servers;  // where its statement lies (the form's server list)
};

// With keys in `keysText`, checks every required offer against its latest statement (see
// ManifestVerifier::CheckLatest), each from the first listed server that gives a transfer
// object through `network`. True without keys. False with the reason (the key setting's own
// error included).
bool CheckLatestOffers(Network& network, const std::string& keysText,
                       const std::vector<FormOffer>& offers, const std::atomic<bool>& cancel,
                       int64_t now, std::string& reason);

// The `update.public_key` setting (of `settings`, or the process's settings) into `keys`. False,
// with the reason, when the key is present but holds nothing: a key that says nothing must not
// turn the checks off.
bool ReadReleaseKeySetting(std::string& keys, std::string& reason,
                           config::SettingsTree* settings = nullptr);

}  // namespace patch
