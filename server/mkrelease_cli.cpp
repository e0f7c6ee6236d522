/*
 * Command-line front of the release builder. It reads the options into ReleaseBuildOptions plus
 * signing settings, then takes one of three paths. --gen-key writes a key pair and stops. --resign
 * loads the form's release and signs it again without publishing. Otherwise BuildRelease publishes
 * a version from a build folder, and with --sign-key that version is then signed. Every signing
 * run ends with the form's latest statement.
 */
#include <cstdio>
#include <string>

#include "platform/clock.h"
#include "server/cli.h"
#include "server/cli_args.h"
#include "server/manifest_writer.h"
#include "server/release_builder.h"
#include "server/release_model.h"

namespace server {
namespace {

constexpr const char* kUsage =
    "Usage: virelda-mkrelease --app NAME --version N --build DIR [options] RELEASE_DIR\n"
    "       virelda-mkrelease --app NAME --resign --sign-key KEY.pem [--version N] RELEASE_DIR\n"
    "       virelda-mkrelease --gen-key KEY.pem\n"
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
    "\n"
    "Signed releases (launchers with update.public_key set install only what they verify):\n"
    "  --gen-key KEY.pem   write a new Ed25519 key pair: the private key to KEY.pem (mode 0600,\n"
    "                      never overwritten) and the public key to KEY.pem.pub; the public\n"
    "                      key's text goes into the launchers' update.public_key setting,\n"
    "                      as the printed line S:update.public_key:KEY in launcher.opt\n"
    "  --sign-key KEY.pem  also write the signed manifest of the published version beside its\n"
    "                      folder on the mirror (<prefix><N>.manifest and "
    "<prefix><N>.manifest.sig)\n"
    "  --resign            sign again without publishing: every published version of --app, or\n"
    "                      only --version N (a new expiry, or a new key after a rotation)\n"
    "  --valid-days D      the manifests expire D days from now (default 90, at most 3650);\n"
    "                      re-sign before they do\n"
    "  --expires-at T      the manifests expire at T (UTC seconds since 1970, in the future)\n"
    "                      instead\n"
    "  --latest-days D     the form's latest statement (<NAME>.latest at the mirror root, the\n"
    "                      newest version; written at every signing) expires D days from now\n"
    "                      (default 7, at most 365): re-sign (--resign) more often than that,\n"
    "                      or launchers with a key stop updating\n"
    "Copy mirror/ (with its .manifest and .sig files) to the download servers after signing.\n"
    "Rotating a key: generate the new pair, give launchers both public keys (\"OLD,NEW\"),\n"
    "re-sign every form with the new key, and drop the old key from the setting once every\n"
    "launcher has it. Revoking a key: remove it from update.public_key and re-sign with another.\n"
    "See docs/signed-releases.md.\n"
    "  --help              this text\n"
    "\n"
    "Run one virelda-mkrelease at a time per release directory. Copy mirror/ to the download\n"
    "servers before the patch server reloads (SIGHUP) the lists of a new version.\n";

// Prints the message and then the whole usage text to stderr, and answers the usage exit code.
int Usage(const std::string& message) {
  std::fprintf(stderr, "virelda-mkrelease: %s\n%s", message.c_str(), kUsage);
  return 2;
}

constexpr int64_t kDaySeconds = 86400;

// The public key is written next to the private key, with ".pub" added to its path.
int GenerateKey(const std::string& path) {
  std::string publicText, error;
  if (!GenerateSigningKey(path, path + ".pub", publicText, error)) {
    std::fprintf(stderr, "virelda-mkrelease: %s\n", error.c_str());
    return 1;
  }
  // Only paths and the public text are printed; the private key's content is never shown.
  std::printf("private key: %s (keep it off the mirrors and the patch server)\n", path.c_str());
  // The line exactly as a plain settings file (launcher.opt, data.dll) takes it.
  std::printf("public key:  %s.pub\nlauncher.opt line:\nS:update.public_key:%s\n", path.c_str(),
              publicText.c_str());
  return 0;
}

// Signs `version` of the form, or every published version when it is 0.
int SignVersions(const std::string& releaseDir, const std::string& appName, int32_t version,
                 int64_t expires, int64_t latestExpires, const std::string& keyPath, bool quiet) {
  SigningKey key;
  std::string error;
  FormRelease form;
  bool found = false;
  if (!key.Load(keyPath, error) || !LoadFormRelease(releaseDir, appName, form, found, error)) {
    std::fprintf(stderr, "virelda-mkrelease: %s\n", error.c_str());
    return 1;
  }
  std::vector<int32_t> versions;
  // Version 0 stands for every version in form.versions, in that list's order.
  if (version != 0) {
    versions.push_back(version);
  } else {
    for (const ReleaseVersion& v : form.versions) versions.push_back(v.version);
  }
  // The first version that fails stops the run, so the latest statement is not re-signed; versions
  // signed before it stay written.
  for (int32_t v : versions) {
    std::vector<std::string> written;
    if (!SignPublishedVersion(releaseDir, form, v, expires, key, written, error)) {
      std::fprintf(stderr, "virelda-mkrelease: %s version %d: %s\n", appName.c_str(), v,
                   error.c_str());
      return 1;
    }
    if (!quiet) {
      for (const std::string& path : written) std::printf("signed %s\n", path.c_str());
    }
  }
  std::string latest;
  // The latest statement is signed after the versions, on every signing run, whether one version
  // or all were signed.
  if (!SignLatest(releaseDir, form, latestExpires, key, latest, error)) {
    std::fprintf(stderr, "virelda-mkrelease: %s latest statement: %s\n", appName.c_str(),
                 error.c_str());
    return 1;
  }
  if (!quiet) std::printf("signed %s\n", latest.c_str());
  // The summary line is printed even with --quiet; --quiet only drops the per-file lines.
  std::printf(
      "%s: %zu version(s) signed, valid until %lld (UTC seconds); latest version %d "
      "stated until %lld\n",
      appName.c_str(), versions.size(), static_cast<long long>(expires), form.LatestVersion(),
      static_cast<long long>(latestExpires));
  return 0;
}

}  // namespace

int RunMkRelease(int argc, char** argv) {
  ReleaseBuildOptions options;
  bool quiet = false, versionGiven = false, resign = false;
  std::string signKey, genKey;
  int64_t expires = 0;
  uint64_t validDays = 90, latestDays = 7;
  ArgCursor args(argc, argv);
  // Options may come in any order, each as "--name value" or "--name=value". A repeated option
  // overwrites the earlier value, except --mirror, which accumulates. Any other argument starting
  // with "-" is refused, and the single non-option argument is the release directory.
  while (!args.Done()) {
    std::string_view arg = args.Take();
    std::string value;
    // --help stops parsing at once with exit code 0; the options after it are never read.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (IsOption(arg, "--app")) {
      if (!args.Value(arg, options.appName)) return Usage("--app needs a name");
    } else if (IsOption(arg, "--version")) {
      // The number must parse as a 32-bit int, and zero or negative versions are refused.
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
    } else if (IsOption(arg, "--gen-key")) {
      if (!args.Value(arg, genKey) || genKey.empty()) return Usage("--gen-key needs a file name");
    } else if (IsOption(arg, "--sign-key")) {
      if (!args.Value(arg, signKey) || signKey.empty()) return Usage("--sign-key needs a file");
    } else if (arg == "--resign") {
      resign = true;
    } else if (IsOption(arg, "--valid-days")) {
      if (!args.Value(arg, value) || !ParseUnsigned(value, 3650, validDays) || validDays == 0)
        return Usage("--valid-days needs a number from 1 to 3650");
    } else if (IsOption(arg, "--latest-days")) {
      if (!args.Value(arg, value) || !ParseUnsigned(value, 365, latestDays) || latestDays == 0)
        return Usage("--latest-days needs a number from 1 to 365");
    } else if (IsOption(arg, "--expires-at")) {
      uint64_t at = 0;
      // The bound of 2^40 keeps the value far inside int64_t for the cast and for the later sums
      // with the current time.
      if (!args.Value(arg, value) || !ParseUnsigned(value, uint64_t{1} << 40, at))
        return Usage("--expires-at needs UTC seconds since 1970");
      expires = static_cast<int64_t>(at);
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage("unknown option \"" + std::string(arg) + "\"");
    } else if (options.releaseDir.empty()) {
      options.releaseDir = std::string(arg);
    } else {
      return Usage("more than one release directory given");
    }
  }
  // --gen-key takes precedence over every other option, including --app, and runs before the clock
  // is read.
  if (!genKey.empty()) return GenerateKey(genKey);
  const int64_t now = platform::NowSeconds();
  // An explicit expiry must lie after now and replaces --valid-days. Without one, the default of
  // 90 days gives now + 7,776,000 seconds.
  if (expires != 0 && expires <= now)
    return Usage("--expires-at " + std::to_string(expires) + " is not in the future (now " +
                 std::to_string(now) + "); launchers would refuse what it signs");
  if (expires == 0) expires = now + static_cast<int64_t>(validDays) * kDaySeconds;
  // The latest statement always counts from now; --expires-at does not change it.
  const int64_t latestExpires = now + static_cast<int64_t>(latestDays) * kDaySeconds;
  if (options.appName.empty()) return Usage("--app is required");
  // --resign needs neither --build nor --version; with --version it signs only that one.
  if (resign) {
    if (signKey.empty()) return Usage("--resign needs --sign-key");
    if (options.releaseDir.empty()) return Usage("the release directory is required");
    return SignVersions(options.releaseDir, options.appName, versionGiven ? options.version : 0,
                        expires, latestExpires, signKey, quiet);
  }
  if (!versionGiven) return Usage("--version is required");
  if (options.buildDir.empty()) return Usage("--build is required");
  if (options.releaseDir.empty()) return Usage("the release directory is required");

