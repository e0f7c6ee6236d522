// Settings text: any bytes apply without fault, the lines passed over are named in order and
// only then is the result false, and whatever the store then holds composes into a text that
// reads back whole to the same store (composing again gives the same text).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "config/settings_tree.h"
#include "config/settings_text.h"
#include "fuzz/fuzz_support.h"

using namespace config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SettingsTree store;
  std::vector<size_t> unread;
  const bool whole = ApplyConfigText(store, text, &unread);
  FUZZ_CHECK(whole == unread.empty());
  for (size_t i = 0; i < unread.size(); ++i) {
    FUZZ_CHECK(unread[i] >= 1 && (i == 0 || unread[i] > unread[i - 1]));
  }
  const std::string composed = ComposeConfigText(store);

  SettingsTree again;
  FUZZ_CHECK(ApplyConfigText(again, composed));
  FUZZ_CHECK(ComposeConfigText(again) == composed);
  return 0;
}
