#include "patch/manifest_check.h"

#include <algorithm>

#include "patch/protocol.h"
#include "patch/transfer.h"

namespace patch {

namespace {

// Keeps a small body in memory; refuses more than `limit` bytes and stops on cancel.
class BoundedSink : public DownloadSink {
 public:
  BoundedSink(size_t limit, const std::atomic<bool>& cancel) : limit_(limit), cancel_(cancel) {}
  bool Write(const void* data, int size) override {
    if (cancel_ || size < 0) return false;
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

bool ManifestVerifier::Configure(const std::string& keysText, std::string& error) {
  cache_.clear();
  return ParsePublicKeys(keysText, keys_, error);
}

bool ManifestVerifier::Fetch(MirrorTransfer& transfer, const std::string& host,
                             const std::string& path, size_t limit, std::string& bytes,
                             std::string& reason) {
  BoundedSink sink(limit, cancel_);
  std::string sent;
  const int result = transfer.Download(path, &sink, &sent);
  if (cancel_) return reason = "cancelled", false;
  if (sink.tooLarge) return reason = host + sent + " is larger than allowed", false;
  if (result < 1 || static_cast<size_t>(result) != sink.bytes.size())
    return reason = host + sent + " cannot be fetched (" + std::to_string(result) + " - " +
                    std::to_string(transfer.GetLastError()) + ")",
           false;
  bytes = std::move(sink.bytes);
  return true;
}

const ReleaseManifest* ManifestVerifier::ManifestFor(MirrorTransfer& transfer,
                                                     const std::string& host,
                                                     const std::string& basePath,
                                                     const PatchFileEntry& entry, int32_t installed,
                                                     int64_t now, std::string& reason) {
  const std::string what = "release manifest of " + entry.appName + " version ";
  if (!entry.recovery && entry.version < installed) {
    reason = what + std::to_string(entry.version) + " is below the installed version " +
             std::to_string(installed) + " (rollback refused)";
    return nullptr;
  }
  const int32_t wanted = entry.recovery ? std::max(entry.version, installed) : entry.version;
  const auto key = std::make_pair(entry.appName, wanted);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second.get();

  const std::string label = what + std::to_string(wanted);
  std::string path;
  if (!ManifestPathFor(entry.urlPath, entry.version, wanted, path)) {
    reason = label + ": the url path " + entry.urlPath + " names no version folder";
    return nullptr;
  }
  path = basePath + path;
  std::string text, signature, why;
  if (!Fetch(transfer, host, path, kMaxManifestBytes, text, why)) {
    reason = label + ": " + why + "; the release is not signed or the mirror is incomplete";
    return nullptr;
  }
  if (!Fetch(transfer, host, path + std::string(kSignatureSuffix), kManifestSignatureBytes,
             signature, why)) {
    reason = label + ": its signature " + why;
    return nullptr;
  }
  if (!VerifyManifestSignature(text, signature, keys_)) {
    reason = label + ": the signature does not verify with any key of update.public_key";
    return nullptr;
  }
  auto manifest = std::make_unique<ReleaseManifest>();
  if (!ParseManifest(text, *manifest, why)) {
    reason = label + ": " + why;
    return nullptr;
  }
  if (manifest->form != entry.appName || manifest->version != wanted) {
    reason = label + ": the mirror's manifest is the one of " + manifest->form + " version " +
             std::to_string(manifest->version);
    return nullptr;
  }
  if (now > manifest->expires) {
    reason = label + ": expired (valid until " + std::to_string(manifest->expires) + ", now " +
             std::to_string(now) + " UTC seconds)";
    return nullptr;
  }
  const ReleaseManifest* kept = manifest.get();
  cache_[key] = std::move(manifest);
  return kept;
}

bool ManifestVerifier::Matches(const ReleaseManifest& manifest, const PatchFileEntry& entry,
                               const uint8_t* data, size_t size, std::string& received,
                               std::string& expected) {
  received = Sha256Hex(data, size);
  const ManifestFile* listed = manifest.Find(entry.fileName);
  if (listed == nullptr) {
    expected = "none";
    return false;
  }
  expected = listed->sha256;
  return listed->version == entry.version && listed->size == static_cast<int64_t>(size) &&
         !received.empty() && received == listed->sha256;
}

}  // namespace patch
