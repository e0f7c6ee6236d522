// virelda-stamp: appends a configuration block to a built launcher executable.
//
//   virelda-stamp LAUNCHER BLOCK_FILE     append the contents of BLOCK_FILE
//   virelda-stamp LAUNCHER --text TEXT    append TEXT
//   virelda-stamp LAUNCHER --show         print the block the launcher carries
//   virelda-stamp LAUNCHER --remove       remove the block
// A block stamped before is replaced.
#include <cstdio>
#include <cstring>
#include <string>

#include "config/executable_block.h"
#include "platform/env.h"
#include "platform/files.h"

namespace {

// Prints the help text to the given stream: standard output for an explicit --help or -h, standard
// error before exit status 2 for any malformed command line.
void Usage(FILE* to) {
  std::fprintf(
      to,
      "usage: virelda-stamp LAUNCHER BLOCK_FILE\n"
      "       virelda-stamp LAUNCHER --text TEXT\n"
      "       virelda-stamp LAUNCHER --show\n"
      "       virelda-stamp LAUNCHER --remove\n"
      "\n"
      "Appends a configuration block behind the image of a launcher executable (ELF or\n"
      "PE32); a block stamped before is replaced. The block is text split into fields at\n"
      "\";\" and line feeds: app_name;start_page;scheme;width;height[;10 error texts].\n"
      "Double quotes keep \";\" inside a field and a backslash escapes the next character;\n"
      "a closing quote ends its field by itself (write no \";\" right after it).\n"
      "A file whose headers do not describe a whole image (an image end inside its own\n"
      "headers, tables past the end of the file) is refused and left unchanged.\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Help is given only when it is the sole argument; "--help" after a launcher path falls to the
  // usage error below.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    Usage(stdout);
    return 0;
  }
  // Every form takes the launcher plus one or two more words, so any other count is a usage error.
  if (argc < 3 || argc > 4) {
    Usage(stderr);
    return 2;
  }
  const std::string launcher = argv[1];
  const std::string what = argv[2];
  std::string error;

  // Only reads the launcher; the block is written out raw, with no line feed added.
  if (what == "--show" && argc == 3) {
    std::string block;
    if (!config::ReadAppendedBlock(launcher, block)) {
      std::fprintf(stderr, "virelda-stamp: %s carries no block\n", launcher.c_str());
      return 1;
    }
    std::fwrite(block.data(), 1, block.size(), stdout);
    return 0;
  }
  std::string block;
  // Removal is the same write as stamping, with an empty block.
  if (what == "--remove" && argc == 3) {
    block.clear();
  } else if (what == "--text" && argc == 4) {
    block = argv[3];
  } else if (argc == 3 && what.rfind("--", 0) != 0) {
    if (!platform::ReadFile(what, block)) {
      // The error is taken right after the failed read, before other calls can replace it.
      const platform::SystemError reason = platform::LastFileError();
      std::fprintf(stderr, "virelda-stamp: cannot read %s: %s (error %d)\n", what.c_str(),
                   platform::SystemErrorText(reason).c_str(), reason.code);
      return 1;
    }
  } else {
    // Reached by an unknown option or a wrong count, such as --text without TEXT.
    Usage(stderr);
    return 2;
  }
  if (!config::WriteAppendedBlock(platform::Env::Default(), launcher, block, error)) {
    std::fprintf(stderr, "virelda-stamp: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
