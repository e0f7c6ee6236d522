// A shared module loaded into the running process (dlopen here, LoadLibrary on Windows).
//
// LoadModule binds every symbol the module needs from the program and its libraries at once, so a
// module built against other interfaces than the program's fails here, with the loader's reason,
// rather than at a later call. A loaded module stays in the process until it ends (libraries such
// as a GUI toolkit keep threads and handlers that do not survive an unload). Thread-safe.
#pragma once

#include <string>

#include "platform/status.h"

namespace platform {

// On success `handle` names the module for FindModuleSymbol. A failure is NotFound when no file is
// at `path`, Refused when the file is there but cannot be loaded; its context holds the loader's
// reason (a missing library, an unresolved symbol, a foreign format).
Status LoadModule(const std::string& path, void*& handle);

// The address of the symbol `name` the module exports; NotFound when it exports none.
Status FindModuleSymbol(void* handle, const char* name, void*& address);

}  // namespace platform
