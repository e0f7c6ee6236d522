#!/usr/bin/env python3
"""SIGKILL soak of the headless launcher against a real release.

Publishes a game build in several versions with virelda-mkrelease (packed files, packed files
with scrambled content, loose "Resource/" files and native files), serves the lists with
virelda-patchd and the blocks and the start page with python3 -m http.server, and then loops
over four kinds of run, each started from a prepared game folder:

  install  a first install into an empty game folder;
  update   an update from an older installed version to the newest;
  check    `--action CHECK --yes` after some installed files were damaged (loose files
           changed, truncated or deleted, a byte of archive entries changed in their data files);
  repack   `--action REPACKING --yes` on an archive whose replaced entries left holes.

Each round SIGKILLs the launcher one to three times, checks the game folder after every kill,
and then runs the launcher again to completion and checks the folder. Half of the kills come at
a random moment within the duration of the kind, the other half right after the launcher created
one of its ".new" files (a replace through a sibling under way: a loose file, a stamp, the index
or a repacked data file), seen through inotify. The durations are measured first and shortened
whenever a run ends before its kill, and each kind is killed until the wanted number of kills
has landed while the launcher was at work (at most 3 x wanted + 8 kills per kind), so that a
fast machine and a loaded one give the same soak. After a kill: no file the folder held before
the run is missing, and every loose file, stamp and launcher under its own name is whole (the
content of some version); the archive opens and passes `virelda-pak verify`; every entry holds
the content of its name in some published version (the damaged names of a check round excepted);
a version stamp that moved, or any stamp after a repacking kill, is backed by content that
matches that version whole. After a completion: exit status 0, the stamp is the newest version,
every file of the version's check list is installed with the bytes of the build (archive entries
extracted, native files as they are, Resource files equal to the mirror's block and to the check
list's size and sum), the archive has no entry the build lacks, a repacking left no holes, and
every file that is not part of the installation is a ".new" or ".old" sibling of one that is.
A download killed on its way leaves its ".part" in the game folder: allowed after a kill, a stray
after a completion (the next run removes or rewrites every one).

    python3 bench/soak_kill9.py [--bin DIR] [--kills N] [--files N] [--kib K] [--seed S]
                                [--kinds install,update,check,repack] [--connections N]
                                [--keep] [--quiet]

--connections N runs every launcher with download.connections N, so that kills also land while
several files wait fetched ahead in their ".part" files.

--kills is the number of kills that must land mid-run, in all, spread evenly over the kinds. The
last lines are the counts per kind (kills, mid-run, after the exit, kills that landed inside a
replace, i.e. with the ".new" just created still on disk, ..., kills that left a ".part") and "RESULT soak_kill9_failures <n> le 0
..."; the exit status is 0 only when there was no failure.
"""

import argparse
import ctypes
import ctypes.util
import hashlib
import os
import random
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BLOCK_MAGIC = b"\x00\x51\x3f\x99\x1a"
ARCHIVE_FILES = ["data.000"] + ["data.%03d" % n for n in range(1, 9)]
STAMPS = ["data.00A", "data.00B", "data.00C"]
# Files the launcher itself keeps in the game folder.
OWN_FILES = {"virelda-launcher", "launcher.log", "launcher_conf.temp", "launcher.opt"}
KINDS = ["install", "update", "check", "repack"]
RUN_TIMEOUT = 300


class Failure(Exception):
    pass


class NewFileWatch:
    """inotify on a folder tree: the paths of files created in it ending in ".new", as they come.
    Folders created later are watched from the moment they are seen."""

    IN_CREATE = 0x100
    IN_ISDIR = 0x40000000
    IN_NONBLOCK = 0o4000
    IN_CLOEXEC = 0o2000000

    libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)

    def __init__(self, folder):
        self.fd = self.libc.inotify_init1(self.IN_NONBLOCK | self.IN_CLOEXEC)
        if self.fd < 0:
            raise Failure("inotify_init1: errno %d" % ctypes.get_errno())
        self.folders = {}
        self.add_tree(folder)

    def add_tree(self, folder):
        """Watches `folder` and the folders in it; answers the ".new" files already there."""
        found = []
        for base, _, names in os.walk(folder):
            wd = self.libc.inotify_add_watch(self.fd, base.encode(), self.IN_CREATE)
            if wd >= 0:
                self.folders[wd] = base
            found += [os.path.join(base, n) for n in names if n.endswith(".new")]
        return found

    def created(self, timeout):
        """The ".new" files created since the last call, waiting at most `timeout` seconds."""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return []
        try:
            buf = os.read(self.fd, 1 << 16)
        except BlockingIOError:
            return []
        out, i = [], 0
        while i + 16 <= len(buf):
            wd, mask, _, length = struct.unpack_from("iIII", buf, i)
            name = buf[i + 16:i + 16 + length].rstrip(b"\0").decode("utf-8", "replace")
            i += 16 + length
            path = os.path.join(self.folders.get(wd, ""), name)
            if mask & self.IN_ISDIR:
                # Files made in a new folder before its watch began are found by listing it.
                out += self.add_tree(path)
            elif name.endswith(".new"):
                out.append(path)
        return out

    def close(self):
        os.close(self.fd)


