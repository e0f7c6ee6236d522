#!/usr/bin/env bash
# Fails when the tree breaks one of its layering rules:
#  - a system call, a system header or std::filesystem outside platform/ (the launcher's code and
#    the server's; the stand-in game client and the Wine bridge, Windows-side programs of their own
#    that speak the handshake to the system directly, are left out);
#  - a message box asked outside app/ (the layers below return their failures; app/ shows them
#    in the host its face gives it);
#  - a name that was retired because it said the wrong thing (test switches that the environment
#    replaced, old class and file names).
# Prints each finding as file:line and exits 1 when there is any.
set -uo pipefail
cd "$(dirname "$0")/.."

dirs=(config storage patch apply launch app server tools)
exclude=(--exclude=virelda_demo_client.cpp --exclude=virelda_wine_bridge.cpp)
findings=0

report() {  # title, grep output
  if [ -n "$2" ]; then
    echo "check_tree: $1"
    echo "$2" | sed 's/^/  /'
    findings=1
  fi
}

system_headers='#include <(unistd|fcntl|sys/[a-z_]+|netdb|poll|dirent|signal|dlfcn|spawn|pthread|windows|winsock2|ws2tcpip|wininet|arpa/inet|netinet/[a-z_]+)\.h>'
report "system header outside platform/" \
  "$(grep -rnE "$system_headers" "${exclude[@]}" "${dirs[@]}")"

calls='(^|[^A-Za-z0-9_.>:])::(open|read|write|close|stat|lstat|fstat|unlink|rename|mkdir|rmdir|fsync|fdatasync|mmap|munmap|socket|connect|accept|bind|listen|getaddrinfo|poll|select|fork|execv|execve|execvp|waitpid|kill|setenv|unsetenv|dlopen|pread|pwrite|lseek|ftruncate|pipe|pipe2|dup2|send|recv|sleep|usleep|nanosleep)[[:space:]]*\(|std::(getenv|system|fopen|tmpnam)\(|std::filesystem|(^|[^A-Za-z0-9_.>:])(popen|fork|getenv|setenv)\('
report "system call outside platform/" \
  "$(grep -rnE "$calls" "${exclude[@]}" "${dirs[@]}" | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//')"

report "message box outside app/" \
  "$(grep -rnE '\b(ShowMessageBox|OtherThreadsBoxesDismissed)\b' config storage patch apply launch tools |
     grep -vE '^[^:]+:[0-9]+:[[:space:]]*//')"

retired='PackingFileSystemSlot|DataFileManager|\bStorageError\b|storage_error\.h|ReportStorageError|SetNameLookupForTesting|SetDownloadSeedForTesting|internet handle|ArmFileFault|DisarmFileFaults|ScopedFileFault|TakeFileFault|SetFreeDiskBytesForTesting|ScopedFreeDiskBytes|SetProcessCommandLineForTesting|ScopedCommandLine|SetMessageBoxHost|ScopedMessageBoxHost|LauncherRunReporter|SilentBoxes'
report "retired name" \
  "$(grep -rnE "$retired" "${dirs[@]}" platform tests fuzz bench)"

report "retired file" \
  "$(find tests -name 'pfs_*' -o -name 'temp_dir.h'; ls platform/thread.h app/headless/main.cpp apply/download_handler.cpp 2>/dev/null)"

exit $findings
