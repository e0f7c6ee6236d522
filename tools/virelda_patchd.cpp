// virelda-patchd: the reference patch server.
#include "server/cli.h"

int main(int argc, char** argv) { return server::RunPatchd(argc, argv); }
