// Winsock's start for the process: once, on first use, left running until the process ends.
// Internal to platform/windows/.
#pragma once

namespace platform::win {

// 0 when Winsock is ready, else the number WSAStartup answered.
int StartWinsock();

}  // namespace platform::win
