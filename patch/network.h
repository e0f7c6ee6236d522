// The network as the update runs see it: the patch-server connection and the mirror transfers,
// made by one factory that the runs are given, so that a test (or another platform) can hand in
// its own.
//
// Contract: a Network may be used from several threads at once; what it makes belongs to the
// caller and is used by one thread at a time. The system's Network (SystemNetwork) makes the
// socket connection of connection.h and the libcurl transfers of transfer.h, and asks its Env
// before each name look-up and connect.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "patch/connection.h"
#include "patch/transfer.h"
#include "platform/env.h"

namespace patch {

class Network {
 public:
  virtual ~Network() = default;
  // A patch-server connection, not yet connected.
  virtual std::unique_ptr<PatchServerConnection> MakeConnection() = 0;
  // A transfer for the mirror `serverHost` ("host[:port]", or a URL with its scheme), opened;
  // null when it cannot be made. Watches `cancel` when given.
  virtual std::unique_ptr<MirrorTransfer> MakeTransfer(const std::string& serverHost,
                                                       const std::atomic<bool>* cancel) = 0;
};

class SystemNetwork : public Network {
 public:
  explicit SystemNetwork(platform::Env& env) : env_(env) {}
  std::unique_ptr<PatchServerConnection> MakeConnection() override;
  std::unique_ptr<MirrorTransfer> MakeTransfer(const std::string& serverHost,
                                               const std::atomic<bool>* cancel) override;

 private:
  platform::Env& env_;
};

}  // namespace patch
