// Settings text: any bytes apply without fault, and whatever the store then holds composes into
// a text that reads back to the same store (composing again gives the same text).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/settings_tree.h"
#include "config/settings_text.h"
#include "fuzz/fuzz_support.h"

using namespace config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SettingsTree store;
  ApplyConfigText(store, text);
  const std::string composed = ComposeConfigText(store);

  SettingsTree again;
  FUZZ_CHECK(ApplyConfigText(again, composed));
  FUZZ_CHECK(ComposeConfigText(again) == composed);
  return 0;
}
