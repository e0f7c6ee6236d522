// The built-in error page: the HTML compiled into the launcher (resources/error_page.html), with
// its background picture (a 1012 x 491 PNG, dark blue to black) filled in as a data URL. It has
// one element, ERROR_MESSAGE, and one command, "action://DESTROY/". Thread-safe.
#pragma once

#include <string>

namespace app {

const std::string& ErrorPageHtml();

// The background picture's PNG bytes (made once, on first use).
const std::string& ErrorPagePicture();
inline constexpr int kErrorPictureWidth = 1012;
inline constexpr int kErrorPictureHeight = 491;

}  // namespace app
