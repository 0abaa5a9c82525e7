#!/usr/bin/env python3
"""Drives the voice engineer routes of the real service end to end and prints one JSON report
for the GoogleTest side to check. The caller runs us in network and mount namespaces of our own:
only a loopback interface exists, and /etc/hosts is replaced there so that the built-in
manifest's download and model hosts name 127.0.0.1, where the HTTPS stand-in listens on 443
with a certificate of a CA made here. Nothing leaves the machine.

usage: service_session.py BIN_DIR SOURCE_DIR WORK_DIR

The service runs from a copy of build/bin/quillstep in WORK_DIR, without the bundled
VoiceComponents beside it, so every component and model comes from the stand-in.
"""
import concurrent.futures, json, os, shutil, subprocess, sys, time, traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support_py"))
import native_host  # noqa: E402

BIN, SOURCE, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
DATA = os.path.join(WORK, "data")
PKI = os.path.join(WORK, "pki")
WWW = os.path.join(WORK, "www")
HOSTS = ("downloads.quillstep.invalid", "models.quillstep.invalid")
report = {}


def ssl(*args):
    subprocess.run(["/usr/bin/openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


os.makedirs(PKI)
ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Voice Test CA",
    "-keyout", f"{PKI}/ca.key", "-out", f"{PKI}/ca.pem")
ssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={HOSTS[0]}", "-keyout",
    f"{PKI}/server.key", "-out", f"{PKI}/server.csr")
with open(f"{PKI}/ext.cnf", "w") as f:
    f.write("subjectAltName=" + ",".join("DNS:" + h for h in HOSTS) + "\n")
ssl("x509", "-req", "-in", f"{PKI}/server.csr", "-CA", f"{PKI}/ca.pem", "-CAkey", f"{PKI}/ca.key",
    "-CAcreateserial", "-days", "2", "-extfile", f"{PKI}/ext.cnf", "-out", f"{PKI}/server.pem")

# The stand-in serves the build's own component archives and model files by their names.
shutil.copytree(os.path.join(BIN, "VoiceComponents"), WWW)
standin = subprocess.Popen(["/usr/bin/python3", os.path.join(SOURCE, "tools/voice_https_standin.py"),
                            WWW, f"{PKI}/server.pem", f"{PKI}/server.key", "443"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE)
standin.stdout.readline()

app_dir = os.path.join(WORK, "app")
os.makedirs(app_dir)
program = os.path.join(app_dir, "quillstep")
shutil.copy2(os.path.join(BIN, "quillstep"), program)


def start_service(extra_env=None):
    env = dict(os.environ, QUILLSTEP_VOICE_CA_FILE=f"{PKI}/ca.pem", **(extra_env or {}))
    return native_host.start_service(program, DATA, env=env, stderr=subprocess.PIPE)


stop_service = native_host.stop_service
call = native_host.call


def packages(port, token):
    s, _, b = call(port, token, "GET", "/api/engineer/voices")
    return json.loads(b)["packages"] if s == 200 else {}


def wait_ready(port, token, language, limit=60):
    end = time.time() + limit
    seen = []
    while time.time() < end:
        p = packages(port, token).get(language, {})
        if not seen or seen[-1] != p.get("status"):
            seen.append(p.get("status"))
        if p.get("status") in ("ready", "error"):
            return seen
        time.sleep(0.05)
    return seen


LAP = {"voice": "en-gb", "kind": "lap", "include_lap_number": True, "lap_number": 5,
       "seconds": 83.45, "lap_delta": -0.512}


def sox_type(wav, name):
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        f.write(wav)
    r = subprocess.run(["/usr/bin/sox", "--i", "-t", path], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    return r.stdout.decode().strip()


service, port, token = start_service()
try:
    s, _, b = call(port, token, "GET", "/api/engineer/voices")
    report["voices_status"] = s
    report["voice_count"] = len(json.loads(b).get("voices", [])) if s == 200 else 0
    report["before"] = {k: v.get("status") for k, v in packages(port, token).items()}
    s, _, b = call(port, token, "POST", "/api/engineer/packages/en")
    report["prepare"] = [s, json.loads(b)]
    report["en_seen"] = wait_ready(port, token, "en")
    after = packages(port, token)
    report["after"] = {k: [v.get("status"), v.get("progress"), v.get("bytes")] for k, v in after.items()}

    s, h, b = call(port, token, "POST", "/api/engineer/speak", LAP)
    report["speak"] = {"status": s, "type": h.get("Content-Type"), "text": h.get("X-Engineer-Text"),
                       "sox": sox_type(b, "lap.wav") if s == 200 else b.decode("utf-8", "replace")}
    # Call-outs at the same moment: one speaks, the others find the engine busy. A round where
    # each finished before the next arrived proves nothing, so a few rounds are tried.
    rounds = []
    for _ in range(3):
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            answers = list(pool.map(lambda _: call(port, token, "POST", "/api/engineer/speak", LAP),
                                    range(4)))
        rounds.append([[a[0], a[2].decode("utf-8", "replace") if a[0] != 200 else "wav"]
                       for a in answers])
        if any(a[0] == 409 for a in answers):
            break
    report["parallel"] = rounds[-1]
except Exception:
    report["failure"] = traceback.format_exc()
    print(json.dumps(report))
    raise
finally:
    report["stderr_1"] = stop_service(service)

# A worker that answers something other than RIFF: the runtime is unusable until prepared again.
service, port, token = start_service({"QUILLSTEP_VOICE_FAULT": "non_riff"})
try:
    s, _, b = call(port, token, "POST", "/api/engineer/speak", LAP)
    report["non_riff"] = [s, json.loads(b)]
    s, _, b = call(port, token, "POST", "/api/engineer/speak", LAP)
    report["after_non_riff"] = [s, json.loads(b)]
    report["invalidated_status"] = packages(port, token).get("en", {}).get("status")
    s, _, b = call(port, token, "POST", "/api/engineer/packages/en")
    report["repair_prepare"] = s
    report["repair_seen"] = wait_ready(port, token, "en")
    report["repair_folders"] = sorted(os.listdir(os.path.join(DATA, "voice-runtime-native")))
finally:
    stop_service(service)
service, port, token = start_service()
try:
    s, h, b = call(port, token, "POST", "/api/engineer/speak", LAP)
    report["speak_after_repair"] = [s, sox_type(b, "again.wav") if s == 200 else b.decode()]
finally:
    stop_service(service)
    standin.stdin.close()
    standin.wait()

print(json.dumps(report))
