/*
 * Runs the patch server from the command line. It parses the options into a PatchServerOptions and
 * checks them, then loads the release directory through LoadRelease and ServedRelease::Build. It
 * starts a PatchServer on that release and hands it a reload callback that repeats the same load.
 * Once the server is listening it logs the bound ports and can write them to a file, then blocks
 * in Run until the server stops. The exit codes are 0 for help or a normal stop, 2 for a usage
 * error, and 1 when loading, starting or writing the ports file fails.
 */
#include <cstdio>
#include <string>

#include "platform/files.h"
#include "server/cli.h"
#include "server/cli_args.h"
#include "server/patch_server.h"
#include "server/release_model.h"
#include "server/server_log.h"

namespace server {
namespace {

// The help text, with the defaults of PatchServerOptions.
std::string UsageText() {
  // A default-constructed options object supplies the defaults printed below, so the help text
  // follows any change to those defaults.
  const PatchServerOptions d;
  auto n = [](auto value) { return std::to_string(value); };
  // Whole seconds only, truncated: a default of 1500 ms would print as 1.
  auto seconds = [](std::chrono::milliseconds ms) { return std::to_string(ms.count() / 1000); };
  return "Usage: virelda-patchd --release DIR [options]\n"
         "Serves the patch protocol (QUERY, file_info, check_list) from a release directory built\n"
         "with virelda-mkrelease. Logs to stderr. SIGHUP reloads the release, SIGTERM stops.\n"
         "A reload that fails, or whose release lacks a form served until now (a release list\n"
         "missing), is refused and the release served before is kept; restart to retire a form.\n"
         "\n"
         "Options:\n"
         "  --release DIR           release directory (required)\n"
         "  --address ADDR          address to listen on (default " +
         d.address +
         ")\n"
         "  --port N                port to listen on; repeat for several (default 3516 and "
         "38361);\n"
         "                          0 lets the system choose\n"
         "  --ports-file FILE       write the bound ports there, one per line, once listening\n"
         "  --max-connections N     connections open at once (default " +
         n(d.maxConnections) +
         ")\n"
         "  --max-request BYTES     longest request line (default " +
         n(d.maxRequestBytes) +
         ").\n"
         "                          A full repair names every failed file in one file_info line:\n"
         "                          30,000 names of 35 characters take about 1.1 MB\n"
         "  --max-buffered BYTES    request bytes all connections hold at once, at least\n"
         "                          --max-request (default " +
         n(d.maxBufferedBytes) +
         ", or\n"
         "                          --max-request when that is larger);\n"
         "                          past it the connections holding the most are closed first\n"
         "  --request-timeout SEC   time to send a whole request and to take a reply (default " +
         seconds(d.requestTimeout) +
         ")\n"
         "  --idle-timeout SEC      silence allowed between requests (default " +
         seconds(d.idleTimeout) +
         ")\n"
         "  --threads N             serving threads (default " +
         n(d.threads) +
         ")\n"
         "  --help                  this text\n"
         "\n"
         "Signed releases: virelda-patchd serves the same lists signed or not; the signed "
         "manifests\n"
         "(<prefix><N>.manifest and .manifest.sig) lie on the mirrors beside each version folder.\n"
         "Create a key with \"virelda-mkrelease --gen-key KEY.pem\" and give launchers the public\n"
         "key in update.public_key; publish with --sign-key KEY.pem; re-sign before the manifests\n"
         "expire, or after rotating a key, with \"virelda-mkrelease --app NAME --resign "
         "--sign-key\n"
         "KEY.pem DIR\" and copy mirror/ to the download servers. Rotate: list the old and the "
         "new\n"
         "key in update.public_key (\"OLD,NEW\"), re-sign with the new one, later drop the old "
         "one.\n"
         "Revoke: remove the key from update.public_key and re-sign with another. The private key\n"
         "never goes onto a mirror or this server. See docs/signed-releases.md.\n";
}

// Loads in two stages and gives up at the first failure. LoadRelease reads and checks the list
// files, then ServedRelease::Build turns the result into what the server answers from. Either
// failure is logged and yields nullptr. The same function serves the first load and every reload.
std::shared_ptr<const ServedRelease> Load(const std::string& dir) {
  Release release;
  std::string error;
  if (!LoadRelease(dir, release, error)) {
    LogLine("cannot load the release: " + error);
    return nullptr;
  }
  auto served = ServedRelease::Build(std::move(release), error);
  if (!served) {
    LogLine("cannot load the release: " + error);
    return nullptr;
  }
  return served;
}

// Prints the message and then the full help to stderr, and returns 2 as the exit code for a bad
// command line.
int Usage(const std::string& message) {
  std::fprintf(stderr, "virelda-patchd: %s\n%s", message.c_str(), UsageText().c_str());
  return 2;
}

}  // namespace

// Options are taken in any order and a later one overrides an earlier one, except --port, which
// accumulates. The cross-option check on buffered bytes runs only after every argument has been
// read.
int RunPatchd(int argc, char** argv) {
  SetLogProgram("virelda-patchd");
  PatchServerOptions options;
  std::string releaseDir, portsFile;
  bool portsGiven = false, bufferedGiven = false;
  ArgCursor args(argc, argv);
  while (!args.Done()) {
    std::string_view arg = args.Take();
    std::string value;
    uint64_t n = 0;
    // Help exits at once with 0, even when arguments before or after it are invalid.
    if (arg == "--help" || arg == "-h") {
      std::fputs(UsageText().c_str(), stdout);
      return 0;
    } else if (IsOption(arg, "--release")) {
      if (!args.Value(arg, releaseDir)) return Usage("--release needs a folder");
    } else if (IsOption(arg, "--address")) {
      if (!args.Value(arg, options.address)) return Usage("--address needs a value");
    } else if (IsOption(arg, "--port")) {
      if (!args.Value(arg, value) || !ParseUnsigned(value, 65535, n))
        return Usage("--port needs a number from 0 to 65535");
      // The first --port drops the built-in port list, so the given ports replace the defaults
      // instead of adding to them. For example, "--port 80 --port 81" listens on 80 and 81 only.
      if (!portsGiven) options.ports.clear();
      portsGiven = true;
      options.ports.push_back(static_cast<uint16_t>(n));
    } else if (IsOption(arg, "--ports-file")) {
      if (!args.Value(arg, portsFile)) return Usage("--ports-file needs a file");
    } else if (IsOption(arg, "--max-connections")) {
      if (!args.Value(arg, value) || !ParseUnsigned(value, 1000000, n) || n == 0)
        return Usage("--max-connections needs a number from 1 to 1000000");
      options.maxConnections = n;
    } else if (IsOption(arg, "--max-request")) {
      // 1u << 30 is 1073741824 bytes, the upper bound named in the message.
      if (!args.Value(arg, value) || !ParseUnsigned(value, 1u << 30, n) || n < 256)
        return Usage("--max-request needs a byte count from 256 to 1073741824");
      options.maxRequestBytes = n;
    } else if (IsOption(arg, "--max-buffered")) {
      // uint64_t{1} << 40 is 1099511627776; the 64-bit literal keeps the shift from overflowing.
      if (!args.Value(arg, value) || !ParseUnsigned(value, uint64_t{1} << 40, n) || n < 256)
        return Usage("--max-buffered needs a byte count from 256 to 1099511627776");
      options.maxBufferedBytes = n;
      bufferedGiven = true;
    } else if (IsOption(arg, "--request-timeout") || IsOption(arg, "--idle-timeout")) {
      // Both timeouts share one parser. The value is read as seconds into milliseconds, capped at
      // 7 days (604800000 ms), and zero is refused. The ternary then picks which field receives
      // it.
      if (!args.Value(arg, value) || !ParseSecondsMs(value, 7 * 24 * 3600 * 1000ull, n) || n == 0)
        return Usage(std::string(arg) + " needs seconds above 0");
      (IsOption(arg, "--idle-timeout") ? options.idleTimeout : options.requestTimeout) =
          std::chrono::milliseconds(n);
    } else if (IsOption(arg, "--threads")) {
      if (!args.Value(arg, value) || !ParseUnsigned(value, 256, n) || n == 0)
        return Usage("--threads needs a number from 1 to 256");
      options.threads = static_cast<int>(n);
    } else {
      return Usage("unknown argument \"" + std::string(arg) + "\"");
    }
  }
  if (releaseDir.empty()) return Usage("--release is required");
  // The buffered limit must cover at least one full request. A --max-buffered given explicitly
  // below --max-request is an error, while a default below it is silently raised. For example,
  // "--max-request 4096 --max-buffered 1024" is refused.
  if (options.maxBufferedBytes < options.maxRequestBytes) {
    if (bufferedGiven) return Usage("--max-buffered must be at least --max-request");
    options.maxBufferedBytes = options.maxRequestBytes;
  }

  auto release = Load(releaseDir);
  // Load has already logged the reason.
  if (!release) return 1;
  LogLine("release " + releaseDir + " loaded: " + std::to_string(release->FormCount()) +
          " application name form(s)");
  options.handleSignals = true;
  // The lambda captures releaseDir by value, so each reload rereads the same directory. It yields
  // nullptr, after logging, when the new release cannot be loaded.
  options.reload = [releaseDir] { return Load(releaseDir); };
  PatchServer server(options, release);
  std::string error;
  if (!server.Start(error)) {
    LogLine(error);
    return 1;
  }
  std::string ports;
  // BoundPorts is read after Start, so a requested port 0 shows up here as the number the system
  // actually chose.
  for (uint16_t port : server.BoundPorts()) {
    ports += std::to_string(port) + "\n";
    LogLine("listening on " + options.address + ":" + std::to_string(port));
  }
  if (!portsFile.empty()) {
    // The ports are written under a ".tmp" name and then renamed, so a process waiting for the
    // ports file finds it only once it holds every port.
    const std::string temp = portsFile + ".tmp";
    if (!platform::WriteFile(temp, ports) || !platform::RenameFile(temp, portsFile)) {
      LogLine(portsFile + ": cannot be written");
      return 1;
    }
  }
  // Run blocks until the server stops; only then is "stopped" logged and 0 returned.
  server.Run();
  LogLine("stopped");
  return 0;
}

}  // namespace server
