"""The native host's migration mode as a parent process drives it.

Usage: migration_host_check.py QUILLSTEP WORK_FOLDER SCENARIO...
Scenarios: migrate (then a second run, a missing legacy folder), link, cancel; each runs in a
folder of its own below WORK_FOLDER.
Exits 0 when every check holds; otherwise prints what failed and exits 1.
"""
import fcntl
import hashlib
import json
import os
import sqlite3
import subprocess
import sys

quillstep, top, scenarios = sys.argv[1], sys.argv[2], sys.argv[3:]
work = top
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def snapshot(root):
    state = []
    for folder, dirs, files in os.walk(root):
        for name in sorted(dirs + files):
            p = os.path.join(folder, name)
            st = os.lstat(p)
            item = (os.path.relpath(p, root), st.st_mode, st.st_size, st.st_mtime_ns, st.st_ino)
            if os.path.isfile(p) and not os.path.islink(p):
                item += (hashlib.sha256(open(p, "rb").read()).hexdigest(),)
            state.append(item)
    return sorted(state)


def staging_left(parent):
    return [n for n in os.listdir(parent) if n.startswith(".quillstep-data-staging-")]


def make_legacy(root, many_files=0):
    os.makedirs(os.path.join(root, "profiles", "alpha"))
    os.makedirs(os.path.join(root, "empty"))
    with open(os.path.join(root, "player_runs.json"), "wb") as f:
        f.write(b"\xef\xbb\xbf" + json.dumps({"runs": [1, 2]}).encode())
    with open(os.path.join(root, "pilot-progress.json"), "w") as f:
        json.dump({"xp": 40}, f)
    with open(os.path.join(root, "profiles", "alpha", "notes.txt"), "w") as f:
        f.write("notes")
    with open(os.path.join(root, "pair-a.bin"), "wb") as f:
        f.write(os.urandom(5000))
    os.link(os.path.join(root, "pair-a.bin"), os.path.join(root, "pair-b.bin"))
    for i in range(many_files):
        with open(os.path.join(root, "profiles", "bulk-%04d.bin" % i), "wb") as f:
            f.write(os.urandom(4096))
    # An archive whose rows are still in its write-ahead log: the copies are taken while the
    # connection is open, so the log is not folded in yet.
    live = os.path.join(work, "live.sqlite3")
    db = sqlite3.connect(live)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA wal_autocheckpoint=0")
    db.execute("CREATE TABLE sessions(id TEXT PRIMARY KEY, laps INTEGER)")
    db.executemany("INSERT INTO sessions VALUES (?, ?)", [("s1", 3), ("s2", 7)])
    db.commit()
    for suffix in ("", "-wal"):
        with open(live + suffix, "rb") as src, open(
                os.path.join(root, "player_runs.sqlite3" + suffix), "wb") as dst:
            dst.write(src.read())
    db.close()


