#!/usr/bin/env python3
"""Drives the real service's overlay end to end and prints one JSON report for the GoogleTest
side to check. The caller runs us inside a network namespace of our own that holds only a
loopback interface, so the overlay's fixed port 8766 is ours and nothing leaves the machine.

usage: service_session.py BIN_DIR WORK_DIR

1. build/bin/quillstep as the native host (receiver on 127.0.0.1, no discovery), fed by
   build/bin/quillstep-console --send.
2. The overlay switched on through the local API, its state read with the key, refusals, a
   widget page in headless Chromium, a key rotation.
3. A restart over an unusable settings file, the lock-out and the reset.
"""
import json, os, subprocess, sys, time, traceback, http.client

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support_py"))
import native_host  # noqa: E402

BIN, WORK = sys.argv[1], sys.argv[2]
DATA = os.path.join(WORK, "data")
report = {}
UDP = 33740  # the receiver's port; the namespace is ours


def start_service():
    return native_host.start_service(os.path.join(BIN, "quillstep"), DATA, UDP)


def stop_service(p):
    native_host.stop_service(p)


def api(port, token, method, path, body=None):
    status, _, raw = native_host.call(port, token, method, path, body, timeout=30)
    return status, json.loads(raw)


def overlay(method, path, key=None):
    c = http.client.HTTPConnection("127.0.0.1", 8766, timeout=10)
    headers = {"Authorization": "Bearer " + key} if key else {}
    c.request(method, path, headers=headers)
    a = c.getresponse()
    body = a.read()
    c.close()
    return a.status, body


def chromium(fragment, name):
    out = subprocess.run(
        ["/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--no-first-run", "--user-data-dir=" + os.path.join(WORK, "chromium-" + name),
         "--virtual-time-budget=3000", "--dump-dom", "http://127.0.0.1:8766/overlay" + fragment],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120)
    return out.stdout.decode("utf-8", "replace")


def wait_for(pred, limit=20):
    end = time.time() + limit
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.1)
    return None


service, port, token = start_service()
console = None
try:
    status, enabled = api(port, token, "POST", "/api/obs", {"enabled": True})
    report["enable"] = {"status": status, "body": enabled}
    key = enabled["url"].split("#key=", 1)[1] if enabled.get("url") else ""
    report["mode"] = oct(os.stat(os.path.join(DATA, "obs-overlay.json")).st_mode & 0o777)

    status, body = overlay("GET", "/state", key)
    report["state_idle"] = {"status": status, "body": json.loads(body)}
    # The stand-in console drives at 60 datagrams a second for at most 60 s; it is stopped below.
    console = subprocess.Popen([os.path.join(BIN, "quillstep-console"), "--send", str(UDP),
                                "--count", "3600", "--rate", "60", "--fields",
                                json.dumps({"tyre_temp_fl": 81.5, "tyre_temp_fr": 82.0,
                                            "tyre_temp_rl": 76.25, "tyre_temp_rr": 77.0})],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def live():
        s, b = overlay("GET", "/state", key)
        v = json.loads(b) if s == 200 else {}
        return v if v.get("connected") and v.get("data", {}).get("speed_kph") is not None else None
    report["state_live"] = wait_for(live)

    report["refused"] = []
    for method, path, k in (("GET", "/state", "x" * 43), ("GET", "/state", key[1:]),
                            ("GET", "/Overlay", None), ("HEAD", "/overlay", None)):
        s, b = overlay(method, path, k)
        report["refused"].append([method, path, s, len(b)])

    report["page_live"] = chromium("#widget=speed&key=" + key, "live")
    status, rotated = api(port, token, "POST", "/api/obs", {"rotate": True})
    new_key = rotated["url"].split("#key=", 1)[1]
    report["rotated"] = {"status": status, "new_key_differs": new_key != key,
                         "old": overlay("GET", "/state", key)[0],
                         "new": overlay("GET", "/state", new_key)[0]}
    report["page_revoked"] = chromium("#widget=speed&key=" + key, "revoked")
    report["page_demo"] = chromium("#widget=tachometer&demo=1", "demo")
    # The OBS control routes answer through the same slot.
    report["control_status"] = api(port, token, "GET", "/api/obs/control")
    report["control_bare"] = api(port, token, "POST", "/api/obs/control", {})
    report["control_unknown"] = api(port, token, "POST", "/api/obs/control/fly", {})
except Exception:
    report["failure"] = traceback.format_exc()
    print(json.dumps(report))
    raise
finally:
    if console:
        console.terminate()
        console.wait()
    stop_service(service)

# An unusable settings file: the restart reads it, every update is refused until a reset.
settings = os.path.join(DATA, "obs-overlay.json")
with open(settings) as f:
    saved = json.load(f)
unusable = json.dumps(dict(saved, version=1.0))  # "version": 1.0, a number that is not whole
with open(settings, "w") as f:
    f.write(unusable)
service, port, token = start_service()
try:
    report["unusable_get"] = api(port, token, "GET", "/api/obs")
    report["unusable_post"] = api(port, token, "POST", "/api/obs", {"enabled": True})
    report["reset"] = api(port, token, "POST", "/api/obs", {"reset": True})
    report["files"] = sorted(os.listdir(DATA))
    bad = [n for n in report["files"] if n.startswith("obs-overlay.json.bad-")]
    report["bad_kept"] = len(bad) == 1 and open(os.path.join(DATA, bad[0])).read() == unusable
    report["mode_after_reset"] = oct(os.stat(settings).st_mode & 0o777)
finally:
    stop_service(service)

print(json.dumps(report))
