/*
 * Hands out the patch server connections and the mirror transfers, both built on the env_ this
 * network holds.
 */
#include "patch/network.h"

namespace patch {

std::unique_ptr<PatchServerConnection> SystemNetwork::MakeConnection() {
  return std::make_unique<PatchServerConnection>(env_);
}

std::unique_ptr<MirrorTransfer> SystemNetwork::MakeTransfer(const std::string& serverHost,
                                                            const std::atomic<bool>* cancel) {
  return CreateTransfer(env_, serverHost, cancel);
}

}  // namespace patch
