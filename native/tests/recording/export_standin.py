#!/usr/bin/python3
"""A stand-in for the service's record download, on 127.0.0.1, for the export client tests.

Prints its port on the first line. The session segment picks the answer:
  ok-N          200 with N bytes and their length
  echo          200 with a JSON body of the request line and headers
  detail        404 {"detail":"session_or_lap_not_found"}
  emptydetail   400 {"detail":""}
  numdetail     400 {"detail":5}
  html500       500 with an HTML page
  redirect      302 to ok-10
  declared-huge 200 announcing 600000000 bytes, sending 1 MiB
  stream-huge   200 without a length, streaming 536870913 bytes, then closing
  short         200 announcing 1000 bytes, sending 10
"""
import http.server
import json
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json", length=None, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        parts = self.path.split("?")[0].split("/")
        case = parts[3] if len(parts) > 3 else ""
        try:
            if case.startswith("ok-"):
                n = int(case[3:])
                self.answer(200, bytes((i * 7) % 256 for i in range(n)), "application/octet-stream")
            elif case == "echo":
                body = json.dumps({"path": self.path,
                                   "headers": [[k, v] for k, v in self.headers.items()]})
                self.answer(200, body.encode(), "application/octet-stream")
            elif case == "detail":
                self.answer(404, b'{"detail":"session_or_lap_not_found"}')
            elif case == "emptydetail":
                self.answer(400, b'{"detail":""}')
            elif case == "numdetail":
                self.answer(400, b'{"detail":5}')
            elif case == "html500":
                self.answer(500, b"<html><body>Internal error</body></html>", "text/html")
            elif case == "redirect":
                self.answer(302, b"", extra=[("Location", "/api/runs/ok-10/record")])
            elif case == "declared-huge":
                self.answer(200, b"x" * (1 << 20), "application/octet-stream", length=600000000)
                self.close_connection = True
            elif case == "stream-huge":
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Connection", "close")
                self.end_headers()
                block = b"y" * (1 << 20)
                left = 536870913
                while left > 0:
                    chunk = block if left >= len(block) else block[:left]
                    self.wfile.write(chunk)
                    left -= len(chunk)
                self.close_connection = True
            elif case == "short":
                self.answer(200, b"0123456789", "application/octet-stream", length=1000)
                self.close_connection = True
            else:
                self.answer(404, b'{"detail":"Not Found"}')
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