def run(args, stdin=subprocess.DEVNULL):
    p = subprocess.run([quillstep] + args, stdin=stdin, capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def scenario_migrate():
    legacy, dest = os.path.join(work, "L"), os.path.join(work, "parent", "D")
    make_legacy(legacy)
    before = snapshot(legacy)
    code, out, err = run(["--migrate-from", legacy, "--data-dir", dest, "--migration-progress"])
    check(code == 0, "exit %d: %s" % (code, err))
    lines = out.splitlines()
    n = sum(len(files) for _, _, files in os.walk(legacy))
    check(lines[0] == '{"migration_progress":{"phase":"scanning","done":0,"total":0}}',
          "first line " + lines[0])
    check(lines[-2] == '{"migration_progress":{"phase":"complete","done":%d,"total":%d}}' % (n, n),
          "complete line " + lines[-2])
    check(lines[-1] == json.dumps({"status": "migrated", "destination": dest},
                                  separators=(",", ":")), "result line " + lines[-1])
    marker_text = open(os.path.join(dest, "quillstep-data-location.json"), encoding="utf-8").read()
    marker = json.loads(marker_text)
    check(marker_text == json.dumps(marker, indent=2, ensure_ascii=False),
          "marker is not a 2-space pretty print without final newline")
    check(marker["completed_at"].endswith("+00:00"), "completed_at " + marker["completed_at"])
    files = sorted(os.path.relpath(os.path.join(f, x), legacy)
                   for f, _, xs in os.walk(legacy) for x in xs)
    sums = subprocess.run(["sha256sum"] + files, cwd=legacy, capture_output=True,
                          text=True).stdout.split("\n")
    expected = {line.split("  ", 1)[1].replace("/", "\\"): line.split("  ", 1)[0]
                for line in sums if line}
    check(marker["source_sha256"] == expected, "source_sha256 differs from sha256sum")
    db = sqlite3.connect(os.path.join(dest, "player_runs.sqlite3"))
    check(db.execute("PRAGMA integrity_check").fetchall() == [("ok",)], "integrity_check")
    check(db.execute("SELECT count(*) FROM sessions").fetchone()[0] == 2, "WAL rows missing")
    db.close()
    check(os.stat(os.path.join(dest, "pair-a.bin")).st_ino ==
          os.stat(os.path.join(dest, "pair-b.bin")).st_ino, "pair is not one inode")
    check(os.path.isdir(os.path.join(dest, "empty")), "empty folder missing")
    check(snapshot(legacy) == before, "legacy folder changed")
    check(not staging_left(os.path.dirname(dest)), "staging folder left")

    code, out, err = run(["--migrate-from", legacy, "--data-dir", dest])
    check(code == 0 and out == json.dumps({"status": "already_ready", "destination": dest},
                                          separators=(",", ":")) + "\n", "second run: " + out + err)

    fresh = os.path.join(work, "parent", "fresh")
    code, out, err = run(["--migrate-from", os.path.join(work, "missing"), "--data-dir", fresh])
    check(code == 0 and json.loads(out)["status"] == "created", "missing legacy: " + out + err)
    check(os.listdir(fresh) == ["quillstep-data-location.json"], "created holds more than marker")


def scenario_link():
    legacy, dest = os.path.join(work, "L"), os.path.join(work, "parent", "D")
    make_legacy(legacy)
    os.symlink("notes.txt", os.path.join(legacy, "profiles", "alpha", "link.txt"))
    code, out, err = run(["--migrate-from", legacy, "--data-dir", dest])
    link = os.path.join(legacy, "profiles", "alpha", "link.txt")
    check(code == 1, "exit %d" % code)
    check(err == "Embedded service: Linked/reparse paths cannot be migrated: %s\n" % link,
          "stderr " + err)
    check(not os.path.exists(dest), "destination created")
    check(not staging_left(os.path.dirname(dest)), "staging folder left")


def scenario_cancel():
    legacy, dest = os.path.join(work, "L"), os.path.join(work, "parent", "D")
    make_legacy(legacy, many_files=1500)
    before = snapshot(legacy)
    out_r, out_w = os.pipe()
    child = subprocess.Popen(
        [quillstep, "--migrate-from", legacy, "--data-dir", dest, "--migration-progress",
         "--migration-parent-stdin"], stdin=subprocess.PIPE, stdout=out_w, stderr=subprocess.PIPE)
    reader = os.fdopen(out_r, "r")
    seen = []
    while True:
        line = reader.readline()
        seen.append(line)
        if '"copying"' in line or not line:
            break
    # The child's next progress line now waits until we read again (its pipe is full), so the
    # copy cannot finish before it has seen the closed input.
    fcntl.fcntl(out_w, fcntl.F_SETFL, os.O_NONBLOCK)
    try:
        while True:
            os.write(out_w, b"x" * 4096)
    except BlockingIOError:
        pass
    os.close(out_w)
    child.stdin.close()
    rest = reader.read()
    code = child.wait(timeout=60)
    err = child.stderr.read().decode()
    check('"copying"' in seen[-1], "no copying line: %r" % seen)
    check(code == 1, "exit %d, output %r" % (code, rest[-200:]))
    check(err == "Embedded service: Data migration cancelled; original data is unchanged\n",
          "stderr " + err)
    check(not os.path.exists(dest), "destination created")
    check(not staging_left(os.path.dirname(dest)), "staging folder left")
    check(snapshot(legacy) == before, "legacy folder changed")


for scenario in scenarios:
    work = os.path.join(top, scenario)
    os.makedirs(work)
    before = len(failures)
    {"migrate": scenario_migrate, "link": scenario_link, "cancel": scenario_cancel}[scenario]()
    failures[before:] = [scenario + ": " + f for f in failures[before:]]
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
