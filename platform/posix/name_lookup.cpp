// SystemEnv's name look-up through the C library's resolver.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/env.h"
#include "platform/resolved_addresses.h"

namespace platform {

Status SystemEnv::LookUpName(const std::string& host, int family,
                             std::vector<std::string>& addresses) {
  // Cleared first so that a failure never leaves addresses from an earlier call.
  addresses.clear();
  addrinfo hints{};
  hints.ai_family = family;
  // Limiting to one socket type stops getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    // Only EAI_SYSTEM puts the cause in errno; every other resolver code becomes EHOSTUNREACH, as
    // does an errno of 0.
    const int error = rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
    return Status::Failure(StatusKind::NotFound, ErrnoError(error != 0 ? error : EHOSTUNREACH),
                           host, "name lookup");
  }
  AppendAddressTexts(found, addresses);
  // The list is freed after its texts are copied out.
  freeaddrinfo(found);
  // A lookup that succeeds but yields no address text still fails.
  if (addresses.empty()) {
    return Status::Failure(StatusKind::NotFound, ErrnoError(EHOSTUNREACH), host, "name lookup");
  }
  return Status::Ok();
}

}  // namespace platform
