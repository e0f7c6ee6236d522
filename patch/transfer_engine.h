// What the transfer engines (transfer_curl.cpp, transfer_wininet.cpp) share with each other and
// with the portable part of the transfer (transfer.cpp). Internal to patch/.
#pragma once

#include <cstddef>
#include <string>

#include "patch/transfer.h"

namespace patch::transfer_engine {

inline constexpr long kConnectTimeoutS = 30;
inline constexpr long kStallSeconds = 60;  // less than 1 byte/s for this long is a dead link
inline constexpr size_t kReceiveBuffer = 512 * 1024;
inline constexpr size_t kMaxRefusedBody = 1
                                          << 20;  // refused answers' bodies are drained up to this
inline constexpr int kCancelSliceMs = 20;         // how often a transfer looks at its cancel flag
inline constexpr const char* kUserAgent = "ZIzavez";

// The path an HTTP request puts on the wire: escaped (EscapeUrlPath) and absolute.
inline std::string HttpWirePath(const std::string& path) {
  std::string escaped = path;
  EscapeUrlPath(escaped);
  if (escaped.empty() || escaped[0] != '/') escaped.insert(0, 1, '/');
  return escaped;
}

}  // namespace patch::transfer_engine
