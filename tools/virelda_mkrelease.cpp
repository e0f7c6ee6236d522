// virelda-mkrelease: builds and extends a release for the patch server and the mirrors.
#include "server/cli.h"

int main(int argc, char** argv) { return server::RunMkRelease(argc, argv); }
