/*
 * Turns the launcher's command line into LauncherOptions, picks the face to run and supplies the
 * help text. ParseLauncherOptions walks the arguments once, in order, and stops at the first usage
 * error with a message in `error`. Arguments that do not start with "--" are passed over, except
 * "-h", so launcher switches such as "/force" reach the settings import untouched. main() calls
 * the parser first, prints LauncherUsage() for --help or a usage error, and only then calls
 * ChooseFace.
 */
#include "app/headless/launcher_options.h"

namespace app::headless {

bool ParseLauncherOptions(const std::vector<std::string>& args, LauncherOptions& options,
                          std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--headless") {
      options.headless = true;
    } else if (a == "--help" || a == "-h") {
      options.help = true;
    } else if (a == "--yes" || a == "--no") {
      // A repeated answer of the same kind, such as "--yes --yes", is accepted; only a later
      // answer that differs from an earlier one fails.
      const bool yes = a == "--yes";
      if (options.answer && *options.answer != yes) {
        error = "--yes and --no exclude each other";
        return false;
      }
      options.answer = yes;
    } else if (a == "--action" || a.rfind("--action=", 0) == 0) {
      std::string name;
      // With the spaced form, the next argument is taken as the name whatever it starts with, so
      // "--action --yes" records "--yes" as a command.
      if (a == "--action") {
        if (i + 1 >= args.size() || args[i + 1].empty()) {
          error = "--action needs a command name";
          return false;
        }
        name = args[++i];
      } else {
        // Nine is the length of "--action=", so "--action=START" gives "START" and a bare
        // "--action=" gives an empty name, which is rejected just below.
        name = a.substr(9);
      }
      // This stops a launcher switch from being taken as a command: "--action /force" fails here
      // rather than recording "/force".
      if (name.empty() || name.find_first_of("/ \t") != std::string::npos) {
        error = "--action needs a command name without blanks or \"/\": " + name;
        return false;
      }
      options.actions.push_back(name);
    } else if (a.rfind("--", 0) == 0) {
      error = "unknown option " + a;
      return false;
    }
  }
  return true;
}

Face ChooseFace(const LauncherOptions& options, bool windowFaceBuilt, std::string& notice) {
  // The notice is cleared first, so it is empty whenever the window or an explicit --headless is
  // chosen.
  notice.clear();
  if (options.headless) return Face::Terminal;
  if (windowFaceBuilt) return Face::Window;
  notice = "virelda-launcher: this build has no window; running in the terminal (--headless).";
  return Face::Terminal;
}

const char* LauncherUsage() {
  // The exit statuses listed here must match those returned by main() and HeadlessHost::Run; 64 is
  // kUsageExitCode.
  return R"(Usage: virelda-launcher [--headless] [--yes|--no] [--action NAME]... [launcher arguments]

Runs the Virelda launcher in the game folder (the working directory). --headless runs it in the
terminal instead of a window: the start page (setting start_page, or the setting named after the
user's locale) is fetched over http://, https:// or file://, its directives configure the launcher
as the window's would, and an update starts by itself when the page names a patch server.

  --headless     run without a window (the only face of a build without one)
  --yes, --no    answer every question box Yes (OK) or No (Cancel); without either, notices are
                 answered OK and questions No
  --action NAME  a page command (START, RETRY, CONTINUE, CHECK, REPACKING, LAUNCH, CONFIG,
                 MINIMIZE, WINDOWMODECHK, WINDOWMODEOFF, DESTROY), given once the first run has
                 ended; repeat for several, they run in order
  --help         this text
  launcher arguments: "/key:value", "/key=value" or "/key" switches that become settings
                 (e.g. /app_name:VIRELDA /start_page:file:///srv/page.html /force)

Progress goes to standard error: one status line redrawn in place on a terminal (activity or
file, item counter, bar and percentage, bytes per second and time left while downloading),
otherwise one line per file and per state change. Message boxes are printed with their caption
and answer. The final message (e.g. "Update Complete") or the error text goes to standard output.

The launcher ends when the page or a follow-up quits it, or when a run has ended and nothing else
starts (no --action left). A second launcher for the same application exits at once.

Exit status: 0 done; 1-10 the run ended in an error, with the scanner's error code
(1 can't connect to update server, 2 time out, 3 connection closed, 4 canceled, 5 download failed,
6 extract failed, 7 invalid compressed size, 8 invalid file, 9 invalid file size,
10 can't connect to index server, e.g. the start page is unreachable); 64 usage error.
)";
}

}  // namespace app::headless
