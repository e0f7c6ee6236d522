/*
 * Decides the kind and published name of each build file, so that the launcher, which reads only
 * the name it receives, treats the file as the builder did. Every name is validated first. The
 * launcher's own file and native files keep their plain names. Any other file gets a kind and a
 * content-scrambling flag from its plain name and prefers the scrambled name. Each candidate name
 * is run back through storage's reading of received names (ViewOf) and must yield the same kind
 * and flag.
 */
#include "server/file_kind.h"

#include "platform/ascii_text.h"
#include "server/release_model.h"
#include "storage/content_scrambling.h"
#include "storage/name_scrambler.h"
#include "storage/native_files.h"

namespace server {
namespace {

// What the launcher makes of a name it receives.
struct LauncherView {
  FileKind kind;
  bool scrambledContent;
};

// Maps storage's reading of a received name onto the builder's kinds. Native always reports
// unscrambled content, and Archive is what remains.
LauncherView ViewOf(std::string_view received) {
  const storage::ReceivedName view = storage::ReadReceivedName(received);
  switch (view.kind) {
    case storage::InstallKind::Native: return {FileKind::Native, false};
    case storage::InstallKind::Resource: return {FileKind::Resource, view.scrambledContent};
    case storage::InstallKind::Archive: break;
  }
  return {FileKind::Archive, view.scrambledContent};
}

}  // namespace

bool IsValidBuildName(std::string_view name, std::string& reason) {
  if (name.empty()) return reason = "empty name", false;
  if (name.size() > 253) return reason = "longer than 253 characters", false;
  if (name[0] == '/') return reason = "absolute path", false;
  if (!IsReplySafeName(name))
    return reason = "holds a character other than printable ASCII, or ':', '\\' or '\"'", false;
  size_t start = 0;
  // Looping while start <= size lets a trailing "/" produce a final empty part, so "a/" is refused
  // just as "a//b" is.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..")
      return reason = "empty, \".\" or \"..\" path component", false;
    start = slash + 1;
  }
  return true;
}

bool ClassifyBuildFile(std::string_view plainName, std::string_view launcherName,
                       PublishedFile& published, std::string& reason) {
  published = PublishedFile{};
  if (!IsValidBuildName(plainName, reason)) return false;
  if (!launcherName.empty() && plainName == launcherName) {
    published.kind = FileKind::Launcher;
    published.publishedName = std::string(plainName);
    return true;
  }
  if (storage::IsNativeFile(plainName)) {
    published.kind = FileKind::Native;
    published.publishedName = std::string(plainName);
    return true;
  }
  published.kind = storage::IsLooseResourceName(plainName) ? FileKind::Resource : FileKind::Archive;
  published.scrambledContent = storage::IsScrambledContentName(plainName);
  if (published.kind == FileKind::Resource && plainName.find('/') != std::string_view::npos) {
    reason =
        "the launcher stores \"mp3\" and \"raw\" files directly in \"Resource/\", not in "
        "a subfolder";
    return false;
  }
  auto sameTreatment = [&](std::string_view candidate) {
    LauncherView view = ViewOf(candidate);
    return view.kind == published.kind && view.scrambledContent == published.scrambledContent;
  };
  // A name shorter than two characters, or holding any character IsNameCharacter rejects, is not
  // tried in scrambled form.
  bool scramblable = plainName.size() >= 2;
  for (char c : plainName) scramblable = scramblable && storage::IsNameCharacter(c);
  if (scramblable) {
    std::string encoded = storage::EncodeName(plainName);
    // The scrambled name is kept only if it decodes back to the lowercased plain name and the
    // launcher would give it the same kind and scrambling.
    if (storage::IsEncodedName(encoded) &&
        storage::DecodeName(encoded) == platform::ToLowerAscii(plainName) &&
        sameTreatment(encoded)) {
      published.publishedName = std::move(encoded);
      return true;
    }
  }
  // A plain name that reads as a scrambled one would be decoded by the launcher into another
  // name, whatever its treatment.
  if (!storage::IsEncodedName(plainName) && sameTreatment(plainName)) {
    published.publishedName = std::string(plainName);
    return true;
  }
  reason = "the launcher would read this name as a scrambled name of another file; rename it";
  return false;
}

}  // namespace server
