// The scheme put in front of a download-server text that carries none: "http://" unless the
// launcher controller switches it (to "ftp://") while it sets up the main window.
// Safe from any thread: the controller writes it on the user-interface thread, the download run
// reads it on its worker.
#pragma once

#include <string>
#include <string_view>

namespace patch {

std::string DefaultUrlScheme();
void SetDefaultUrlScheme(std::string_view scheme);

}  // namespace patch
