// What the transfer engines (transfer_curl.cpp, transfer_wininet.cpp) share with each other and
// with the portable part of the transfer (transfer.cpp). Internal to patch/.
#pragma once

#include <cstddef>

namespace patch::transfer_engine {

inline constexpr long kConnectTimeoutS = 30;
inline constexpr long kStallSeconds = 60;  // less than 1 byte/s for this long is a dead link
inline constexpr size_t kReceiveBuffer = 512 * 1024;
inline constexpr size_t kMaxRefusedBody = 1
                                          << 20;  // refused answers' bodies are drained up to this
inline constexpr int kCancelSliceMs = 20;         // how often a transfer looks at its cancel flag
inline constexpr const char* kUserAgent = "ZIzavez";

}  // namespace patch::transfer_engine
