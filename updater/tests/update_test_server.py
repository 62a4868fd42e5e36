#!/usr/bin/env python3
"""HTTPS stand-in for the update server, for the updater's tests.

Serves GET /rest/rs/user/product/<code>/version on 127.0.0.1 with the
certificate given on the command line. Every request is checked (method,
path, one "sign" header holding the lowercase hex SHA-512 of the product code
and the signing constant, "Content-Length: 0", no body) and recorded as one
JSON line in DIR/received.jsonl with the problems found.

How it answers is read from DIR/behaviour.json at each request:
  {"mode": "answer" | "stall" | "oversize" | "redirect",
   "status": 200, "body": "...", "location": "..."}

GET /download/<name> serves a package instead, as DIR/download.json says
(not recorded):
  {"mode": "file" | "truncated" | "stall" | "nolength", "status": 200,
   "size": bytes, "sent": bytes sent before a cut or a stall, "seconds": stall}
The bytes are i % 251 for i = 0, 1, ...

GET /notes/<name> serves the file DIR/notes/<name> (404 when there is none)
for the release notes' images and style sheets; a name starting with "stall"
announces 100 bytes, sends one and waits 10 s. Each request's path is appended
to DIR/notes.log.

    update_test_server.py DIR CERT KEY SIGNING_CONSTANT   (writes the port to DIR/port)
"""
import hashlib
import json
import os
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PRODUCT = "KWT-305-DMR-QA"
PATH = "/rest/rs/user/product/%s/version" % PRODUCT


def load_behaviour(name):
    try:
        with open(os.path.join(DIR, name)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def handle_download(self):
        behaviour = load_behaviour("download.json")
        mode = behaviour.get("mode", "file")
        size = behaviour.get("size", 0)
        sent = behaviour.get("sent", size) if mode in ("truncated", "stall") else size
        data = bytes(i % 251 for i in range(size))
        self.send_response(behaviour.get("status", 200))
        if mode == "nolength":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        try:
            for start in range(0, sent, 65536):
                self.wfile.write(data[start:min(sent, start + 65536)])
            self.wfile.flush()
            if mode == "stall":
                time.sleep(behaviour.get("seconds", 10))
        except OSError:
            pass
        if mode == "truncated":
            self.close_connection = True

    def handle_notes(self):
        name = self.path[len("/notes/"):].split("?")[0]
        with open(os.path.join(DIR, "notes.log"), "a") as log:
            log.write(self.path + "\n")
        if name.startswith("stall"):
            try:
                self.send_response(200)
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(120)  # far past any limit of a test; the test ends the server
            except OSError:
                pass
            return
        try:
            if "/" in name or name.startswith("."):
                raise OSError("not a plain name")
            with open(os.path.join(DIR, "notes", name), "rb") as f:
                data = f.read()
        except OSError:
            data = None
        if data is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except OSError:
            pass

    def handle_any(self):
        if self.path.startswith("/download/"):
            return self.handle_download()
        if self.path.startswith("/notes/"):
            return self.handle_notes()
        problems = []
        if self.command != "GET":
            problems.append("method %s" % self.command)
        if self.path != PATH:
            problems.append("path %s" % self.path)
        signs = self.headers.get_all("sign") or []
        expected = hashlib.sha512((PRODUCT + SIGNING_CONSTANT).encode()).hexdigest()
        if signs != [expected]:
            problems.append("sign %r" % signs)
        lengths = self.headers.get_all("Content-Length") or []
        if lengths != ["0"]:
            problems.append("content-length %r" % lengths)
        body = self.rfile.read(int(lengths[0])) if len(lengths) == 1 and lengths[0].isdigit() else b""
        record = {"method": self.command, "path": self.path, "problems": problems,
                  "headers": [[k, v] for k, v in self.headers.items()], "body_length": len(body)}
        with open(os.path.join(DIR, "received.jsonl"), "a") as out:
            out.write(json.dumps(record) + "\n")

        behaviour = load_behaviour("behaviour.json")
        mode = behaviour.get("mode", "answer")
        status = behaviour.get("status", 200)
        payload = behaviour.get("body", "[]").encode()
        if mode == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"[")
            self.wfile.flush()
            time.sleep(behaviour.get("seconds", 10))
            return
        if mode == "oversize":
            size = behaviour.get("size", 2 * 1024 * 1024)
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = b" " * 65536
            sent = 0
            try:
                while sent < size:
                    n = min(len(chunk), size - sent)
                    self.wfile.write(chunk[:n])
                    sent += n
            except OSError:
                pass
            return
        if mode == "redirect":
            self.send_response(302)
            self.send_header("Location", behaviour["location"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


def main():
    global DIR, SIGNING_CONSTANT
    DIR, cert, key, SIGNING_CONSTANT = sys.argv[1:5]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(os.path.join(DIR, "port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
