/*
 * Fetches a form's signed release manifest and its signed "latest" statement from a download
 * server, verifies each against the keys of update.public_key, and checks file entries and
 * downloaded bytes against the signed listing. Configure must come first: it parses the keys and
 * empties both caches. ManifestFor fills the cache of verified manifests, keyed by form and
 * version, and keeps the signed text and signature beside it. Verified, Matches, AnnouncedMatches,
 * MissingEntries and Keep then work only from what ManifestFor has cached. Keep writes a cached
 * pair to disk, so it succeeds only for a pair that ManifestFor has accepted since the last
 * Configure.
 */
#include "patch/manifest_check.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "config/settings_tree.h"
#include "patch/download_run.h"
#include "patch/protocol.h"
#include "patch/transfer.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/system_error.h"

namespace patch {

namespace {

// Keeps a small body in memory; refuses more than `limit` bytes and stops on cancel.
class BoundedSink : public DownloadSink {
 public:
  // The sink holds a reference to the caller's cancel flag, so that flag must outlive it.
  BoundedSink(size_t limit, const std::atomic<bool>& cancel) : limit_(limit), cancel_(cancel) {}
  bool Write(const void* data, int size) override {
    // A negative size is refused like a cancel, and neither sets tooLarge, so Fetch reports it as
    // a failed fetch rather than an oversized one.
    if (cancel_ || size < 0) return false;
    // Nothing of an oversized piece is kept: with a limit of 100 and 90 bytes held, a 20-byte
    // piece gives 110 > 100 and is dropped whole.
    if (bytes.size() + static_cast<size_t>(size) > limit_) {
      tooLarge = true;
      return false;
    }
    bytes.append(static_cast<const char*>(data), static_cast<size_t>(size));
    return true;
  }
  bool IsCancelled() override { return cancel_.load(); }

  std::string bytes;
  bool tooLarge = false;

