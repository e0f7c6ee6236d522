// Settings files, plain and encoded ("EV", 0x30000, codec 3): the first byte picks the form, the
// rest is the file. Loading any file must not fault; whatever it loaded (lines it could not read
// are passed over) must save and load back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/settings_tree.h"
#include "config/settings_text.h"
#include "fuzz/fuzz_support.h"
#include "platform/files.h"

using namespace config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const bool encoded = input.Flag();
  const std::string path = fuzz::ScratchFolder() + "/settings.env";
  if (!platform::WriteFile(path, input.Rest())) return 0;

  SettingsTree store;
  store.LoadFromFile(path, encoded);
  // Saved files are always the encoded form.
  const std::string saved = fuzz::ScratchFolder() + "/saved.env";
  FUZZ_CHECK(store.SaveToFile(saved));
  SettingsTree again;
  FUZZ_CHECK(again.LoadFromFile(saved, true));
  FUZZ_CHECK(ComposeConfigText(again) == ComposeConfigText(store));
  return 0;
}
