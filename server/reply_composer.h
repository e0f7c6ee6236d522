// Reply bytes of the patch server, composed from a loaded release.
//
// QUERY A v
//   - nothing newer than v: "VERSION : <newest>" and the SERVER_LIST line;
//   - otherwise the SERVER_LIST line, then the newest entry of every file that changed after v
//     and is still part of the release, in the order they were published (the launcher's own
//     file last: the launcher ignores every file line after it), then "continue ..." when the
//     pass stops at a version marked so (a launcher below it takes that version first and asks
//     again; a mark whose pass would carry no file is passed over, so a launcher never asks in
//     a loop);
//   An application name never published gets the empty reply (LF LF).
// file_info A names...: the SERVER_LIST line and, for each named file, its entry as of the version
//   the launcher compares against: the version of the connection's last check_list for A when
//   that version was published, else the newest version (a repair must bring back what the
//   installed version holds, never content of a later one). Names are looked up by published or
//   plain name, without letter case; names that version does not hold are passed over.
// Every reply, also one without any line, ends with exactly one empty line (the launcher reads
// until it sees LF LF); a reply without lines is LF LF.
// check_list A v: 32-bit little-endian v, 32-bit little-endian chunk size, then the check list
//   of exactly version v, as one compressed block when that is smaller. Version 0 (nothing of
//   the form installed) and forms never published get an empty list; a version never published
//   gets the header of the newest version, which the launcher refuses as a list of another
//   version.
//
// Thread-safety: a ServedRelease is immutable after Build except its reply caches, which a
// mutex guards; any number of threads may ask it at once. No call throws.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/release_model.h"

namespace server {

// The text the launcher reads back as the given server text after splitting the reply into
// lines and the SERVER_LIST line into items (colons, backslashes and quotes escaped twice).
std::string EscapeServerText(std::string_view text);

class ServedRelease {
 public:
  // Indexes the release. False with a message when its lists contradict each other (a check
  // line without a file record, or with another checksum or size).
  static std::shared_ptr<const ServedRelease> Build(Release release, std::string& error);

  std::shared_ptr<const std::string> Query(std::string_view appName, int32_t version) const;
  // `checkedVersion`: the version of the connection's last check_list for `appName`, if any.
  std::string FileInfo(std::string_view appName, const std::vector<std::string>& names,
                       std::optional<int32_t> checkedVersion = std::nullopt) const;
  std::shared_ptr<const std::string> CheckList(std::string_view appName, int32_t version) const;

  size_t FormCount() const { return forms_.size(); }
  bool HasForm(std::string_view appName) const { return forms_.count(appName) != 0; }
  // Application name forms of this release, ascending.
  std::vector<std::string> FormNames() const;

 private:
  struct FormIndex {
    FormRelease form;
    std::vector<std::vector<uint32_t>> present;  // per version index: its files, ascending
    // Lower-case name to every record of that name, ascending (published and plain names).
    std::unordered_map<std::string, std::vector<uint32_t>> byLowerPublished;
    std::unordered_map<std::string, std::vector<uint32_t>> byLowerPlain;
    std::string serverListLine;  // with its LF; empty without mirrors
    mutable std::mutex cacheMutex;
    mutable std::map<size_t, std::shared_ptr<const std::string>> queryCache;
    mutable std::map<int32_t, std::shared_ptr<const std::string>> checkCache;
  };

  const FormIndex* Find(std::string_view appName) const;
  // `files` of one version in reply order: as published, the launcher's own file last.
  static std::vector<uint32_t> InReplyOrder(const FormIndex& index, std::vector<uint32_t> files);
  static std::string ComposeQuery(const FormIndex& index, int32_t version);
  static std::string ComposeCheckList(const FormIndex& index, int32_t version);

  std::map<std::string, std::unique_ptr<FormIndex>, std::less<>> forms_;
};

}  // namespace server
