#!/usr/bin/env bash
# Runs a Windows program under the Wine given first: the tests' emulator. Now and then Wine fails
# to start a process before the program runs: "failed to map the shared user data" (an address
# its loader needs was taken by the layout the kernel chose), or an end with no word at all. Such a
# start alone is tried again: a failure after which the program printed nothing on its standard
# output (a test program always names what it runs first). Whatever the program itself does is
# answered as it is.
wine=$1
shift
errors=$(mktemp)
out=$(mktemp)
trap 'rm -f "$errors" "$out"' EXIT
for attempt in 1 2 3; do
  : >"$errors"
  : >"$out"
  # Standard error goes through one tee, standard output through the other; the inner group ends
  # with the program's status.
  { "$wine" "$@" 2>&1 1>&3 3>&- | tee "$errors" >&2; exit "${PIPESTATUS[0]}"; } 3>&1 | tee "$out"
  status=${PIPESTATUS[0]}
  if [ "$status" -eq 0 ] ||
     { [ -s "$out" ] && ! grep -q "failed to map the shared user data" "$errors"; }; then
    exit "$status"
  fi
  echo "wine_run: Wine could not start the program (attempt $attempt, status $status); trying again" >&2
done
exit "$status"