 private:
  size_t limit_;
  const std::atomic<bool>& cancel_;
};

}  // namespace

// Emptying both caches means no manifest accepted under the previous keys can be returned or kept
// after the keys change.
bool ManifestVerifier::Configure(const std::string& keysText, std::string& error) {
  cache_.clear();
  signed_.clear();
  return ParsePublicKeys(keysText, keys_, error);
}

bool ManifestVerifier::Fetch(MirrorTransfer& transfer, const std::string& host,
                             const std::string& path, size_t limit, std::string& bytes,
                             std::string& reason) {
  BoundedSink sink(limit, cancel_);
  std::string sent;
  const FetchResult result = transfer.Fetch(path, &sink, &sent);
  // The cancel check comes before the others, so a cancelled fetch always reads "cancelled" and
  // never as a size or transfer failure.
  if (cancel_) return reason = "cancelled", false;
  if (sink.tooLarge) return reason = host + sent + " is larger than allowed", false;
  // An empty body fails, as does one whose received count differs from the bytes the sink holds;
  // `sent` is the path as the transfer sent it and appears in the message.
  if (!result.status.ok() || result.received < 1 ||
      static_cast<uint64_t>(result.received) != sink.bytes.size())
    return reason = host + sent + " cannot be fetched (" + std::to_string(DownloadCode(result)) +
                    " - " + std::to_string(LastErrorOf(result)) + ")",
           false;
  // `bytes` is left untouched on every failure.
  bytes = std::move(sink.bytes);
  return true;
}

// The signature is looked for at the same path plus kSignatureSuffix, and is bounded by
// kManifestSignatureBytes rather than `limit`. On a failure `text` may already hold the fetched
// body.
bool ManifestVerifier::FetchSigned(MirrorTransfer& transfer, const std::string& host,
                                   const std::string& path, size_t limit, const std::string& label,
                                   std::string& text, std::string& signature, std::string& reason) {
  std::string why;
  if (!Fetch(transfer, host, path, limit, text, why)) {
    reason = label + ": " + why + "; the release is not signed or the mirror is incomplete";
    return false;
  }
  if (!Fetch(transfer, host, path + std::string(kSignatureSuffix), kManifestSignatureBytes,
             signature, why)) {
    reason = label + ": its signature " + why;
    return false;
  }
  if (!VerifyManifestSignature(text, signature, keys_)) {
    reason = label + ": the signature does not verify with any key of update.public_key";
    return false;
  }
  return true;
}

const ReleaseManifest* ManifestVerifier::ManifestFor(MirrorTransfer& transfer,
                                                     const std::string& host,
                                                     const std::string& basePath,
                                                     const PatchFileEntry& entry, int32_t installed,
                                                     int64_t now, std::string& reason) {
  const std::string what = "release manifest of " + entry.appName + " version ";
  // A rollback is refused unless the entry is a recovery. A recovery entry asks for the newer of
  // its version and the installed one: version 5 with 7 installed fetches the manifest of version
  // 7, while a non-recovery version 5 fails here.
  if (!entry.recovery && entry.version < installed) {
    reason = what + std::to_string(entry.version) + " is below the installed version " +
             std::to_string(installed) + " (rollback refused)";
    return nullptr;
  }
  const int32_t wanted = entry.recovery ? std::max(entry.version, installed) : entry.version;
  const auto key = std::make_pair(entry.appName, wanted);
  // A cache hit returns without fetching or touching `reason`. The pointer stays valid until the
  // next Configure, because the map owns the manifest.
  if (auto it = cache_.find(key); it != cache_.end()) return it->second.get();

  const std::string label = what + std::to_string(wanted);
  std::string path;
  if (!ManifestPathFor(entry.urlPath, entry.version, wanted, path)) {
    reason = label + ": the url path " + entry.urlPath + " names no version folder";
    return nullptr;
  }
  path = basePath + path;
  std::string text, signature, why;
  if (!FetchSigned(transfer, host, path, kMaxManifestBytes, label, text, signature, reason))
    return nullptr;
  auto manifest = std::make_unique<ReleaseManifest>();
  if (!ParseManifest(text, *manifest, why)) {
    reason = label + ": " + why;
    return nullptr;
  }
  // A manifest that verifies but names another form or version is refused, so a correctly signed
  // older manifest cannot stand in for the one asked for.
  if (manifest->form != entry.appName || manifest->version != wanted) {
    reason = label + ": the mirror's manifest is the one of " + manifest->form + " version " +
             std::to_string(manifest->version);
    return nullptr;
  }
  // The expiry second itself still counts as valid; only a later `now` fails.
  if (now > manifest->expires) {
    reason = label + ": expired (valid until " + std::to_string(manifest->expires) + ", now " +
             std::to_string(now) + " UTC seconds)";
    return nullptr;
  }
  // A manifest is stored only after every check has passed, so the cache holds accepted manifests
  // alone.
  const ReleaseManifest* kept = manifest.get();
  cache_[key] = std::move(manifest);
  signed_[key] = {std::move(text), std::move(signature)};
  return kept;
}

namespace {

// Replaces path through path + ".new": a reader sees the old bytes or the new ones.
bool ReplaceKept(platform::Env& env, const std::string& path, std::string_view bytes,
                 std::string& reason) {
  // If the write or the rename fails, the temporary file is removed and `reason` names the file
  // that was written and the system error.
  const std::string temp = path + ".new";
  platform::Status replaced = env.WriteWholeFile(temp, bytes, true);
  if (replaced.ok()) replaced = env.Rename(temp, path);
  if (!replaced.ok()) {
    reason = path + ": " + platform::SystemErrorText(replaced.error());
    env.Remove(temp).IgnoreError();
    return false;
  }
  return true;
}

}  // namespace

bool ManifestVerifier::Keep(platform::Env& env, const std::string& form, int32_t version,
                            std::string& reason) const {
  const auto it = signed_.find(std::make_pair(form, version));
  if (it == signed_.end()) {
    reason = "no verified manifest of " + form + " version " + std::to_string(version);
    return false;
  }
  // The signature is replaced before the manifest; if that first replacement fails, the kept
  // manifest is not touched.
  const std::string path = KeptManifestPath(form);
  // Between the two renames the pair does not match; such a pair only fails to verify.
  return ReplaceKept(env, path + std::string(kSignatureSuffix), it->second.second, reason) &&
         ReplaceKept(env, path, it->second.first, reason);
}

// The statement is not cached. It passes when the announced version is at least the signed latest:
// with 7 signed as latest, announcing 8 passes and announcing 6 is refused.
bool ManifestVerifier::CheckLatest(MirrorTransfer& transfer, const std::string& host,
                                   const std::string& basePath, const std::string& form,
                                   int32_t announced, int64_t now, std::string& reason) {
  const std::string path = basePath + LatestPath(form);
  const std::string label = "latest statement of " + form;
  std::string text, signature, why;
  if (!FetchSigned(transfer, host, path, kMaxLatestBytes, label, text, signature, reason))
    return false;
  LatestStatement latest;
  if (!ParseLatest(text, latest, why)) {
    reason = label + ": " + why;
    return false;
  }
  if (latest.form != form) {
    reason = label + ": the mirror's statement is the one of " + latest.form;
    return false;
  }
  if (now > latest.expires) {
    reason = label + ": expired (valid until " + std::to_string(latest.expires) + ", now " +
             std::to_string(now) + " UTC seconds)";
    return false;
  }
  if (announced < latest.version) {
    reason = "the patch server offers version " + std::to_string(announced) + " of " + form +
             ", but version " + std::to_string(latest.version) + " is signed as the latest";
    return false;
  }
  return true;
}

// Only looks in the cache; nothing is fetched.
const ReleaseManifest* ManifestVerifier::Verified(const std::string& form, int32_t version) const {
  const auto it = cache_.find(std::make_pair(form, version));
  return it == cache_.end() ? nullptr : it->second.get();
}

// The fields are compared in a fixed order: version, download size, download checksum, installed
// size, installed checksum. Only the first difference found is reported.
bool ManifestVerifier::AnnouncedMatches(const ReleaseManifest& manifest,
                                        const PatchFileEntry& entry, std::string& reason) {
  const ManifestFile* listed = manifest.Find(entry.fileName);
  const std::string where = "release manifest of " + manifest.form + " version " +
                            std::to_string(manifest.version) + ": ";
  if (listed == nullptr) {
    reason = where + "does not list " + entry.fileName;
    return false;
  }
  // Always returns false, so each check can return its result directly.
  const auto differs = [&](const char* what, const std::string& announced,
                           const std::string& signed_) {
    reason = where + entry.fileName + " is announced with " + what + " " + announced + ", signed " +
             signed_;
    return false;
  };
  if (listed->version != entry.version)
    return differs("version", std::to_string(entry.version), std::to_string(listed->version));
  if (listed->size != entry.downloadSize)
    return differs("download size", std::to_string(entry.downloadSize),
                   std::to_string(listed->size));
  if (listed->sum != entry.downloadChecksum)
    return differs("download checksum", entry.downloadChecksum, listed->sum);
  if (listed->installedSize != entry.size)
    return differs("size", std::to_string(entry.size), std::to_string(listed->installedSize));
  if (listed->installedSum != entry.checksum)
    return differs("checksum", entry.checksum, listed->installedSum);
  return true;
}

// The string_views in `names` point into `listed` and `superseded`, which stay alive for the whole
// call. If the function returns false, `missing` may still hold the entries made before the
// failure.
bool ManifestVerifier::MissingEntries(const ReleaseManifest& manifest,
                                      const std::vector<PatchFileEntry>& listed,
                                      const PatchFileEntry& reference, int32_t installed,
                                      const std::vector<std::string>& superseded,
                                      std::vector<PatchFileEntry>& missing, std::string& reason) {
  missing.clear();
  std::set<std::string_view> names;
  for (const PatchFileEntry& e : listed) {
    // A single listed entry that disagrees with the manifest fails the whole call.
    if (!AnnouncedMatches(manifest, e, reason)) return false;
    names.insert(e.fileName);
  }
  for (const std::string& name : superseded) names.insert(name);
  for (const ManifestFile& f : manifest.files) {
    // Files at or below the installed version are skipped, as are files the server already lists
    // or that are superseded.
    if (f.version <= installed || names.count(f.name) != 0) continue;
    PatchFileEntry e;
    e.appName = reference.appName;
    e.fileName = f.name;
    e.targetName = f.name;
    e.version = f.version;
    // Sizes are narrowed to int32_t with static_cast, without a range check.
    e.size = static_cast<int32_t>(f.installedSize);
    e.checksum = f.installedSum;
    e.downloadSize = static_cast<int32_t>(f.size);
    e.downloadChecksum = f.sum;
    e.local = reference.local;
    // The new entry's url path is the reference's version folder changed to the file's own
    // version; if no such folder can be derived, the file cannot be fetched and the call fails.
    if (!VersionFolderFor(reference.urlPath, reference.version, f.version, e.urlPath)) {
      reason = "release manifest of " + manifest.form + " version " +
               std::to_string(manifest.version) + ": " + f.name +
               " is missing from the server's list and cannot be placed beside " +
               reference.urlPath;
      return false;
    }
    missing.push_back(std::move(e));
  }
  return true;
}

bool ManifestVerifier::Matches(const ReleaseManifest& manifest, const PatchFileEntry& entry,
                               const uint8_t* data, size_t size, std::string& received,
                               std::string& expected) {
  // Hashes the whole buffer, then compares through the overload below, which takes the digest.
  received = Sha256Hex(data, size);
  return Matches(manifest, entry, received, size, expected);
}

bool ManifestVerifier::Matches(const ReleaseManifest& manifest, const PatchFileEntry& entry,
                               const std::string& received, uint64_t size, std::string& expected) {
  // `expected` becomes "none" for an unlisted file; otherwise it is the signed digest, even when
  // the check fails on version or size.
  const ManifestFile* listed = manifest.Find(entry.fileName);
  if (listed == nullptr) {
    expected = "none";
    return false;
  }
  expected = listed->sha256;
  // An empty digest never matches, even when the signed digest is also empty.
  return listed->version == entry.version && listed->size >= 0 &&
         static_cast<uint64_t>(listed->size) == size && !received.empty() &&
         received == listed->sha256;
}

bool CheckLatestOffers(Network& network, const std::string& keysText,
                       const std::vector<FormOffer>& offers, const std::atomic<bool>& cancel,
                       int64_t now, std::string& reason) {
  // A fresh verifier is used, so nothing cached by the download run's verifier is used or changed.
  ManifestVerifier verifier(cancel);
  std::string error;
  if (!verifier.Configure(keysText, error)) {
    reason = "update.public_key is invalid: " + error;
    return false;
  }
  // When the verifier reports that it is not enabled, no statement is fetched and every offer
  // passes.
  if (!verifier.enabled()) return true;
  for (const FormOffer& offer : offers) {
    // Offers that are not required are skipped.
    if (!offer.required) continue;
    std::unique_ptr<MirrorTransfer> transfer;
    std::string host, basePath;
    // The first listed server that gives a transfer object is used. The object belongs to this
    // offer alone, not to a ServerCache.
    for (const std::string& server : offer.servers) {
      SplitServerText(server, host, basePath);
      if ((transfer = network.MakeTransfer(host, nullptr))) break;
    }
    if (!transfer) {
      reason = "[" + offer.form + "] no download server to fetch the latest statement from";
      return false;
    }
    if (!verifier.CheckLatest(*transfer, host, basePath, offer.form, offer.announced, now,
                              reason)) {
      reason = "[" + offer.form + "] " + reason;
      return false;
    }
    // A cancel noticed after an offer has passed ends the loop with true. A cancel during a fetch
    // instead makes CheckLatest fail with "cancelled".
    if (cancel) return true;
  }
  return true;
}

bool ReadReleaseKeySetting(std::string& keys, std::string& reason, config::SettingsTree* from) {
  config::SettingsTree& settings = from != nullptr ? *from : config::SettingsTree::Instance();
  keys = settings.GetString("update.public_key", "");
  // A key that is present but holds only whitespace fails; an absent key succeeds, with `keys` set
  // to the default.
  if (settings.HasKey("update.public_key") &&
      keys.find_first_not_of(" \t\r\n") == std::string::npos) {
    reason =
        "update.public_key is set but empty; no update is installed until it names a key or is "
        "removed";
    return false;
  }
  return true;
}

}  // namespace patch
