// Check-list replies, plain and compressed: the first byte picks how the reply arrives in pieces,
// the next four the requested version. Any bytes decode without fault, the outcome does not
// depend on how the reply was cut, and the lines of a decoded list split into fields and names
// without fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "patch/protocol.h"
#include "patch/tokens.h"
#include "storage/name_scrambler.h"

using namespace patch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const size_t piece = 1 + input.Byte() % 64;
  const int32_t version = static_cast<int32_t>(input.U32());
  const std::string_view reply = input.Rest();

  CheckListReader whole(version);
  const CheckListReader::Result wholeResult = whole.Feed(reply.data(), reply.size());

  CheckListReader cut(version);
  CheckListReader::Result cutResult = CheckListReader::Result::NeedMore;
  for (size_t at = 0; at < reply.size(); at += piece) {
    cutResult = cut.Feed(reply.data() + at, std::min(piece, reply.size() - at));
  }
  if (reply.empty()) cutResult = cut.Feed(nullptr, 0);
  FUZZ_CHECK(cutResult == wholeResult);
  if (wholeResult != CheckListReader::Result::Done) return 0;
  // A plain chunk takes whatever has arrived with it, so a reply cut in pieces may give less
  // (never other) text.
  FUZZ_CHECK(whole.text().compare(0, cut.text().size(), cut.text()) == 0);
  FUZZ_CHECK(whole.receivedVersion() == version);

  for (const std::string& line : SplitTokens(whole.text(), "\n")) {
    const std::vector<std::string> fields = SplitTokens(line, ":");
    if (fields.size() < 3) continue;
    if (storage::IsEncodedName(fields[0])) storage::DecodeName(fields[0]);
    ParseReplyInt(fields[2]);
  }
  return 0;
}
