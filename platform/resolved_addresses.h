// The address texts of a resolver's answer, in its order, each once. Internal to platform/: the
// including file has the system's socket headers (addrinfo, inet_ntop) included first; both
// systems' resolvers answer the same list shape.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace platform {

inline void AppendAddressTexts(const addrinfo* found, std::vector<std::string>& addresses) {
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    }
    if (raw == nullptr || inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) continue;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
}

}  // namespace platform
