// SystemEnv's name look-up through Winsock's resolver.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/env.h"
#include "platform/resolved_addresses.h"
#include "platform/windows/winsock.h"

namespace platform {

// Empties addresses first, so a failed lookup never leaves old entries behind. A Winsock start
// failure is reported as a Network error, and every other failure as NotFound.
Status SystemEnv::LookUpName(const std::string& host, int family,
                             std::vector<std::string>& addresses) {
  addresses.clear();
  if (const int rc = win::StartWinsock(); rc != 0)
    return Status::Failure(StatusKind::Network, ErrnoError(rc), host, "name lookup");
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  // The thread's Winsock error gives the reason. When it reads zero, host-not-found is reported
  // instead, so the status never carries error 0.
  if (rc != 0 || found == nullptr) {
    const int error = ::WSAGetLastError();
    return Status::Failure(StatusKind::NotFound, ErrnoError(error != 0 ? error : WSAHOST_NOT_FOUND),
                           host, "name lookup");
  }
  AppendAddressTexts(found, addresses);
  ::freeaddrinfo(found);
  // A lookup that succeeded but produced no address texts is reported as a missing host.
  if (addresses.empty()) {
    return Status::Failure(StatusKind::NotFound, ErrnoError(WSAHOST_NOT_FOUND), host,
                           "name lookup");
  }
  return Status::Ok();
}

}  // namespace platform
