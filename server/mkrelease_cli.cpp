#include <cstdio>
#include <string>

#include "server/cli.h"
#include "server/cli_args.h"
#include "server/release_builder.h"
#include "server/release_model.h"

namespace server {
namespace {

constexpr const char* kUsage =
    "Usage: virelda-mkrelease --app NAME --version N --build DIR [options] RELEASE_DIR\n"
    "Adds version N of the application name form NAME (A, A_TOOLS for the launcher and its\n"
    "tools, A_LOCAL for a language package) to RELEASE_DIR, from the game build folder DIR.\n"
    "Files that differ from the previous version of the form get version N; the others keep\n"
    "theirs. RELEASE_DIR/mirror/ is what the download servers serve (copy it to each server's\n"
    "base path, e.g. with rsync); RELEASE_DIR/lists/ is what virelda-patchd reads.\n"
    "\n"
    "Options:\n"
    "  --app NAME          application name form (required)\n"
    "  --version N         version to publish, above the last one of the form (required)\n"
    "  --build DIR         game build folder of the form (required)\n"
    "  --mirror TEXT       a download server as the launcher receives it, e.g.\n"
    "                      \"'http'cdn.example.com/patch\" or \"'ftp'files.example.com/patch\";\n"
    "                      repeat for several; needed for the first version of a form, later\n"
    "                      versions keep the list unless it is given again\n"
    "  --launcher FILE     the launcher's own file in the build (published raw, by name)\n"
    "  --continue          launchers below this version stop at it and ask again afterwards\n"
    "  --url-prefix P      mirror folder of the form below the base path (default \"\" for A,\n"
    "                      \"tools/\" for A_TOOLS, \"local/\" for A_LOCAL)\n"
    "  --quiet             no line per file\n"
    "  --help              this text\n"
    "\n"
    "Run one virelda-mkrelease at a time per release directory. Copy mirror/ to the download\n"
    "servers before the patch server reloads (SIGHUP) the lists of a new version.\n";

int Usage(const std::string& message) {
  std::fprintf(stderr, "virelda-mkrelease: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int RunMkRelease(int argc, char** argv) {
  ReleaseBuildOptions options;
  bool quiet = false, versionGiven = false;
  ArgCursor args(argc, argv);
  while (!args.Done()) {
    std::string_view arg = args.Take();
    std::string value;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (IsOption(arg, "--app")) {
      if (!args.Value(arg, options.appName)) return Usage("--app needs a name");
    } else if (IsOption(arg, "--version")) {
      if (!args.Value(arg, value) || !ParseInt32(value, options.version) || options.version < 1)
        return Usage("--version needs a number from 1 to 2147483647");
      versionGiven = true;
    } else if (IsOption(arg, "--build")) {
      if (!args.Value(arg, options.buildDir)) return Usage("--build needs a folder");
    } else if (IsOption(arg, "--mirror")) {
      if (!args.Value(arg, value)) return Usage("--mirror needs a server text");
      options.mirrors.push_back(value);
    } else if (IsOption(arg, "--launcher")) {
      if (!args.Value(arg, options.launcherName)) return Usage("--launcher needs a file name");
    } else if (arg == "--continue") {
      options.continueMark = true;
    } else if (IsOption(arg, "--url-prefix")) {
      if (!args.Value(arg, options.urlPrefix)) return Usage("--url-prefix needs a value");
      options.urlPrefixSet = true;
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage("unknown option \"" + std::string(arg) + "\"");
    } else if (options.releaseDir.empty()) {
      options.releaseDir = std::string(arg);
    } else {
      return Usage("more than one release directory given");
    }
  }
  if (options.appName.empty()) return Usage("--app is required");
  if (!versionGiven) return Usage("--version is required");
  if (options.buildDir.empty()) return Usage("--build is required");
  if (options.releaseDir.empty()) return Usage("the release directory is required");

  ReleaseBuildReport report;
  std::string error;
  if (!BuildRelease(options, report, error)) {
    std::fprintf(stderr, "virelda-mkrelease: %s\n", error.c_str());
    return 1;
  }
  if (!quiet) {
    for (const std::string& note : report.notes) std::printf("%s\n", note.c_str());
  }
  for (const std::string& warning : report.warnings)
    std::fprintf(stderr, "virelda-mkrelease: warning: %s\n", warning.c_str());
  if (report.alreadyPublished) {
    std::printf("%s version %d is already published from this build; nothing new\n",
                options.appName.c_str(), options.version);
  } else {
    std::printf("%s version %d: %d new, %d changed, %d unchanged, %d removed\n",
                options.appName.c_str(), options.version, report.newFiles, report.changedFiles,
                report.unchangedFiles, report.removedFiles);
  }
  return 0;
}

}  // namespace server
