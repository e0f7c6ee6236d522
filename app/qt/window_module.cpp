// The entry of the window module: the one symbol the launcher program looks up after loading it.
#include "app/qt/window_face.h"

extern "C" {
__attribute__((
    visibility("default"))) extern const app::qt::WindowModuleEntry virelda_window_module;
const app::qt::WindowModuleEntry virelda_window_module = {VIRELDA_WINDOW_INTERFACE,
                                                          &app::qt::RunWindowFace};
}
