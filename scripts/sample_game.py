#!/usr/bin/env python3
"""Writes the sample game build in three versions: OUT/v1, OUT/v2 and OUT/v3.

The same arguments always give the same bytes (fixed seed). Every kind of file the launcher
handles is there: packed-archive files with scrambled content (dds, tga, naf, nx3, cob, nfm) and
plain ones (txt, xml, lua, map, bin, ...) in subfolders, "mp3" and "raw" files (kept loose in the
game's Resource folder, so only at the top level), native .dll/.exe/.ini files, the anti-cheat
files, the sound driver plug-ins (mssogg.asi among them) and an empty file.

v2 changes, adds and removes files of v1; v3 does the same to v2. The launcher itself is not
written here: the run script publishes it beside v3.

Unchanged files are hard links to the previous version's, so the three builds take the disk
space of about one.
"""
import argparse
import os
import random
import shutil
import sys

SEED = 20261215

ANTI_CHEAT = ["EGRNAP.dll", "EGRNAPX2.dll", "EhSvc.dll", "psapi.dll", "v3pro32s.dll", "v3warpds.v3d",
              "v3warpns.v3d", "3N.mhe", "AhnUpCtl.dll", "AhnUpGS.dll", "AspINet.dll", "Bz32Ex.dll",
              "HShield.dat", "HSInst.dll", "HSUpdate.env", "HSUpdate.exe", "mspatcha.dll", "V3Hunt.dll",
              "V3InetGS.dll"]
SOUND_PLUGINS = ["mssdolby.flt", "mssds3d.flt", "mssdsp.flt", "msseax.flt", "msssrs.flt", "mssmp3.asi",
                 "mssogg.asi", "mssvoice.asi"]
NATIVE = ["Kestrun.exe", "VireldaConfig.exe", "Virelda.ini", "VireldaSound.ini", "binkw32.dll",
          "granny2.dll", "zlib1.dll", "PatchNo.txt", "GameGuard.des", "launchpoint.dat",
          "eula_license.txt"]

# Folder, extensions, kind of content ("text" compresses well, "pixels" less, "noise" not at all).
ARCHIVE_GROUPS = [
    ("data/textures/terrain", ["dds", "tga"], "pixels"),
    ("data/textures/characters", ["dds"], "pixels"),
    ("data/interface/icons", ["tga", "dds"], "pixels"),
    ("data/models/monsters", ["nx3", "cob"], "pixels"),
    ("data/models/items", ["nx3"], "pixels"),
    ("data/animations", ["naf"], "pixels"),
    ("data/effects", ["nfm", "fx"], "text"),
    ("data/maps", ["map", "bin"], "pixels"),
    ("data/scripts/quests", ["lua"], "text"),
    ("data/scripts/npc", ["lua", "txt"], "text"),
    ("data/tables", ["xml", "csv"], "text"),
    ("data/strings", ["txt"], "text"),
    ("data/fonts", ["ttf"], "noise"),
    ("data/sounds/effects", ["wav", "ogg"], "noise"),
]
RESOURCE_SHARE = 0.04  # of the files: loose "mp3" and "raw" music and speech

# The first-character check of scrambled file names (storage/format_constants.cpp, NameAlphabet):
# a name holding "/" is published as it is, and one that passes this check would be read by the
# launcher as the scrambled name of another file, so virelda-mkrelease refuses it.
NAME_ALPHABET = "1WC3F%DQ=&[SZ7sH+(kr#`wym2xMtYe-~jLohzbaPdU}l8J_Xn,N04GOqc@!vig{KfB)AuE6;VI^$R9]Tp5'"


def reads_as_scrambled(name):
    return len(name) >= 4 and not name.lower().endswith(".ogg") and \
        name[0] == NAME_ALPHABET[sum(name[1:-1].encode()) % len(NAME_ALPHABET)]


def safe_name(name):
    """`name`, or with one letter more before the extension when it would read as scrambled."""
    while reads_as_scrambled(name):
        stem, dot, ext = name.rpartition(".")
        name = f"{stem}x{dot}{ext}"
    return name


def corpora(rnd):
    """Two blocks of source bytes that files are cut from: words, and coarse "pixels"."""
    letters = "etaoinshrdlucmfwypvbgkqjxz"
    vocabulary = ["".join(rnd.choice(letters[: rnd.randint(8, 26)]) for _ in range(rnd.randint(2, 9)))
                  for _ in range(3000)]
    punct = [" ", " ", " ", " ", " ", ", ", ". ", "\n", " = ", "; "]
    words = rnd.choices(vocabulary, k=420000)
    seps = rnd.choices(punct, k=len(words))
    text = "".join(w + s for w, s in zip(words, seps)).encode("ascii")
    table = bytes((i % 23) * 11 for i in range(256))
    pixels = rnd.randbytes(3 << 20).translate(table)
    return {"text": text, "pixels": pixels}


