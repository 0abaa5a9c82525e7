#!/usr/bin/env python3
"""HTTPS stand-in for the voice download host, for tests on 127.0.0.1 only.

usage: voice_https_standin.py ROOT CERT KEY [PORT]
Serves the files of ROOT on 127.0.0.1 (PORT, or one the system picks) and prints its port on the
first line of standard output. The first
path segment chooses the behaviour, the last names the file:
  /files/<name>            the file
  /404/<name>, /503/<name> that status
  /redirect/<n>/<name>     n redirects, then the file
  /extra/<name>            the file and one byte more
  /short/<name>            the file without its last byte
  /slow/<name>             the file in 64 KiB pieces, 0.2 s apart
Stops at the end of standard input."""
import http.server
import os
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    root = "."

    def log_message(self, *args):
        pass

    def do_GET(self):
        parts = [p for p in self.path.split("/") if p]
        if len(parts) < 2:
            return self.send_error(404)
        mode, name = parts[0], parts[-1]
        if mode in ("404", "503"):
            return self.send_error(int(mode))
        if mode == "redirect":
            n = int(parts[1])
            self.send_response(302)
            target = "/redirect/%d/%s" % (n - 1, name) if n > 1 else "/files/" + name
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = os.path.join(self.root, os.path.basename(name))
        if not os.path.isfile(path):
            return self.send_error(404)
        with open(path, "rb") as f:
            data = f.read()
        if mode == "extra":
            data += b"x"
        elif mode == "short":
            data = data[:-1]
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if mode == "slow":
            for i in range(0, len(data), 65536):
                self.wfile.write(data[i:i + 65536])
                self.wfile.flush()
                time.sleep(0.2)
        else:
            self.wfile.write(data)


def main(root, cert, key, port="0"):
    Handler.root = root
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main(*sys.argv[1:5])
