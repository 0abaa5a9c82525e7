#!/usr/bin/env python3
"""Builds the overlay's demo recording (native/src/obs/page/demo.json) from two real laps.

Input: ../shared/data/demo-laps.json (two laps of Tsukuba Circuit in the rain at 60 samples a
second: position, speed, throttle, brake, rpm). The recording keeps about six rows a second (every
tenth sample) in the sixteen channels of the demo format; what the game's log lacks (gear,
steering, g-forces, fuel, tyre temperatures) is derived from the path and the speed.

The slower lap comes first: the demo viewer compares lap 1 (A) with lap 2 (B, the reference),
and its texts speak of A as the lap that is slower overall.

Usage: gen_obs_demo.py <demo-laps.json> <demo.json>
"""
import json
import math
import sys

CHANNELS = ["x", "z", "speed", "throttle", "brake", "time_s", "gear", "rpm", "steering",
            "lateral_g", "longitudinal_g", "fuel_level", "tyre_temp_fl", "tyre_temp_fr",
            "tyre_temp_rl", "tyre_temp_rr"]
CAR = "Roadster S (ND) '15"
CAR_ID = 2148
STEP = 10
RATE = 60.0
# Road speed per 1,000 rpm in each gear of a small roadster (km/h).
GEAR_SPEED_PER_KRPM = [7.9, 13.6, 19.6, 24.3, 29.2, 35.1]
FUEL_START_L = 40.0
FUEL_PER_LAP_L = 1.9
WHEELBASE_M = 2.31
STEERING_RATIO = 15.0


def r(v, d):
    return round(v, d)


def smooth(values, half):
    out = []
    for i in range(len(values)):
        lo, hi = max(0, i - half), min(len(values), i + half + 1)
        out.append(sum(values[lo:hi]) / (hi - lo))
    return out


def gear_for(speed, rpm):
    if speed < 3 or rpm < 500:
        return 1
    ratio = speed / (rpm / 1000.0)
    return min(range(len(GEAR_SPEED_PER_KRPM)),
               key=lambda g: abs(GEAR_SPEED_PER_KRPM[g] - ratio)) + 1


def derive(lap, lap_index):
    xs, zs = lap["x_m"], lap["z_m"]
    speed, thr, brk, rpm = lap["speed_kph"], lap["throttle_pct"], lap["brake_pct"], lap["rpm"]
    n = len(xs)
    heading = []
    for i in range(n):
        a, b = max(0, i - 6), min(n - 1, i + 6)
        heading.append(math.atan2(zs[b] - zs[a], xs[b] - xs[a]))
    # Curvature = heading change per metre driven, smoothed over a fifth of a second.
    curv = [0.0] * n
    for i in range(1, n - 1):
        dh = math.atan2(math.sin(heading[i + 1] - heading[i - 1]),
                        math.cos(heading[i + 1] - heading[i - 1]))
        ds = math.hypot(xs[i + 1] - xs[i - 1], zs[i + 1] - zs[i - 1])
        curv[i] = dh / ds if ds > 0.05 else 0.0
    curv = smooth(curv, 6)
    v = [s / 3.6 for s in speed]
    accel = [0.0] * n
    for i in range(1, n - 1):
        accel[i] = (v[i + 1] - v[i - 1]) * RATE / 2.0
    accel = smooth(accel, 6)

    gears = smooth([gear_for(speed[i], rpm[i]) for i in range(n)], 3)
    rows = []
    tyre = [62.0, 62.0, 60.0, 60.0] if lap_index == 0 else [74.0, 74.0, 71.0, 71.0]
    for i in range(n):
        lat = v[i] * v[i] * curv[i] / 9.81
        lon = accel[i] / 9.81
        # Tyres warm with cornering and braking load and cool slowly on the wet track.
        load = abs(lat) * 0.9 + max(0.0, -lon) * 0.6 + max(0.0, lon) * 0.3
        for t in range(4):
            side = (1 if t % 2 == 0 else -1) * lat
            heat = 0.012 * (load + max(0.0, side) * 0.5) * (1.15 if t < 2 else 1.0)
            tyre[t] += heat - 0.0004 * (tyre[t] - 55.0)
        if i % STEP:
            continue
        steer = math.degrees(math.atan(WHEELBASE_M * curv[i])) * STEERING_RATIO
        fuel = FUEL_START_L - FUEL_PER_LAP_L * (lap_index + i / n)
        rows.append([r(xs[i], 2), r(zs[i], 2), r(speed[i], 1), r(thr[i], 1), r(brk[i], 1),
                     r(i / RATE, 3), int(round(gears[i])), int(round(rpm[i])),
                     r(max(-450.0, min(450.0, steer)), 1), r(lat, 3), r(lon, 3), r(fuel, 2),
                     r(tyre[0], 1), r(tyre[1], 1), r(tyre[2], 1), r(tyre[3], 1)])
    return rows, speed, thr, brk, gears


def summary(lap, rows, speed, thr, brk, gears):
    n = len(speed)
    shifts = up = down = 0
    g = [int(round(x)) for x in gears]
    for i in range(1, n):
        if g[i] != g[i - 1]:
            shifts += 1
            up += g[i] > g[i - 1]
            down += g[i] < g[i - 1]
    zones, braking = 0, False
    for b in brk:
        if b > 5 and not braking:
            zones += 1
        braking = b > 5
    # Sector times: the lap cut in three equal parts of distance.
    dist = [0.0]
    xs, zs = lap["x_m"], lap["z_m"]
    for i in range(1, n):
        dist.append(dist[-1] + math.hypot(xs[i] - xs[i - 1], zs[i] - zs[i - 1]))
    total_t = lap["lap_time_ms"] / 1000.0
    cuts = []
    for k in (1, 2):
        target = dist[-1] * k / 3
        idx = next(i for i in range(n) if dist[i] >= target)
        cuts.append(idx / RATE)
    sectors = [r(cuts[0], 3), r(cuts[1] - cuts[0], 3), r(total_t - cuts[1], 3)]
    return {
        "lap_time_s": r(total_t, 3),
        "vmax_kph": r(max(speed), 1),
        "avg_throttle": r(sum(thr) / n, 1),
        "avg_brake": r(sum(brk) / n, 1),
        "coast_pct": r(100.0 * sum(1 for i in range(n) if thr[i] < 3 and brk[i] < 3) / n, 1),
        "full_throttle_pct": r(100.0 * sum(1 for t in thr if t >= 98) / n, 1),
        "brake_on_pct": r(100.0 * sum(1 for b in brk if b > 5) / n, 1),
        "gear_shifts": shifts,
        "upshifts": up,
        "downshifts": down,
        "brake_zones": zones,
        "sample_count": n,
        "sectors": sectors,
        "samples": rows,
    }


def main():
    src = json.load(open(sys.argv[1]))
    laps = []
    slower_first = sorted(src["laps"], key=lambda lap: lap["lap_time_ms"], reverse=True)
    for index, lap in enumerate(slower_first):
        rows, speed, thr, brk, gears = derive(lap, index)
        laps.append(summary(lap, rows, speed, thr, brk, gears))
    out = {"title": "Demo · two real laps", "track": src["track"], "car": CAR, "carId": CAR_ID,
           "channels": CHANNELS, "laps": laps}
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
