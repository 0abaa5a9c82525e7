#!/usr/bin/env python3
"""Makes a fixture run archive (player_runs.sqlite3) through the archive's own "save_archive"
operation, answered by quillstep-op, so the file is exactly what the service writes.

  gen_run_archive.py --op build/bin/quillstep-op --data-dir D [--sessions 3] [--laps 3]
                     [--lap-order 3,1,2] [--id-prefix "run "]

Session i (from 1) has the id "<prefix><i>" (a blank in the prefix makes ids that must be sent
encoded), starts one hour after session i-1 (so the newest is the last), and holds complete laps
with three sectors; --lap-order gives the order in which each session's lap numbers are stored.
"""
import argparse
import json
import os
import subprocess
import sys


def lap(number, sectors_s):
    lap_time = round(sum(sectors_s), 3)
    points = [{"x": float(k), "z": float(k % 7), "d": float(k * 10)} for k in range(8)]
    return {
        "lap_number": number,
        "lap_time_s": lap_time,
        "is_partial": False,
        "telemetry_complete": True,
        "trajectory_continuous": True,
        "has_pit_stop": False,
        "sample_count": int(lap_time * 60),
        "sectors": sectors_s,
        "trace_points": points,
    }


def session(index, laps, order, prefix):
    started = f"2024-03-{1 + (index // 24) % 28:02d}T{index % 24:02d}:00:00"
    numbers = order if order else list(range(1, laps + 1))
    rows = []
    for n in numbers:
        base = 28.0 + (index % 5) * 0.1
        rows.append(lap(n, [round(base + n * 0.011, 3), round(base + 1.5, 3), round(base - 2.0, 3)]))
    return {
        "session_id": f"{prefix}{index}",
        "display_name": f"Run {index}",
        "track_name": "Test Circuit",
        "car_id": 3400 + index % 10,
        "car_name": "Test Car",
        "car_category": "Gr.3",
        "started_at": started,
        "updated_at": started,
        "status": "completed",
        "laps_count": len(rows),
        "laps_completed": len(rows),
        "recording_source": "live",
        "is_favorite": False,
        "laps": rows,
    }


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--op", required=True, help="path of quillstep-op")
    p.add_argument("--data-dir", required=True)
    p.add_argument("--sessions", type=int, default=3)
    p.add_argument("--laps", type=int, default=3)
    p.add_argument("--lap-order", default="", help="stored order of lap numbers, e.g. 3,1,2")
    p.add_argument("--id-prefix", default="run-")
    a = p.parse_args()
    order = [int(x) for x in a.lap_order.split(",")] if a.lap_order else []
    os.makedirs(a.data_dir, exist_ok=True)
    path = os.path.join(os.path.abspath(a.data_dir), "player_runs.sqlite3")
    rows = [session(i, a.laps, order, a.id_prefix) for i in range(1, a.sessions + 1)]
    # One save holds every session: a save deletes the sessions its document leaves out.
    request = {"op": "save_archive", "path": path, "rows": rows, "staged_full": None}
    lines = [json.dumps(request)]
    answer = subprocess.run([a.op], input="\n".join(lines) + "\n", capture_output=True, text=True)
    if answer.returncode != 0:
        sys.exit(f"quillstep-op failed: {answer.stderr}")
    for line in answer.stdout.splitlines():
        reply = json.loads(line)
        if isinstance(reply, dict) and "error" in reply:
            sys.exit(f"save_archive: {reply['error']}")
    print(path)


if __name__ == "__main__":
    main()
