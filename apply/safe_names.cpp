#include "apply/safe_names.h"

#include "platform/ascii_text.h"

namespace apply {

namespace {

// Windows opens a device, in any folder, for a component whose name before its first dot is one
// of these (blanks before the dot ignored): "con.dll" would be the console, which a check would
// then wait to read from.
bool IsDeviceName(std::string_view component) {
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (platform::EqualsNoCase(base, device)) return true;
  }
  if (base.size() == 4 && (platform::EqualsNoCase(base.substr(0, 3), "COM") ||
                           platform::EqualsNoCase(base.substr(0, 3), "LPT")))
    return base[3] >= '0' && base[3] <= '9';
  return false;
}

}  // namespace

bool IsSafeRelativeName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  // A colon names a drive or a stream of another file on Windows.
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view component = name.substr(start, end - start);
    if (component == ".." || IsDeviceName(component)) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace apply
