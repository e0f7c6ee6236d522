/*
 * Holds the process-wide default scheme in a function-local static string behind one mutex; the
 * getter returns a copy taken under that lock.
 */
#include "patch/url_scheme.h"

#include <mutex>

namespace patch {

namespace {
std::mutex g_schemeLock;
std::string& Scheme() {
  static std::string scheme = "http://";
  return scheme;
}
}  // namespace

std::string DefaultUrlScheme() {
  std::lock_guard<std::mutex> hold(g_schemeLock);
  return Scheme();
}

void SetDefaultUrlScheme(std::string_view scheme) {
  std::lock_guard<std::mutex> hold(g_schemeLock);
  Scheme().assign(scheme);
}

}  // namespace patch