def content(rnd, sources, kind, size, header):
    """`size` bytes (at least the header's) of the given kind, starting with `header`."""
    out = [header]
    have = len(header)
    if kind == "noise":
        out.append(rnd.randbytes(max(0, size - have)))
        return b"".join(out)[:max(size, 0)]
    source = sources[kind]
    while have < size:
        n = min(size - have, rnd.randint(2048, 24576))
        at = rnd.randrange(0, len(source) - n)
        out.append(source[at:at + n])
        have += n
    return b"".join(out)[:size]


def sizes(rnd, count, total):
    """`count` sizes summing to about `total`: mostly small files, some large ones."""
    raw = [rnd.lognormvariate(0, 1.6) for _ in range(count)]
    scale = total / sum(raw)
    return [max(64, int(r * scale)) for r in raw]


def plan_v1(rnd, files, megabytes):
    """name -> (kind, size) of the first version."""
    plan = {}
    n_resources = max(4, int(files * RESOURCE_SHARE))
    n_fixed = len(ANTI_CHEAT) + len(SOUND_PLUGINS) + len(NATIVE) + 1 + n_resources
    n_archive = max(len(ARCHIVE_GROUPS) * 2, files - n_fixed)
    all_sizes = sizes(rnd, n_archive + n_resources, megabytes << 20)
    for i in range(n_archive):
        folder, extensions, kind = ARCHIVE_GROUPS[i % len(ARCHIVE_GROUPS)]
        name = f"{folder}/{folder.rsplit('/', 1)[-1][:4]}_{i:05d}.{extensions[i % len(extensions)]}"
        plan[safe_name(name)] = (kind, all_sizes[i])
    for i in range(n_resources):
        plan[f"{'bgm' if i % 2 == 0 else 'voice'}_{i:04d}.{'mp3' if i % 3 else 'raw'}"] = ("noise", all_sizes[n_archive + i])
    for name in ANTI_CHEAT + SOUND_PLUGINS + NATIVE:
        plan[name] = ("pixels" if not name.endswith((".ini", ".txt")) else "text", rnd.randint(2000, 400000))
    plan[safe_name("data/empty.txt")] = ("text", 0)
    return plan


def next_plan(rnd, plan, version, fraction):
    """The next version: about `fraction` of the files changed, as many added, half as many removed.
    Returns the plan and the set of names whose content changed or is new."""
    names = sorted(plan)
    movable = [n for n in names if n != "data/empty.txt"]
    k = max(3, int(len(names) * fraction))
    changed = set(rnd.sample(movable, k))
    # Every kind takes part in the change: a native file, an anti-cheat file, a loose resource.
    changed.update({"Virelda.ini", ANTI_CHEAT[version % len(ANTI_CHEAT)], "mssogg.asi"})
    changed.update(n for n in movable if n.endswith((".mp3", ".raw")))  # few; each version brings new music
    removed = set(rnd.sample(sorted(set(movable) - changed - set(ANTI_CHEAT) - set(SOUND_PLUGINS) - set(NATIVE)),
                             max(2, k // 2)))
    new = {}
    for name in names:
        if name in removed:
            continue
        kind, size = plan[name]
        new[name] = (kind, max(0, size + rnd.randint(-size // 4, size // 4)) if name in changed else size)
    for i in range(k):
        folder, extensions, kind = ARCHIVE_GROUPS[(i * 7 + version) % len(ARCHIVE_GROUPS)]
        name = safe_name(f"{folder}/v{version}/added_{i:04d}.{extensions[i % len(extensions)]}")
        new[name] = (kind, rnd.randint(500, 300000))
        changed.add(name)
    new[f"bgm_v{version}.mp3"] = ("noise", rnd.randint(200000, 900000))
    changed.add(f"bgm_v{version}.mp3")
    return new, changed


def write_version(out, version, plan, changed, previous, sources, rnd):
    root = os.path.join(out, f"v{version}")
    for name in sorted(plan):
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        kind, size = plan[name]
        if previous is not None and name not in changed:
            os.link(os.path.join(previous, name), path)
            continue
        header = b"" if size == 0 else f"{name} v{version}\n".encode()[:size]
        with open(path, "wb") as f:
            f.write(content(rnd, sources, kind, size, header))
    return root


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out", help="folder to write v1, v2 and v3 into (emptied first)")
    parser.add_argument("--files", type=int, default=2600, help="files of v1 (default 2600)")
    parser.add_argument("--megabytes", type=int, default=240, help="megabytes of v1, about (default 240)")
    args = parser.parse_args()
    if args.files < 60 or args.megabytes < 1 or args.files > 200000 or args.megabytes > 20000:
        sys.exit("sample_game.py: --files must be 60..200000 and --megabytes 1..20000")
    rnd = random.Random(SEED)
    sources = corpora(rnd)
    shutil.rmtree(args.out, ignore_errors=True)
    plan = plan_v1(rnd, args.files, args.megabytes)
    previous = write_version(args.out, 1, plan, set(plan), None, sources, rnd)
    for version in (2, 3):
        plan, changed = next_plan(rnd, plan, version, 0.08)
        previous = write_version(args.out, version, plan, changed, previous, sources, rnd)
    return 0


if __name__ == "__main__":
    sys.exit(main())
