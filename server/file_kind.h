// How the launcher treats a file of a build, and the name under which a release publishes it.
//
// The launcher decides by the name it receives: a native name (".exe", ".dll" and the fixed
// lists of loose files) is written raw into the game folder; otherwise a scrambled name is
// unscrambled first, and the plain name's extension chooses between a loose file under
// "Resource/" ("mp3", "raw") and the packed archive, and whether the content is stored
// scrambled. The launcher's own file is replaced raw. The rules themselves live in
// storage/native_files.h, which the launcher applies and this builder publishes by.
//
// Pure functions, thread-safe, no exceptions.
#pragma once

#include <string>
#include <string_view>

namespace server {

enum class FileKind {
  Launcher,  // the launcher's own file: raw bytes, plain name
  Native,    // a loose file of the game folder: raw bytes, plain name
  Resource,  // a loose file under "Resource/": compressed block
  Archive,   // an entry of the packed archive: compressed block
};

struct PublishedFile {
  FileKind kind = FileKind::Archive;
  std::string publishedName;
  bool scrambledContent = false;  // stored with its content scrambled (by extension)
};

// Chooses the kind and the published name of the build file `plainName` (relative, "/"
// separated). The scrambled name is used where it exists and the launcher reads it back as
// the same file; otherwise the plain name, when the launcher treats it alike. False with a
// reason when the launcher could not receive the file under any name.
bool ClassifyBuildFile(std::string_view plainName, std::string_view launcherName,
                       PublishedFile& published, std::string& reason);

// Relative build names: no empty, "." or ".." component, not absolute, 7-bit printable ASCII
// without ':', '\\' or '"' (they cannot travel in a reply line), at most 253 characters (the
// archive keeps names of at most 255 bytes and scrambling adds two).
bool IsValidBuildName(std::string_view name, std::string& reason);

}  // namespace server
