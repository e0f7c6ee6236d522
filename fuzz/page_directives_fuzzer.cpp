// The start page's directive readers over a hostile page: any bytes for the source, the directive
// name and the values. A directive's value is bounded and comes from behind its marker, the
// number readers never write beyond what they were given, and the manual-update range keeps its
// pieces.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/page_directives.h"
#include "fuzz/fuzz_support.h"

using namespace app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const std::string_view name = input.Text(24);
  const int count = input.Byte() % 6;
  const std::string_view source = input.Rest();

  if (const std::optional<std::string> value = ReadPageDirective(source, name)) {
    FUZZ_CHECK(value->size() <= kDirectiveValueLimit);
    const std::string marker = "<!-- " + std::string(name) + " :";
    const size_t at = source.find(marker);
    FUZZ_CHECK(at != std::string_view::npos);
    FUZZ_CHECK(source.find("-->", at + marker.size()) != std::string_view::npos);
    // Trimmed, and taken from the text behind the marker.
    FUZZ_CHECK(source.substr(at + marker.size()).find(*value) != std::string_view::npos);
  }
  FUZZ_CHECK(PageHasFlag(source, name) == (source.find(name) != std::string_view::npos));

  // Slots beyond `count` must keep their guard values.
  int32_t numbers[8] = {7, 7, 7, 7, 7, 7, 7, 7};
  const int read = ScanCommaInts(source, count, numbers);
  FUZZ_CHECK(read >= 0 && read <= count);
  for (int i = count; i < 8; ++i) FUZZ_CHECK(numbers[i] == 7);

  int32_t number = 0;
  std::string rest;
  if (SplitNumberAndRest(source, number, rest)) FUZZ_CHECK(rest.size() <= source.size());

  if (const std::optional<ManualUpdate> update = ParseManualUpdate(source)) {
    FUZZ_CHECK(!update->parts.empty());
    for (const std::string& part : update->parts)
      FUZZ_CHECK(!part.empty() && part.size() <= source.size());
    FUZZ_CHECK(update->Covers(update->lower) == (update->lower <= update->upper));
  }
  const int32_t port = PagePortOrDefault(std::string(source.substr(0, 32)));
  FUZZ_CHECK(port != 0);
  return 0;
}
