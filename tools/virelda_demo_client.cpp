// virelda-demo-client: a stand-in game client that answers the launcher's start-up handshake.
//
// It is the outside party of the launch contract (docs/game-client-handshake.md): it reads the
// number in <lower-cased argv[0]>_RUNNER and signals through it: on Windows the number is the
// value of an inherited event handle, which it sets; elsewhere it is a descriptor, to which it
// writes one byte. Then it closes it.
// Switches of the launcher ("/account:..." and the like) are accepted and ignored. Options:
//   --no-signal       never signal; stay until killed (or --stay-ms ends)
//   --exit-early[=N]  exit at once with code N (default 3) without signalling
//   --close-early     close the handshake descriptor without a byte, then stay
//   --delay-ms=N      wait N ms before signalling
//   --stay-ms=N       keep running N ms after signalling (default 0; 600000 with --no-signal)
//   --record=FILE     write what the launcher handed over (arguments, both variables) to FILE
//   --runner-var=NAME read the descriptor from NAME instead
// The program is a self-contained outside client: it speaks to the OS directly, not through the
// launcher's libraries.
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

long NumberAfter(const std::string& arg, const std::string& prefix, long fallback) {
  if (!StartsWith(arg, prefix)) return fallback;
  char* end = nullptr;
  const long v = std::strtol(arg.c_str() + prefix.size(), &end, 10);
  return (end != nullptr && *end == '\0' && v >= 0) ? v : fallback;
}

void SleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The descriptor number as the launcher wrote it: decimal digits only.
int ParseDescriptor(const char* text) {
  if (text == nullptr || *text == '\0') return -1;
  long v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + (*p - '0');
    if (v > 1 << 20) return -1;
  }
  return static_cast<int>(v);
}

#ifdef _WIN32
HANDLE AsHandle(int value) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)); }
void CloseChannel(int value) { ::CloseHandle(AsHandle(value)); }
bool Signal(int value) { return ::SetEvent(AsHandle(value)) != 0; }
#else
void CloseChannel(int fd) { close(fd); }
bool Signal(int fd) {
  const char byte = 1;
  ssize_t n;
  do {
    n = write(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "";
  std::string runnerVar = LowerAscii(program) + "_RUNNER";
  const std::string parentVar = LowerAscii(program) + "_PARENT";
  bool signal = true;
  bool closeEarly = false;
  long exitEarly = -1;
  long delayMs = 0;
  long stayMs = -1;
  std::string record;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-signal")
      signal = false;
    else if (a == "--close-early")
      closeEarly = true;
    else if (a == "--exit-early")
      exitEarly = 3;
    else if (StartsWith(a, "--exit-early="))
      exitEarly = NumberAfter(a, "--exit-early=", 3);
    else if (StartsWith(a, "--delay-ms="))
      delayMs = NumberAfter(a, "--delay-ms=", 0);
    else if (StartsWith(a, "--stay-ms="))
      stayMs = NumberAfter(a, "--stay-ms=", 0);
    else if (StartsWith(a, "--record="))
      record = a.substr(9);
    else if (StartsWith(a, "--runner-var="))
      runnerVar = a.substr(13);
  }
  if (stayMs < 0) stayMs = (signal && !closeEarly) ? 0 : 600000;

  const char* runner = std::getenv(runnerVar.c_str());
  const char* parent = std::getenv(parentVar.c_str());
  if (!record.empty()) {
    std::ofstream out(record, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < argc; ++i) out << "arg:" << argv[i] << "\n";
    out << "runner:" << (runner != nullptr ? runner : "<unset>") << "\n";
    out << "parent:" << (parent != nullptr ? parent : "<unset>") << "\n";
  }
  if (exitEarly >= 0) return static_cast<int>(exitEarly);

  const int fd = ParseDescriptor(runner);
  if (fd < 0) {
    std::fprintf(stderr, "virelda-demo-client: started without the launcher's handshake (%s)\n",
                 runnerVar.c_str());
  } else if (closeEarly) {
    CloseChannel(fd);
  } else if (signal) {
    if (delayMs > 0) SleepMs(delayMs);
    if (!Signal(fd)) std::fprintf(stderr, "virelda-demo-client: the handshake signal failed\n");
    CloseChannel(fd);
  }
  if (stayMs > 0) SleepMs(stayMs);
  return 0;
}
