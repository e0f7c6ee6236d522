// Command-line faces of the server programs; the mains in tools/ only call these.
//
// Each answers the process exit code: 0 success, 1 failure (message on stderr), 2 bad usage.
#pragma once

namespace server {

int RunPatchd(int argc, char** argv);
int RunMkRelease(int argc, char** argv);

}  // namespace server
