/*
 * Loads a shared library by path and looks up symbols in it, reporting each failure as a Status.
 * LoadModule checks that the file exists before calling dlopen, so a missing file reports its own
 * errno, while a file that exists but cannot be loaded is Refused with the loader's text. The
 * handle it gives is what FindModuleSymbol expects.
 */
#include "platform/loadable_module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>

namespace platform {

Status LoadModule(const std::string& path, void*& handle) {
  handle = nullptr;
  struct stat info = {};
  if (::stat(path.c_str(), &info) != 0) {
    return Status::FromSystem(ErrnoError(errno), path, "load module");
  }
  // RTLD_NOW: an unresolved symbol fails the load instead of a later call.
  handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return Status::Failure(StatusKind::Refused, ErrnoError(ENOEXEC), path,
                           reason != nullptr ? reason : "load module");
  }
  return Status::Ok();
}

Status FindModuleSymbol(void* handle, const char* name, void*& address) {
  ::dlerror();
  address = ::dlsym(handle, name);
  // A symbol whose address is null is reported as not found too.
  if (address == nullptr) {
    const char* reason = ::dlerror();
    return Status::Failure(StatusKind::NotFound, ErrnoError(ENOENT), name,
                           reason != nullptr ? reason : "no such symbol");
  }
  return Status::Ok();
}

}  // namespace platform