  ReleaseBuildReport report;
  std::string error;
  if (!signKey.empty()) {
    // A key that cannot sign stops the build before anything is published unsigned.
    SigningKey probe;
    if (!probe.Load(signKey, error)) {
      std::fprintf(stderr, "virelda-mkrelease: %s\n", error.c_str());
      return 1;
    }
  }
  if (!BuildRelease(options, report, error)) {
    std::fprintf(stderr, "virelda-mkrelease: %s\n", error.c_str());
    return 1;
  }
  if (!quiet) {
    for (const std::string& note : report.notes) std::printf("%s\n", note.c_str());
  }
  for (const std::string& warning : report.warnings)
    std::fprintf(stderr, "virelda-mkrelease: warning: %s\n", warning.c_str());
  // When the version was already published from this build, signing below still runs, which
  // re-signs it.
  if (report.alreadyPublished) {
    std::printf("%s version %d is already published from this build; nothing new\n",
                options.appName.c_str(), options.version);
  } else {
    std::printf("%s version %d: %d new, %d changed, %d unchanged, %d removed\n",
                options.appName.c_str(), options.version, report.newFiles, report.changedFiles,
                report.unchangedFiles, report.removedFiles);
  }
  // Signing after a build goes through SignVersions, which loads the key again and reads the form
  // afresh from the release directory.
  if (!signKey.empty())
    return SignVersions(options.releaseDir, options.appName, options.version, expires,
                        latestExpires, signKey, quiet);
  return 0;
}

}  // namespace server
