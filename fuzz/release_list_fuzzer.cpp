// Release lists and check lists of the patch server: any text parses or is refused with a
// message, never faults; what parses formats into a text that parses to the same list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "server/release_model.h"

namespace {

// Two release files match when their FileLine texts and plain names are equal, so the round trip
// is judged on the formatted line rather than field by field.
bool SameFiles(const server::ReleaseFile& a, const server::ReleaseFile& b) {
  return a.FileLine() == b.FileLine() && a.plainName == b.plainName;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  // The low bit of the first byte picks the check-list parser; an empty input reads as zero and so
  // tests the release list.
  const bool checkList = input.Flag();
  const std::string_view text = input.Rest();
  std::string error;

  if (checkList) {
    std::vector<server::CheckEntry> entries;
    // A refusal must always carry a message; the harness then stops, as there is nothing to
    // round-trip.
    if (!server::ParseCheckList(text, entries, error)) {
      FUZZ_CHECK(!error.empty());
      return 0;
    }
    std::vector<server::CheckEntry> again;
    // What parsed must survive formatting and parsing again, with the same count and, entry by
    // entry in order, the same name, checksum and size.
    FUZZ_CHECK(server::ParseCheckList(server::FormatCheckList(entries), again, error));
    FUZZ_CHECK(again.size() == entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      FUZZ_CHECK(again[i].name == entries[i].name && again[i].checksum == entries[i].checksum &&
                 again[i].size == entries[i].size);
    }
    return 0;
  }

  server::FormRelease form;
  // The release list follows the same path: a refusal with a message, or a round trip keeping app
  // name, mirrors, launcher name and, in order, every version with its continue mark and every
  // file.
  if (!server::ParseReleaseList(text, form, error)) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  server::FormRelease again;
  FUZZ_CHECK(server::ParseReleaseList(server::FormatReleaseList(form), again, error));
  FUZZ_CHECK(again.appName == form.appName && again.mirrors == form.mirrors &&
             again.launcherName == form.launcherName);
  FUZZ_CHECK(again.versions.size() == form.versions.size() &&
             again.files.size() == form.files.size());
  for (size_t i = 0; i < form.versions.size(); ++i) {
    FUZZ_CHECK(again.versions[i].version == form.versions[i].version &&
               again.versions[i].continueMark == form.versions[i].continueMark);
  }
  for (size_t i = 0; i < form.files.size(); ++i)
    FUZZ_CHECK(SameFiles(again.files[i], form.files[i]));
  return 0;
}
