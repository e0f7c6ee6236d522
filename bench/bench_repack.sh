#!/usr/bin/env bash
# Repacking a 1 GiB archive with 30 % holes against "cp" of its live bytes (0.7 GiB), timed the
# same way in the same run, as whole processes (wall time, and CPU time of user + system).
# Repacking syncs its new files before the swap, so the reference is also timed as "cp"
# followed by "sync" of the copy. Three rounds; the best of each is kept. Goal: ratio <= 1.3.
#
# Page cache: before every timed command the archive and live.bin are written and synced anew,
# so both the repacking and cp read their source from the page cache (clean pages); both write
# into new files and wait for them to reach the disk. Every timed command follows the same
# preparation (prepare below).
#
# Repacking also deletes the replaced archive (1 GiB) once the new one is in place: the names go
# at once, the blocks are freed by a background thread (on a file system mounted with "discard",
# as here, freeing waits for the device). The run is over, for its caller, when the new archive
# is in place: that time (measured inside the process, from the start of the run, opening the
# archive included) is "repack", set against cp + sync. The process then waits for the freeing
# before it ends; its whole wall time is "repack+free", set against "cp + sync + rm" of a
# cached, synced 1 GiB copy of the old data files: the same work byte for byte.
#   usage: bench/bench_repack.sh [BUILD_DIR]   (a build with -DVIRELDA_BUILD_BENCH=ON)
set -euo pipefail
build=${1:-build-bench}
program="$build/bench/bench_repack"
[ -x "$program" ] || { echo "no $program; build the target bench_repack first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$program" "$work" <<'PY'
import glob, os, resource, shutil, subprocess, sys, time
program, work = sys.argv[1], sys.argv[2]

outputs = []
def timed(*commands):
    """Wall and CPU seconds of running the commands one after the other."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    for command in commands:
        outputs.append(subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu

best = {}
def keep(name, result):
    old = best.get(name, (1e9, 1e9))
    best[name] = (min(old[0], result[0]), min(old[1], result[1]))

archive = os.path.join(work, 'archive')
old = os.path.join(work, 'old')
scratch = os.path.join(work, 'scratch')
live, copy = os.path.join(work, 'live.bin'), os.path.join(work, 'copy.bin')
described = []
def prepare():
    """Puts the disk and the memory in the same state before every timed command: the work
    folder emptied, the archive and live.bin written anew, the old data files copied aside, then
    1 GiB more copied into scratch, each step synced. On this virtual machine the cost of filling
    page-cache pages depends on what the memory went through just before (cp + sync of the live
    bytes takes 0.7 s after one history and 2 s after another), so every command gets the same
    history, and none runs in the state another command left."""
    for entry in os.listdir(work):
        path = os.path.join(work, entry)
        shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    made = subprocess.run([program, 'make', work], check=True, stdout=subprocess.PIPE, text=True)
    if not described:
        print(made.stdout, end='')
        described.append(True)
    os.mkdir(old)
    for data in sorted(glob.glob(os.path.join(archive, 'data.00[1-8]'))):
        subprocess.run(['cp', data, old], check=True)
    subprocess.run(['sync'], check=True)
    os.mkdir(scratch)
    for data in sorted(glob.glob(os.path.join(old, 'data.00[1-8]'))):
        subprocess.run(['cp', data, scratch], check=True)
    subprocess.run(['sync'], check=True)

def repack():
    whole = timed([program, 'repack', work])
    keep('repack+free', whole)
    times = outputs[-1].split()
    if len(times) != 5 or times[0] != 'TIMES':
        sys.exit('bench_repack printed no times: %r' % outputs[-1])
    keep('repack', (float(times[2]), whole[1]))
    if not os.path.exists(os.path.join(archive, 'data.000')):
        sys.exit('repacking left no archive')
    global repacked
    repacked = sum(os.path.getsize(os.path.join(archive, f)) for f in os.listdir(archive))

commands = [
    ('repack', repack),
    ('cp', lambda: keep('cp', timed(['cp', live, copy]))),
    ('cp+sync', lambda: keep('cp+sync', timed(['cp', live, copy], ['sync', copy]))),
    ('cp+sync+rm', lambda: keep('cp+sync+rm', timed(['cp', live, copy], ['sync', copy],
                                                      ['rm', '-r', old]))),
]
repacked = 0
for round in range(3):
    # Each round starts with another command, so that none always runs first.
    for name, run in commands[round:] + commands[:round]:
        prepare()
        run()

print('repacked archive: %.0f MiB' % (repacked / 1048576))
print('repack: until the new archive is in place (cpu: the whole process); repack+free: the whole'
      ' process, which waits for the replaced files to be freed')
for name in ('repack', 'repack+free', 'cp', 'cp+sync', 'cp+sync+rm'):
    print('%-11s wall %7.3f s   cpu %7.3f s' % (name, *best[name]))
r, f = best['repack'], best['repack+free']
c, s, d = best['cp'], best['cp+sync'], best['cp+sync+rm']
print('ratio repack/cp:                wall %.2f   (cp alone leaves the copy unflushed)'
      % (r[0] / c[0]))
print('ratio repack/(cp+sync):         wall %.2f   (goal <= 1.3; cp, then sync of the copy)'
      % (r[0] / s[0]))
print('ratio (repack+free)/(cp+sync+rm): wall %.2f  cpu %.2f   (both also delete the replaced 1 GiB)'
      % (f[0] / d[0], f[1] / d[1]))
print('RESULT repack_vs_cp_sync %.2f le 1.3 repacking 1 GiB with 30 %% holes / (cp + sync) of the live bytes, wall' % (r[0] / s[0]))
PY
