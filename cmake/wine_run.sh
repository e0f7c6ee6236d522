#!/usr/bin/env bash
# Runs a Windows program under the Wine given first: the tests' emulator. Now and then Wine fails
# to start a process before the program runs ("failed to map the shared user data": an address
# its loader needs was taken by the layout the kernel chose). That start alone is tried again;
# whatever the program itself does is answered as it is.
wine=$1
shift
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
for attempt in 1 2 3; do
  : >"$errors"
  # Standard error goes through tee, standard output past it; the pipeline ends after tee.
  { "$wine" "$@" 2>&1 1>&3 3>&- | tee "$errors" >&2; } 3>&1
  status=${PIPESTATUS[0]}
  if [ "$status" -eq 0 ] || ! grep -q "failed to map the shared user data" "$errors"; then
    exit "$status"
  fi
  echo "wine_run: Wine could not start the program (attempt $attempt); trying again" >&2
done
exit "$status"
