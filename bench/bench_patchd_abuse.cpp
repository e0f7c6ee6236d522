// The patch server under abuse, full size (run by bench_patchd_abuse.sh):
//
//   bench_patchd_abuse --port P --pid PID [--healthy 1000] [--slow 200] [--garbage 100]
//                      [--idle 300] [--threads 16] [--pause MS]
//
// Healthy launcher sessions beside slow, silent and garbage connections (slow + idle + garbage
// above the server's cap); SIGHUP to the server when half the sessions are done. Prints one
// line of figures and exits non-zero when a healthy session failed. --pause spaces the sessions
// of each launcher thread, so that the crowd reconnects and churns for longer beside them.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/e2e/server_abuse_load.h"

int main(int argc, char** argv) {
  int port = 0, pid = 0;
  server_abuse::Crowd crowd;
  crowd.healthy = 1000;
  crowd.healthyThreads = 16;
  crowd.slow = 200;
  crowd.garbage = 100;
  crowd.idle = 300;
  crowd.garbagePauseMs = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (key == "--port") port = value;
    if (key == "--pid") pid = value;
    if (key == "--healthy") crowd.healthy = value;
    if (key == "--slow") crowd.slow = value;
    if (key == "--garbage") crowd.garbage = value;
    if (key == "--idle") crowd.idle = value;
    if (key == "--threads") crowd.healthyThreads = value;
    if (key == "--pause") crowd.healthyPauseMs = value;
  }
  if (port <= 0 || pid <= 0) {
    std::fprintf(stderr, "usage: bench_patchd_abuse --port P --pid PID [...]\n");
    return 2;
  }
  server_abuse::Outcome out;
  server_abuse::Run(
      static_cast<uint16_t>(port), pid, crowd, [pid] { ::kill(pid, SIGHUP); }, out);
  const bool alive = ::kill(pid, 0) == 0;
  std::printf(
      "abuse healthy=%d pause_ms=%d failed=%d seconds=%.2f slow=%d idle=%d garbage=%d "
      "hostile_connects=%ld "
      "hostile_closed=%ld rss_baseline_kb=%ld rss_peak_kb=%ld server_alive=%d\n",
      out.healthyDone, crowd.healthyPauseMs, out.healthyFailed, out.seconds, crowd.slow, crowd.idle,
      crowd.garbage, out.hostileConnects.load(), out.hostileClosedByServer.load(),
      out.rssBaselineKb, out.rssPeakKb, alive ? 1 : 0);
  for (const std::string& why : out.failures) std::printf("  failed: %s\n", why.c_str());
  return out.healthyFailed == 0 && alive ? 0 : 1;
}
