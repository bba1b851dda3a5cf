"""A local update server for the update check's tests: HTTPS with a certificate made at
test time, beside a plain-HTTP server that counts every request it gets (none may come).

Usage: update_server.py CERT KEY. Prints "HTTPS_PORT HTTP_PORT" once both listen, then
serves until it is killed."""

import http.server
import json
import ssl
import sys
import threading
import time

plain_hits = 0
slow_started = 0


class Secure(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        host = "127.0.0.1:%d" % self.server.server_port
        if self.path == "/api/plugin/latest":
            self.answer(200, json.dumps({"mac": "9.0.0", "linux": "1.0.1"}).encode())
        elif self.path == "/redirect-https":
            self.answer(302, headers=[("Location", "https://%s/api/plugin/latest" % host)])
        elif self.path == "/redirect-http":
            self.answer(302, headers=[("Location", "http://127.0.0.1:%d/api/plugin/latest" % plain_port)])
        elif self.path == "/redirect-loop":
            self.answer(302, headers=[("Location", "https://%s/redirect-loop" % host)])
        elif self.path == "/big":
            self.answer(200, b"{" + b" " * (100 * 1024) + b"}")
        elif self.path == "/slow":
            # Headers and a first byte at once, then nothing for far longer than any deadline.
            global slow_started
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"{")
            self.wfile.flush()
            slow_started += 1
            time.sleep(600)
        elif self.path == "/slow-started":
            self.answer(200, str(slow_started).encode())
        elif self.path == "/plain-hits":
            self.answer(200, str(plain_hits).encode())
        else:
            self.answer(404, b"{}")


class Plain(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        global plain_hits
        plain_hits += 1
        body = json.dumps({"linux": "7.0.0"}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


secure = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Secure)
secure.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
secure.socket = context.wrap_socket(secure.socket, server_side=True)
plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Plain)
plain.daemon_threads = True
plain_port = plain.server_port
for server in (secure, plain):
    threading.Thread(target=server.serve_forever, daemon=True).start()
print(secure.server_port, plain_port, flush=True)
threading.Event().wait()
