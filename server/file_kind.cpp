#include "server/file_kind.h"

#include <array>

#include "server/release_model.h"
#include "storage/content_scrambling.h"
#include "storage/name_scrambler.h"

namespace server {
namespace {

char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

// "*" any run, "?" one character, whole name, without letter case.
bool Matches(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern[0] == '*') {
    for (size_t skip = 0; skip <= name.size(); ++skip) {
      if (Matches(pattern.substr(1), name.substr(skip))) return true;
    }
    return false;
  }
  if (name.empty()) return false;
  if (pattern[0] != '?' && LowerChar(pattern[0]) != LowerChar(name[0])) return false;
  return Matches(pattern.substr(1), name.substr(1));
}

constexpr std::array<std::string_view, 19> kHackShield = {
    "EGRNAP.dll",   "EGRNAPX2.dll", "EhSvc.dll",    "psapi.dll",    "v3pro32s.dll",
    "v3warpds.v3d", "v3warpns.v3d", "3N.mhe",       "AhnUpCtl.dll", "AhnUpGS.dll",
    "AspINet.dll",  "Bz32Ex.dll",   "HShield.dat",  "HSInst.dll",   "HSUpdate.env",
    "HSUpdate.exe", "mspatcha.dll", "V3Hunt.dll",   "V3InetGS.dll"};
constexpr std::array<std::string_view, 8> kMiles = {
    "mssdolby.flt", "mssds3d.flt", "mssdsp.flt",  "msseax.flt",
    "msssrs.flt",   "mssmp3.asi",  "mssogg.asi", "mssvoice.asi"};

bool IsResourceExtension(std::string_view plainName) {
  std::string ext = Lower(storage::NameExtension(plainName));
  return ext == "mp3" || ext == "raw";
}

// What the launcher makes of a name it receives.
struct LauncherView {
  FileKind kind;
  bool scrambledContent;
};

LauncherView ViewOf(std::string_view received) {
  if (IsNativeName(received)) return {FileKind::Native, false};
  std::string plain = storage::IsEncodedName(received) ? storage::DecodeName(received)
                                                        : std::string(received);
  if (IsNativeName(plain)) return {FileKind::Native, false};
  return {IsResourceExtension(plain) ? FileKind::Resource : FileKind::Archive,
          storage::IsScrambledContentName(plain)};
}

}  // namespace

bool IsNativeName(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail = Lower(name.substr(name.size() - 4));
  if (tail == ".exe" || tail == ".dll") return true;
  for (std::string_view n : kHackShield) {
    if (Matches(n, name)) return true;
  }
  for (std::string_view n : kMiles) {
    if (Matches(n, name)) return true;
  }
  return Matches("Virelda*.ini", name) || Matches("GameGuard.des", name) ||
         Matches("launchpoint.*", name) || Matches("*_license.txt", name) ||
         Matches("PatchNo.txt", name);
}

bool IsValidBuildName(std::string_view name, std::string& reason) {
  if (name.empty()) return reason = "empty name", false;
  if (name.size() > 253) return reason = "longer than 253 characters", false;
  if (name[0] == '/') return reason = "absolute path", false;
  if (!IsReplySafeName(name))
    return reason = "holds a character other than printable ASCII, or ':', '\\' or '\"'", false;
  size_t start = 0;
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
  if (IsNativeName(plainName)) {
    published.kind = FileKind::Native;
    published.publishedName = std::string(plainName);
    return true;
  }
  published.kind = IsResourceExtension(plainName) ? FileKind::Resource : FileKind::Archive;
  published.scrambledContent = storage::IsScrambledContentName(plainName);
  if (published.kind == FileKind::Resource && plainName.find('/') != std::string_view::npos) {
    reason = "the launcher stores \"mp3\" and \"raw\" files directly in \"Resource/\", not in "
             "a subfolder";
    return false;
  }
  auto sameTreatment = [&](std::string_view candidate) {
    LauncherView view = ViewOf(candidate);
    return view.kind == published.kind && view.scrambledContent == published.scrambledContent;
  };
  bool scramblable = plainName.size() >= 2;
  for (char c : plainName) scramblable = scramblable && storage::IsNameCharacter(c);
  if (scramblable) {
    std::string encoded = storage::EncodeName(plainName);
    if (storage::IsEncodedName(encoded) && storage::DecodeName(encoded) == Lower(plainName) &&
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