def log(quiet, *parts):
    if not quiet:
        print(*parts, file=sys.stderr, flush=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def stamp(folder, name="data.00A"):
    try:
        data = read(os.path.join(folder, name))
    except FileNotFoundError:
        return 0
    return int.from_bytes(data, "little", signed=True) if len(data) == 4 else 0


def run(argv, timeout=RUN_TIMEOUT, cwd=None):
    p = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace")


# ---------------------------------------------------------------------------------------------
# The release: builds of every version, published and served.


def make_content(rnd, size):
    """Bytes that compress somewhat, as game data does: random runs between repeated words."""
    out = bytearray()
    words = [rnd.randbytes(rnd.randint(3, 12)) for _ in range(24)]
    while len(out) < size:
        if rnd.random() < 0.4:
            out += rnd.randbytes(rnd.randint(16, 512))
        else:
            for _ in range(rnd.randint(4, 64)):
                out += rnd.choice(words)
    return bytes(out[:size])


def plan_names(rnd, count):
    """Names of `count` files: most packed, some packed with scrambled content, some loose
    Resource files (.mp3, .raw) and some native files (.dll, .exe)."""
    names = []
    folders = ["", "data/", "data/maps/", "ui/", "sound/", "plugins/"]
    for i in range(count):
        r = rnd.random()
        folder = rnd.choice(folders)
        if r < 0.60:
            ext = rnd.choice(["txt", "dat", "map", "xml", "bin"])
        elif r < 0.75:
            ext = rnd.choice(["dds", "tga", "nx3", "cob"])
        elif r < 0.88:
            ext = rnd.choice(["mp3", "raw"])
            folder = ""  # Resource files lie directly in "Resource/"
        else:
            ext = rnd.choice(["dll", "exe"])
        # Stems that differ in most places: the published (scrambled) forms of names a digit or
        # two apart can meet when letter case is ignored, which virelda-mkrelease refuses.
        names.append("%s%s.%s" % (folder, hashlib.sha1(b"%d" % i).hexdigest()[:12], ext))
    return names


def build_versions(rnd, work, files, kib, versions):
    """Writes work/build/v<N>/ for N = 1..versions; answers {version: {plain name: bytes}}."""
    names = plan_names(rnd, files)
    average = kib * 1024
    content = {}
    for name in names:
        content[name] = make_content(rnd, rnd.randint(average // 8, average * 2))
    builds = {1: dict(content)}
    for v in range(2, versions + 1):
        current = dict(builds[v - 1])
        for name in rnd.sample(sorted(current), len(current) * 3 // 10):
            current[name] = make_content(rnd, rnd.randint(average // 8, average * 2))
        for i in range(max(2, files // 20)):
            ext = rnd.choice(["txt", "dds", "mp3", "dll"])
            name = "%sa%d-g%04d.%s" % ("" if ext == "mp3" else "added%d/" % v, v, i, ext)
            current[name] = make_content(rnd, rnd.randint(average // 8, average * 2))
        builds[v] = current
    for v, files_of in builds.items():
        for name, data in files_of.items():
            write(os.path.join(work, "build", "v%d" % v, name), data)
    return builds


def read_release(release, app):
    """The release list: {version: {plain name: (target, size, checksum, urlpath)}}, each
    version holding the newest line of every name up to it."""
    lines = {}
    versions = []
    for line in open(os.path.join(release, "lists", app + ".release"), encoding="latin-1"):
        parts = line.rstrip("\n").split("\t")
        if parts[0] == "version":
            versions.append(int(parts[1]))
        elif parts[0] == "file":
            v, plain, target, size, checksum, _, _, url = parts[1:9]
            lines.setdefault(plain, []).append((int(v), target, int(size), checksum, url))
    table = {}
    for v in versions:
        table[v] = {}
        for plain, entries in lines.items():
            fitting = [e for e in entries if e[0] <= v]
            if fitting:
                _, target, size, checksum, url = max(fitting)
                table[v][plain] = (target, size, checksum, url)
    return table


def read_check_list(release, app, version):
    out = {}
    for line in open(os.path.join(release, "lists", app, "%d.check" % version), encoding="latin-1"):
        line = line.rstrip("\n")
        if not line:
            continue
        name, checksum, size = line.rsplit(":", 2)
        out[name] = (checksum, int(size))
    return out


def unblock(data):
    if data[:5] == BLOCK_MAGIC and len(data) >= 13:
        return zlib.decompress(data[13:])
    return data


class Servers:
    """virelda-patchd and the mirror, both on 127.0.0.1 with ports the system chose."""

    def __init__(self, work, binary):
        self.work = work
        self.bin = binary
        self.mirror_log = open(os.path.join(work, "mirror.log"), "wb")
        self.mirror = subprocess.Popen(
            ["/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", work],
            stdout=self.mirror_log, stderr=subprocess.STDOUT)
        self.mirror_port = self._wait(lambda: self._port_from(os.path.join(work, "mirror.log")))
        self.patchd = None
        self.patchd_port = 0

    @staticmethod
    def _wait(probe):
        for _ in range(1500):
            value = probe()
            if value:
                return value
            time.sleep(0.01)
        raise Failure("a server did not start")

    @staticmethod
    def _port_from(path):
        m = re.search(r"port ([0-9]+)", open(path, errors="replace").read())
        return int(m.group(1)) if m else 0

    def start_patchd(self, release):
        self.stop_patchd()
        ports = os.path.join(self.work, "patchd.ports")
        if os.path.exists(ports):
            os.remove(ports)
        self.patchd = subprocess.Popen(
            [os.path.join(self.bin, "virelda-patchd"), "--release", release, "--address", "127.0.0.1",
             "--port", "0", "--ports-file", ports],
            stdout=open(os.path.join(self.work, "patchd.log"), "ab"), stderr=subprocess.STDOUT)

        def probe():
            try:
                return int(open(ports).readline().strip() or 0)
            except (FileNotFoundError, ValueError):
                return 0

        self.patchd_port = self._wait(probe)
        write(os.path.join(self.work, "web", "page.html"),
              ("<html><!-- UPDATE_SERVER : 127.0.0.1 -->\n<!-- UPDATE_PORT : %d -->\n"
               "<span id=MESSAGE></span><span id=ERROR_MESSAGE></span></html>" % self.patchd_port).encode())

    def stop_patchd(self):
        if self.patchd:
            self.patchd.terminate()
            self.patchd.wait()
            self.patchd = None

    def stop(self):
        self.stop_patchd()
        self.mirror.terminate()
        self.mirror.wait()
        self.mirror_log.close()


# ---------------------------------------------------------------------------------------------
# The soak.


class Soak:
    def __init__(self, args):
        self.args = args
        self.bin = args.bin
        self.rnd = random.Random(args.seed)
        self.work = tempfile.mkdtemp(prefix="virelda-soak-kill9-", dir=args.tmp)
        self.app = "SOAK%d" % os.getpid()
        self.release = os.path.join(self.work, "release")
        self.versions = 3
        self.failures = []
        self.counts = {k: {"kills": 0, "mid_run": 0, "after_exit": 0, "in_replace": 0, "rounds": 0,
                           "max_leftovers": 0, "with_part": 0, "phases": {}} for k in KINDS}
        self.durations = {}
        self.work_starts = {}
        self.replaces = {}
        self.key = None
        self.servers = None

    # -- launcher runs ----------------------------------------------------------------------

    def launcher_argv(self, folder, extra):
        connections = ["/download.connections:%d" % self.args.connections] if self.args.connections > 1 else []
        return ([os.path.join(folder, "virelda-launcher"), "--headless"] + extra + connections +
                ["/app_name:" + self.app,
                 "/start_page:http://127.0.0.1:%d/web/page.html" % self.servers.mirror_port])

    def complete(self, folder, extra):
        started = time.monotonic()
        rc, out = run(self.launcher_argv(folder, extra), cwd=folder)
        return rc, out, time.monotonic() - started

    def start(self, folder, extra):
        output = open(os.path.join(self.work, "killed-run.log"), "wb")
        p = subprocess.Popen(self.launcher_argv(folder, extra), cwd=folder, stdout=output,
                             stderr=subprocess.STDOUT)
        output.close()
        return p

    def kill_now(self, process):
        """SIGKILLs `process` if it still runs; answers (landed mid-run, phase)."""
        alive = process.poll() is None
        phase = "exited"
        if alive:
            process.send_signal(signal.SIGKILL)
            states = re.findall(r"state: ([a-z ]+)", open(os.path.join(self.work, "killed-run.log"),
                                                          errors="replace").read())
            phase = states[-1].strip() if states else "starting"
        process.wait()
        return alive, phase

    def kill_at(self, process, started, delay):
        """SIGKILLs `process` `delay` seconds after `started`; answers (landed mid-run, phase,
        seconds the run took when it ended before)."""
        deadline = started + delay
        while time.monotonic() < deadline and process.poll() is None:
            time.sleep(min(0.002, max(0.0, deadline - time.monotonic())))
        ended = None if process.poll() is None else time.monotonic() - started
        alive, phase = self.kill_now(process)
        return alive, phase, ended

    def kill_after_new(self, process, started, watch, skip, limit):
        """SIGKILLs `process` right after it created its (skip + 1)-th ".new" file; answers
        (landed mid-run, phase, seconds the run took when it ended before, that ".new" file was
        still there after the kill)."""
        deadline = started + limit
        while time.monotonic() < deadline:
            for path in watch.created(0.005):
                if skip > 0:
                    skip -= 1
                    continue
                alive, phase = self.kill_now(process)
                return alive, phase, None, alive and os.path.exists(path)
            if process.poll() is not None:
                alive, phase = self.kill_now(process)
                return alive, phase, time.monotonic() - started, False
        alive, phase = self.kill_now(process)
        return alive, phase, None, False

    # -- setup ------------------------------------------------------------------------------

    def new_folder(self, name):
        folder = os.path.join(self.work, name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        shutil.copy2(os.path.join(self.bin, "virelda-launcher"), folder)
        return folder

    def restore(self, snapshot, name):
        folder = os.path.join(self.work, name)
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(snapshot, folder, symlinks=True)
        return folder

    def publish(self, version):
        argv = [os.path.join(self.bin, "virelda-mkrelease"), "--quiet", "--app", self.app, "--version",
                str(version), "--build", os.path.join(self.work, "build", "v%d" % version)]
        if version == 1:
            argv += ["--mirror", "'http'127.0.0.1:%d/release/mirror/" % self.servers.mirror_port]
        for _ in range(100):
            rc, out = run(argv + [self.release])
            if rc == 0:
                return
            # A generated name that reads as the scrambled form of another one is refused, as it
            # would be in a real build: rename it in every version and publish again.
            m = re.search(r"virelda-mkrelease: (\S+): the launcher would read this name as a scrambled name", out)
            if not m or m.group(1) not in self.builds[version]:
                break
            self.rename_everywhere(m.group(1))
        raise Failure("virelda-mkrelease version %d: %s" % (version, out))

    def rename_everywhere(self, name):
        stem, ext = name.rsplit(".", 1)
        renamed = "%s_r.%s" % (stem, ext)
        for v, files_of in self.builds.items():
            if name in files_of:
                files_of[renamed] = files_of.pop(name)
                folder = os.path.join(self.work, "build", "v%d" % v)
                os.rename(os.path.join(folder, name), os.path.join(folder, renamed))

    def setup(self):
        a = self.args
        log(a.quiet, "building %d versions of %d files (about %d KiB each) in %s" %
            (self.versions, a.files, a.kib, self.work))
        self.builds = build_versions(self.rnd, self.work, a.files, a.kib, self.versions)
        self.servers = Servers(self.work, self.bin)
        # Snapshots made by the launcher itself: each older version, and the newest reached
        # from the first (its replaced entries leave holes for repacking).
        self.snapshots = {}
        for v in range(1, self.versions + 1):
            self.publish(v)
            self.servers.start_patchd(self.release)
            if v < self.versions:
                folder = self.new_folder("snapshot-v%d" % v) if v == 1 else self.restore(
                    self.snapshots[v - 1], "snapshot-v%d" % v)
                rc, out, _ = self.complete(folder, [])
                if rc != 0 or stamp(folder) != v:
                    raise Failure("snapshot of version %d: status %d\n%s" % (v, rc, out[-2000:]))
                self.snapshots[v] = folder
        self.newest = self.versions
        self.table = read_release(self.release, self.app)
        self.check_list = read_check_list(self.release, self.app, self.newest)
        holed = self.restore(self.snapshots[1], "snapshot-holed")
        rc, out, _ = self.complete(holed, [])
        if rc != 0:
            raise Failure("snapshot with holes: status %d\n%s" % (rc, out[-2000:]))
        self.snapshots["holed"] = holed
        self.expect_complete(holed, "setup")
        if self.holes(holed) == 0:
            raise Failure("the update from version 1 left no holes to repack")
        # Where each loose file of any version lies, and the launcher every folder starts with.
        self.loose_of = {}
        for v, files_of in self.builds.items():
            for plain in files_of:
                kind = self.kind_of(plain)
                if kind == "native":
                    self.loose_of[plain] = plain
                elif kind == "resource":
                    self.loose_of[os.path.join("Resource", self.table[v][plain][0])] = plain
        self.launcher_bytes = read(os.path.join(self.bin, "virelda-launcher"))
        # Every content a name ever had, for the checks after a kill.
        self.any_version = {}
        for files_of in self.builds.values():
            for name, data in files_of.items():
                self.any_version.setdefault(name, set()).add(hashlib.sha1(data).digest())

    # -- the four kinds ---------------------------------------------------------------------

    def prepare(self, kind):
        """A game folder ready for a run of `kind`: (folder, launcher options, damaged names)."""
        if kind == "install":
            return self.new_folder("game"), [], set()
        if kind == "update":
            older = self.rnd.randint(1, self.newest - 1)
            return self.restore(self.snapshots[older], "game"), [], set()
        folder = self.restore(self.snapshots["holed"], "game")
        if kind == "repack":
            return folder, ["--action", "REPACKING", "--yes"], set()
        return folder, ["--action", "CHECK", "--yes"], self.damage(folder)

    def damage(self, folder):
        """Overwrites, truncates or deletes some loose files and changes a byte of some archive
        entries in their data files; answers the plain names touched."""
        files_of = self.builds[self.newest]
        loose = [n for n in files_of if self.kind_of(n) in ("native", "resource")]
        packed = [n for n in files_of if self.kind_of(n) == "packed"]
        damaged = set()
        for name in self.rnd.sample(loose, min(4, len(loose))):
            path = self.installed_path(folder, name)
            how = self.rnd.choice(["overwrite", "truncate", "delete"])
            if how == "delete":
                os.remove(path)
            elif how == "truncate":
                os.truncate(path, os.path.getsize(path) // 2)
            else:
                content = bytearray(read(path))
                if content:
                    content[self.rnd.randrange(len(content))] ^= 0x5A
                write(path, bytes(content))
            damaged.add(name)
        listing = self.pak(folder, ["list"])
        rows = {r[4]: r for r in (l.split("\t") for l in listing.splitlines()[1:]) if len(r) >= 6}
        # One byte of each: the check list's checksum is a byte sum, which any change of a single
        # byte moves, while changes of several bytes can cancel out and go unseen by design.
        candidates = [n for n in packed if int(rows[n][0]) > 0]
        for name in self.rnd.sample(candidates, min(3, len(candidates))):
            stored, _, data_file, offset = rows[name][0], rows[name][1], rows[name][2], rows[name][3]
            at = int(offset) + self.rnd.randrange(min(int(stored), 64))
            with open(os.path.join(folder, data_file), "r+b") as f:
                f.seek(at)
                byte = f.read(1)
                f.seek(at)
                f.write(bytes([byte[0] ^ 0x5A]))
            damaged.add(name)
        return damaged

    # -- checks -----------------------------------------------------------------------------

    @staticmethod
    def kind_of(plain):
        ext = plain.rsplit(".", 1)[-1].lower()
        if ext in ("dll", "exe"):
            return "native"
        if ext in ("mp3", "raw"):
            return "resource"
        return "packed"

    def installed_path(self, folder, plain):
        kind = self.kind_of(plain)
        if kind == "native":
            return os.path.join(folder, plain)
        target = self.table[self.newest][plain][0]
        return os.path.join(folder, "Resource", target)

    def pak(self, folder, command, expect_ok=True):
        rc, out = run([os.path.join(self.bin, "virelda-pak"), "-C", folder] + command)
        if expect_ok and rc != 0:
            raise Failure("virelda-pak %s: status %d: %s" % (" ".join(command), rc, out[-1500:]))
        return out

    def holes(self, folder):
        stats = self.pak(folder, ["stats"])
        free = re.search(r"^free space: ([0-9]+)", stats, re.M)
        released = re.search(r"^released space: ([0-9]+)", stats, re.M)
        if not free or not released:
            raise Failure("virelda-pak stats: " + stats)
        return int(free.group(1)) + int(released.group(1))

    def entries(self, folder):
        """{plain name: bytes} of every archive entry, read through virelda-pak extract."""
        out = os.path.join(self.work, "extracted")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        self.pak(folder, ["extract", "-o", out])
        found = {}
        for base, _, names in os.walk(out):
            for n in names:
                path = os.path.join(base, n)
                found[os.path.relpath(path, out)] = read(path)
        return found

    def has_archive(self, folder):
        """As the launcher's opening finds it: "data.000", or "data.000.old" of a swap or save
        cut short. A lone "data.000.new" is a first save cut short: no archive yet."""
        return any(os.path.exists(os.path.join(folder, "data.000" + s)) for s in ("", ".old"))

    def scrambled(self, installed, plain):
        """`plain` in its scrambled form: XOR-ed with a key stream of period 256, taken once
        from the first whole installation's first Resource file of 256 bytes or more (every
        later file is checked against that same key)."""
        if self.key is None:
            if len(installed) < 256 or len(plain) < 256:
                return installed if len(installed) == len(plain) else plain
            self.key = bytes(a ^ b for a, b in zip(installed[:256], plain[:256]))
        stream = (self.key * (len(plain) // 256 + 1))[: len(plain)]
        return (int.from_bytes(plain, "little") ^ int.from_bytes(stream, "little")).to_bytes(len(plain), "little")

    def check_version(self, folder, version, exempt=frozenset()):
        """Every file of `version` is installed whole (names in `exempt` aside)."""
        files_of = self.builds[version]
        table = self.table[version]
        check_list = read_check_list(self.release, self.app, version)
        self.pak(folder, ["verify"])
        entries = self.entries(folder)
        problems = []
        for plain, data in sorted(files_of.items()):
            if plain in exempt:
                continue
            target, size, checksum, url = table[plain]
            listed = check_list.get(target)
            if listed is None or listed[1] != len(data):
                problems.append("%s: check list says %r" % (plain, listed))
                continue
            kind = self.kind_of(plain)
            if kind == "packed":
                if entries.get(plain) != data:
                    problems.append("%s: archive entry %s" % (
                        plain, "missing" if plain not in entries else "differs"))
                continue
            path = os.path.join(folder, plain) if kind == "native" else os.path.join(folder, "Resource", target)
            try:
                installed = read(path)
            except FileNotFoundError:
                problems.append("%s: %s missing" % (plain, path))
                continue
            if kind == "native":
                expected = data
            else:
                # The mirror's block holds the plain bytes; a Resource file is stored with
                # its content scrambled.
                if unblock(read(os.path.join(self.release, "mirror", url.strip("/"), target))) != data:
                    problems.append("%s: the mirror's block is not the build's file" % plain)
                expected = self.scrambled(installed, data)
            if installed != expected:
                problems.append("%s: loose file differs" % plain)
            elif "%08X" % (sum(installed) & 0xFFFFFFFF) != listed[0]:
                problems.append("%s: checksum %08X, check list %s" % (plain, sum(installed) & 0xFFFFFFFF, listed[0]))
        extra = sorted(set(entries) - set(files_of))
        if extra:
            problems.append("entries no build has: %s" % extra[:5])
        if problems:
            raise Failure("version %d not installed whole: %d problems: %s" % (version, len(problems), problems[:6]))

    def check_entries_of_some_version(self, folder, exempt):
        """The archive opens and every entry holds bytes its name had in a published version."""
        self.pak(folder, ["verify"])
        bad = [n for n, data in self.entries(folder).items()
               if n not in exempt and hashlib.sha1(data).digest() not in self.any_version.get(n, ())]
        if bad:
            raise Failure("entries holding bytes of no version: %s" % bad[:6])

    def leftovers(self, folder, version, downloads_waiting=False):
        """Files that are no part of the installation; each must be a ".new"/".old" sibling of
        one that is, or with `downloads_waiting` a download's ".part" in the game folder itself
        (anything else is a stray)."""
        known = set(OWN_FILES) | set(ARCHIVE_FILES) | set(STAMPS)
        for plain in self.builds[version]:
            kind = self.kind_of(plain)
            if kind == "native":
                known.add(plain)
            elif kind == "resource":
                known.add(os.path.join("Resource", self.table[version][plain][0]))
        found, strays = [], []
        for base, _, names in os.walk(folder):
            for n in names:
                rel = os.path.relpath(os.path.join(base, n), folder)
                if rel in known:
                    continue
                found.append(rel)
                if downloads_waiting and rel.endswith(".part") and os.sep not in rel:
                    continue
                if not (rel.endswith((".new", ".old")) and rel[:-4] in known):
                    strays.append(rel)
        return found, strays

    def named_files(self, folder):
        """{relative path: bytes} of the files under their own names that a replace through a
        sibling writes: loose files, stamps and the launcher (archive files, the launcher's log and
        settings, ".new"/".old" siblings and waiting downloads aside)."""
        out = {}
        for base, _, names in os.walk(folder):
            for n in names:
                rel = os.path.relpath(os.path.join(base, n), folder)
                if rel in ARCHIVE_FILES or rel.endswith((".new", ".old", ".part")):
                    continue
                if rel in OWN_FILES and rel != "virelda-launcher":
                    continue
                out[rel] = read(os.path.join(base, n))
        return out

    def check_named_files(self, folder, held, damaged):
        """After a kill: every file the folder held under its name before the run is still there,
        and each file under its own name is whole, the content of some version (a damaged name of
        a check round may still hold its damage)."""
        now = self.named_files(folder)
        missing = sorted(set(held) - set(now))
        if missing:
            raise Failure("missing after a kill: %s" % missing[:6])
        mixed = []
        for rel, data in now.items():
            if rel == "virelda-launcher":
                if data != self.launcher_bytes:
                    mixed.append(rel)
            elif rel in STAMPS:
                if len(data) != 4:
                    mixed.append(rel)
            else:
                plain = self.loose_of.get(rel)
                if plain is None:
                    mixed.append(rel + " (no version has it)")
                elif plain in damaged:
                    continue
                elif self.kind_of(plain) == "native":
                    if hashlib.sha1(data).digest() not in self.any_version.get(plain, ()):
                        mixed.append(rel)
                elif not any(self.scrambled(data, v) == data for v in self.contents_of(plain)):
                    mixed.append(rel)
        if mixed:
            raise Failure("files whole in no version after a kill: %s" % mixed[:6])

    def contents_of(self, plain):
        return [files_of[plain] for files_of in self.builds.values() if plain in files_of]

    def after_kill(self, folder, kind, before, damaged):
        """Checks a copy of the killed folder (opening the archive may complete a swap; the
        launcher's own run must find the state the kill left)."""
        copy = os.path.join(self.work, "after-kill")
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(folder, copy, symlinks=True)
        now = stamp(copy)
        if now > self.newest or now < 0:
            raise Failure("stamp %d after a kill" % now)
        if not self.has_archive(copy):
            if now != 0:
                raise Failure("stamp %d without an archive" % now)
            return
        if now != before or kind == "repack":
            self.check_version(copy, now, exempt=damaged)
        else:
            self.check_entries_of_some_version(copy, damaged)
        _, strays = self.leftovers(copy, self.newest, downloads_waiting=True)
        if strays:
            raise Failure("stray files after a kill: %s" % strays[:6])

    def expect_complete(self, folder, kind, rc=0, out=""):
        if rc != 0:
            raise Failure("completion run ended with status %d:\n%s" % (rc, out[-2000:]))
        if stamp(folder) != self.newest:
            raise Failure("stamp %d after completion, not %d" % (stamp(folder), self.newest))
        self.check_version(folder, self.newest)
        if kind == "repack" and self.holes(folder) != 0:
            raise Failure("holes left after a completed repacking")
        found, strays = self.leftovers(folder, self.newest)
        if strays:
            raise Failure("stray files after completion: %s" % strays[:6])
        return len(found)

    # -- the loop ---------------------------------------------------------------------------

    def timed_run(self, folder, extra):
        """A whole run; answers (status, output, seconds, seconds until the first state line,
        ".new" files it created)."""
        # The watch is read while the launcher runs: a folder it creates is watched only once
        # its creation has been read.
        watch = NewFileWatch(folder)
        created = []
        running = threading.Event()
        running.set()

        def count():
            while running.is_set():
                created.extend(watch.created(0.005))

        counter = threading.Thread(target=count)
        counter.start()
        started = time.monotonic()
        p = subprocess.Popen(self.launcher_argv(folder, extra), cwd=folder, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        first_state = None
        out = []
        for line in p.stdout:
            text = line.decode("utf-8", "replace")
            if first_state is None and text.startswith("state: "):
                first_state = time.monotonic() - started
            out.append(text)
        rc = p.wait(timeout=RUN_TIMEOUT)
        seconds = time.monotonic() - started
        running.clear()
        counter.join()
        created.extend(watch.created(0))
        watch.close()
        return rc, "".join(out), seconds, first_state if first_state is not None else 0.0, len(created)

    def measure(self):
        """Each kind's whole duration, the moment its work begins (the launcher's first state
        line, after its start-up and the start page) and the ".new" files it creates, the fewest
        of two runs."""
        for kind in self.kinds:
            times, starts, replaces = [], [], []
            for _ in range(2):
                folder, extra, _ = self.prepare(kind)
                rc, out, seconds, first_state, created = self.timed_run(folder, extra)
                self.expect_complete(folder, kind, rc, out)
                times.append(seconds)
                starts.append(first_state)
                replaces.append(created)
            self.durations[kind] = min(times)
            self.work_starts[kind] = min(min(starts), self.durations[kind])
            self.replaces[kind] = min(replaces)
            log(self.args.quiet, "%-8s one whole run takes %.2f s, its work begins at %.2f s, %d replaces" %
                (kind, self.durations[kind], self.work_starts[kind], self.replaces[kind]))

    def kill_delay(self, kind, end):
        """Three kills in four land between the start of the work and `end`; the rest anywhere
        in the run, start-up included."""
        begin = min(self.work_starts[kind], end) if self.rnd.random() < 0.75 else 0.0
        return self.rnd.uniform(begin, end)

    def round(self, kind, kills_left):
        """One prepared folder, killed up to `kills_left` times (one to three), then completed;
        answers the kills that landed mid-run."""
        folder, extra, damaged = self.prepare(kind)
        counts = self.counts[kind]
        counts["rounds"] += 1
        landed = 0
        # A run after a kill has less left to do: each kill of the round is aimed within the
        # time the run before it took at most.
        end = self.durations[kind]
        for number in range(min(kills_left, self.rnd.choice([1, 1, 2, 3]))):
            before = stamp(folder)
            held = self.named_files(folder)
            aim_at_replace = self.replaces[kind] > 0 and self.rnd.random() < 0.5
            watch = NewFileWatch(folder) if aim_at_replace else None
            started = time.monotonic()
            process = self.start(folder, extra)
            if watch:
                skip = self.rnd.randrange(self.replaces[kind])
                alive, phase, ended, inside = self.kill_after_new(process, started, watch, skip,
                                                                  3 * self.durations[kind] + 5)
                watch.close()
            else:
                alive, phase, ended = self.kill_at(process, started, self.kill_delay(kind, end))
                inside = False
            if ended is not None:
                # The run was quicker than aimed for: aim the next kills within it, and when it
                # was a whole run, every later round's kills of this kind as well.
                end = min(end, ended)
                if number == 0:
                    self.durations[kind] = min(self.durations[kind], ended)
                    self.work_starts[kind] = min(self.work_starts[kind], ended)
            counts["kills"] += 1
            counts["mid_run" if alive else "after_exit"] += 1
            counts["in_replace"] += 1 if inside else 0
            counts["phases"][phase] = counts["phases"].get(phase, 0) + 1
            landed += 1 if alive else 0
            self.check_named_files(folder, held, damaged)
            self.after_kill(folder, kind, before, damaged)
            if any(n.endswith(".part") for n in os.listdir(folder)):
                counts["with_part"] += 1
        rc, out, _ = self.complete(folder, extra)
        left = self.expect_complete(folder, kind, rc, out)
        counts["max_leftovers"] = max(counts["max_leftovers"], left)
        return landed

    def loop(self):
        """Kills each kind until its share of --kills has landed mid-run, within a bound of
        3 x share + 8 kills."""
        wanted = {k: self.args.kills // len(self.kinds) for k in self.kinds}
        for k in self.kinds[: self.args.kills % len(self.kinds)]:
            wanted[k] += 1
        left = dict(wanted)
        bound = {k: 3 * wanted[k] + 8 for k in self.kinds}
        reported = 0
        while True:
            open_kinds = [k for k in self.kinds if left[k] > 0 and self.counts[k]["kills"] < bound[k]]
            if not open_kinds:
                break
            kind = self.rnd.choice(open_kinds)
            try:
                left[kind] -= self.round(kind, left[kind])
            except (Failure, subprocess.TimeoutExpired) as e:
                left[kind] -= 1
                self.failures.append((kind, str(e)))
                log(False, "FAILURE (%s): %s" % (kind, e))
                if self.args.keep:
                    kept = os.path.join(self.work, "failure-%d" % len(self.failures))
                    shutil.copytree(os.path.join(self.work, "game"), kept, symlinks=True)
                    log(False, "  game folder kept in " + kept)
            done = sum(c["kills"] for c in self.counts.values())
            if done // 20 > reported:
                reported = done // 20
                log(self.args.quiet, "%d kills" % done)
        for k in self.kinds:
            if left[k] > 0:
                self.failures.append((k, "only %d of %d kills landed mid-run in %d kills" %
                                      (wanted[k] - left[k], wanted[k], self.counts[k]["kills"])))

    def report(self):
        print("%-8s %6s %8s %10s %10s %7s %14s %9s  %s" % ("kind", "kills", "mid-run", "after-exit",
                                                             "in-replace", "rounds", "max leftovers",
                                                             "with-part", "phase at the kill"))
        for kind in self.kinds:
            c = self.counts[kind]
            phases = ", ".join("%s %d" % p for p in sorted(c["phases"].items()))
            print("%-8s %6d %8d %10d %10d %7d %14d %9d  %s" % (kind, c["kills"], c["mid_run"],
                                                                c["after_exit"], c["in_replace"],
                                                                c["rounds"], c["max_leftovers"],
                                                                c["with_part"], phases))
        total = sum(c["kills"] for c in self.counts.values())
        mid = sum(c["mid_run"] for c in self.counts.values())
        inside = sum(c["in_replace"] for c in self.counts.values())
        print("total    %6d %8d %10d %10d   failures %d" % (total, mid, total - mid, inside, len(self.failures)))
        for kind, text in self.failures:
            print("failure (%s): %s" % (kind, text.splitlines()[0][:400]))
        print("RESULT soak_kill9_failures %d le 0 failures in %d SIGKILLs of the launcher (%d mid-run, "
              "%d inside a replace)" % (len(self.failures), total, mid, inside))

    def main(self):
        self.kinds = [k for k in self.args.kinds.split(",") if k]
        for k in self.kinds:
            if k not in KINDS:
                print("unknown kind %s" % k, file=sys.stderr)
                return 64
        try:
            self.setup()
            self.measure()
            self.loop()
        except Failure as e:
            self.failures.append(("setup", str(e)))
        finally:
            if self.servers:
                self.servers.stop()
            # The launchers' single-instance lock file (the launcher's own naming rule).
            lock = os.path.join("/tmp", "Global\\%s_LAUNCHER.lock" % self.app)
            if os.path.exists(lock):
                os.remove(lock)
            if self.args.keep or self.failures:
                print("work folder kept: " + self.work, file=sys.stderr)
            else:
                shutil.rmtree(self.work, ignore_errors=True)
        self.report()
        return 0 if not self.failures else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "release", "bin"))
    parser.add_argument("--kills", type=int, default=300,
                        help="SIGKILLs that must land mid-run, in all, spread over the kinds")
    parser.add_argument("--files", type=int, default=300, help="files of the first version")
    parser.add_argument("--kib", type=int, default=48, help="average file size in KiB")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--connections", type=int, default=1,
                        help="download.connections of every launcher run (files fetched ahead)")
    parser.add_argument("--tmp", default=None, help="folder for the work folder (default: the system's)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--quiet", action="store_true")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 30)
    for tool in ("virelda-launcher", "virelda-mkrelease", "virelda-patchd", "virelda-pak"):
        if not os.access(os.path.join(args.bin, tool), os.X_OK):
            print("%s not found in %s (build it first)" % (tool, args.bin), file=sys.stderr)
            return 2
    print("seed %d" % args.seed, flush=True)
    return Soak(args).main()


if __name__ == "__main__":
    sys.exit(main())
