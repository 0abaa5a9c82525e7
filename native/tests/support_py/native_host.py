"""The real service as a child process for the end-to-end drivers of the tests: build/bin/quillstep
as the native host on a data folder, its receiver on 127.0.0.1 without console discovery, and its
local API called with the access token."""
import json, subprocess, urllib.request, urllib.error


def start_service(program, data_dir, udp_port=0, env=None, stderr=subprocess.DEVNULL):
    """Answers the process, the API port and the token from its first output line."""
    p = subprocess.Popen([program, "--experimental-native-host", "--data-dir", data_dir,
                          "--receiver-config",
                          '{"host":"127.0.0.1","port":%d,"auto_discover":false}' % udp_port],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, env=env)
    ready = json.loads(p.stdout.readline())
    return p, ready["port"], ready["token"]


def stop_service(p):
    """The end of standard input stops the service; answers what it wrote on standard error."""
    p.stdin.close()
    try:
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    return p.stderr.read().decode("utf-8", "replace") if p.stderr else ""


def call(port, token, method, path, body=None, timeout=150):
    """One API request with a JSON body; answers the status, the headers and the raw body."""
    data = json.dumps(body).encode() if body is not None else None
    r = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                               headers={"Authorization": "Bearer " + token,
                                        "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(r, timeout=timeout) as a:
            return a.status, dict(a.headers), a.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()
