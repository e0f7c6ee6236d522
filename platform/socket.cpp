// The parts of the socket layer that are the same on every system.
#include "platform/socket.h"

namespace platform {

WaitLimit WaitLimit::After(const std::atomic<bool>* cancel, int timeoutMs) {
  WaitLimit limit;
  limit.cancel = cancel;
  if (timeoutMs > 0) limit.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  return limit;
}

int WaitLimit::NextWaitMs(int sliceMs) const {
  if (!HasDeadline()) return sliceMs;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left < sliceMs ? static_cast<int>(left) : sliceMs;
}

std::string EndpointText(const Ipv4Endpoint& endpoint) {
  return FormatIpv4(endpoint.address) + ":" + std::to_string(endpoint.port);
}

TcpSocket::~TcpSocket() { Close().IgnoreError(); }

}  // namespace platform
