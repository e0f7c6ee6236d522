// Query and file_info replies of the patch server: any reply parses without fault into entries
// of seven fields, and every log line the parser writes formats within its limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/format.h"
#include "config/logging_handler.h"
#include "fuzz/fuzz_support.h"
#include "patch/update_scanner.h"
#include "tests/support/system_network.h"

using namespace config;
using namespace patch;

namespace {

class FormattingLog : public LoggingHandler {
 public:
  void Log(int level, std::string_view format, FormatArgs args) override {
    FUZZ_CHECK(FormatText(kLongTextLimit, format, args).size() <= kLongTextLimit);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t mode = input.Byte();
  static FormattingLog log;
  UpdateScanner scanner{platform::Env::Default(), test_support::SystemNetwork()};
  scanner.SetLoggingHandler(&log);
  scanner.SetLauncherFileName("launcher.exe");
  scanner.BuildLauncherToolsName();
  patch::ScanTarget target = scanner.target();
  target.launcherVersion = static_cast<int32_t>(input.U32());
  scanner.SetTarget(target);

  const std::string reply(input.Rest());
  scanner.Step().ParseReply("GAME", reply, mode & 1, (mode >> 1) & 1, (mode >> 2) & 1);
  // A second reply, as a checking run's file_info answer after a query.
  scanner.Step().ParseReply("GAME_LOCAL", reply, false, 1, 1);

  for (const PatchFileEntry& entry : scanner.GetFileList()) {
    FUZZ_CHECK(!entry.fileName.empty() && !entry.urlPath.empty());
  }
  return 0;
}
