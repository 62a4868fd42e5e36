#!/usr/bin/env python3
"""HTTPS stand-in for the back-office server, for the client's tests.

Serves the REST paths of the support and account requests on 127.0.0.1 with a
certificate given on the command line, checks every header, query and body the
client must send, and records each request (with the problems found) as one
JSON line in DIR/received.jsonl, its body in DIR/body-N.bin.

What a path answers is read from DIR/behaviour.json at each request:
  {"<path>" or "*": {"status": 401, "body": "...",
                     "mode": "normal" | "stall" | "oversize" | "redirect",
                     "location": "https://..."}}
A request whose path starts with /moved is served as the rest of the path,
without its behaviour (the target of a followed redirect).

    bo_test_server.py DIR CERT KEY [PORT]    (writes the port to DIR/port)

PORT, when given, is taken again after an earlier server on it was stopped.
"""
import json
import os
import re
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CLIENT_ID = "7c19d0b2-5e83-4f6a-a1d7-3b6e92c0f451"
BOUNDARY = "CORVANE_REPORT_DELIMITER_1BEF0A57BE110FD467A"
SESSION = "SESSION-5f1d2c3b4a"
GENERIC_HEADERS = {"host", "accept", "content-length"}
HEX128 = re.compile(r"^[0-9a-f]{128}$")
UNRESERVED = "-._~"

DEFAULT_ANSWERS = {
    "/rest/rs/customer/session": json.dumps({"sessionId": SESSION}),
    "/rest/rs/customer/session/social": json.dumps({"sessionId": SESSION + "-social"}),
    "/rest/rs/storage/support-ticket": json.dumps({"id": 4711}),
    "/rest/rs/support/tickets": json.dumps({"id": 815}),
    "/rest/back-api/support/classifiers/secondary": json.dumps([
        {"id": 11, "name": "Mounting", "primaryClassifierId": 1, "productFamilyIds": [24, 3]},
        {"id": 12, "name": "Every product", "primaryClassifierId": 1, "productFamilyIds": []},
        {"id": 13, "name": "Sales", "primaryClassifierId": 2, "productFamilyIds": [24]},
        {"id": 14, "name": "Other family", "primaryClassifierId": 1, "productFamilyIds": [3]},
    ]),
    "/rest/rs/customer/account": json.dumps(
        {"email": "ann@example.org", "passport": {"firstname": "Ann", "lastname": "Lee"}}),
    "/rest/rs/customer/account/register_send_mail": "",
    "/rest/rs/customer/account/password/send_reset_code": "",
}


def expect_headers(problems, headers, names):
    own = [(k, v) for k, v in headers if k.lower() not in GENERIC_HEADERS]
    got = [k for k, _ in own]
    if got != names:
        problems.append("headers %r, expected %r" % (got, names))
    value = dict((k.lower(), v) for k, v in own)
    if "client-id" in [n.lower() for n in names] and value.get("client-id") != CLIENT_ID:
        problems.append("client-id %r" % value.get("client-id"))
    return value


def string_pairs(problems, pairs, keys, where):
    got = [k for k, _ in pairs]
    if got != keys:
        problems.append("%s keys %r, expected %r" % (where, got, keys))
    return dict(pairs)


def check_json_body(problems, body, keys):
    try:
        pairs = json.loads(body.decode("utf-8"), object_pairs_hook=lambda p: p)
    except (ValueError, UnicodeDecodeError) as e:
        problems.append("body is not JSON: %s" % e)
        return {}
    return string_pairs(problems, pairs, keys, "body")


def check(method, path, query, headers, body, origin):
    """The problems of a request against what the client must send."""
    problems = []
    fixed = {"/rest/rs/customer/session": "GET", "/rest/rs/customer/session/social": "GET",
             "/rest/rs/storage/support-ticket": "POST", "/rest/rs/support/tickets": "POST",
             "/rest/back-api/support/classifiers/secondary": "GET", "/rest/rs/customer/account": "GET",
             "/rest/rs/customer/account/register_send_mail": "PUT",
             "/rest/rs/customer/account/password/send_reset_code": "PUT"}
    if path not in fixed:
        return ["unknown path " + path]
    if method != fixed[path]:
        problems.append("method %s" % method)
    lengths = [v for k, v in headers if k.lower() == "content-length"]
    if lengths != [str(len(body))]:
        problems.append("content-length %r for %d bytes" % (lengths, len(body)))
    for bad in ("transfer-encoding", "expect"):
        if any(k.lower() == bad for k, _ in headers):
            problems.append("header " + bad)
    pairs = urllib.parse.parse_qsl(query, keep_blank_values=True, strict_parsing=False) if query else []
    keys = [k for k, _ in pairs]
    values = dict(pairs)

    if path == "/rest/rs/customer/session":
        h = expect_headers(problems, headers, ["client-id", "loginOrEmail", "pwd-hash"])
        if not HEX128.match(h.get("pwd-hash", "")):
            problems.append("pwd-hash is not 128 lowercase hex digits")
        if query != "agree=true":
            problems.append("query %r" % query)
    elif path == "/rest/rs/customer/session/social":
        expect_headers(problems, headers, ["client-id", "social-network"])
        allowed = [k for k in ["token", "code", "redirectUri", "agree"] if k in keys]
        if keys != allowed or keys[:1] != ["token"] or values.get("agree") != "true":
            problems.append("query keys %r" % keys)
    elif path == "/rest/rs/storage/support-ticket":
        h = expect_headers(problems, headers, ["Content-Type", "client-id", "session-id"])
        if h.get("content-type") != "multipart/form-data; boundary=" + BOUNDARY:
            problems.append("content-type %r" % h.get("content-type"))
        head = ("\r\n--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"file\"; "
                "filename=\"report.zip\"\r\nContent-Type: application/zip\r\n"
                "Content-Transfer-Encoding: binary\r\n\r\n").encode()
        tail = ("\r\n--" + BOUNDARY + "--\r\n").encode()
        if body and not (body.startswith(head) and body.endswith(tail) and len(body) >= len(head) + len(tail)):
            problems.append("multipart body framing")
    elif path == "/rest/rs/support/tickets":
        h = expect_headers(problems, headers, ["Content-Type", "client-id", "session-id"])
        if h.get("content-type") != "application/json":
            problems.append("content-type %r" % h.get("content-type"))
        ticket = check_json_body(problems, body, [
            "notifyCustomer", "subject", "text", "productId", "buildNumber", "primaryClassifierId",
            "secondaryClassifierId", "osId", "localeId", "externalFileIds"])
        for k, v in ticket.items():
            if k == "externalFileIds":
                if not (isinstance(v, list) and len(v) == 1 and isinstance(v[0], str)):
                    problems.append("externalFileIds %r" % (v,))
            elif not isinstance(v, str):
                problems.append("%s is not a string" % k)
        if ticket and (ticket.get("notifyCustomer") != "false" or ticket.get("primaryClassifierId") != "1"
                       or ticket.get("localeId") != "0"):
            problems.append("fixed ticket values")
    elif path == "/rest/back-api/support/classifiers/secondary":
        expect_headers(problems, headers, [])
        if query:
            problems.append("query %r" % query)
    elif path == "/rest/rs/customer/account":
        expect_headers(problems, headers, ["client-id", "session-id"])
    elif path == "/rest/rs/customer/account/register_send_mail":
        h = expect_headers(problems, headers, ["Content-Type", "client-id"])
        if h.get("content-type") != "application/json;charset=UTF-8":
            problems.append("content-type %r" % h.get("content-type"))
        account = check_json_body(problems, body, ["login", "email", "passwordHash", "passport"])
        if account:
            if not HEX128.match(str(account.get("passwordHash"))):
                problems.append("passwordHash")
            passport = account.get("passport")
            if not isinstance(passport, list):
                problems.append("passport is not an object")
            else:
                string_pairs(problems, passport, ["firstname", "lastname"], "passport")
    elif path == "/rest/rs/customer/account/password/send_reset_code":
        expect_headers(problems, headers, ["client-id"])
        if keys != ["email", "urlPrefix"]:
            problems.append("query keys %r" % keys)
        email = values.get("email", "")
        prefix = origin + "/#/password-reset?email=" + urllib.parse.quote(email, safe=UNRESERVED) + "&code="
        if values.get("urlPrefix") != prefix:
            problems.append("urlPrefix %r, expected %r" % (values.get("urlPrefix"), prefix))
        if re.search(r"[^A-Za-z0-9\-._~%=&]", query):
            problems.append("unescaped byte in query %r" % query)
    return problems


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve()

    do_POST = do_PUT = do_DELETE = do_GET

    def serve(self):
        server = self.server
        target = urllib.parse.urlsplit(self.path)
        path, query = target.path, target.query
        moved = path.startswith("/moved/")
        if moved:
            path = path[len("/moved"):]
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        headers = list(self.headers.items())
        problems = check(self.command, path, query, headers, body, server.origin)
        with server.lock:
            server.count += 1
            number = server.count
            body_file = os.path.join(server.dir, "body-%d.bin" % number)
            with open(body_file, "wb") as f:
                f.write(body)
            record = {"method": self.command, "path": path, "query": query, "moved": moved,
                      "headers": [[k, v] for k, v in headers], "body_file": body_file, "problems": problems}
            with open(os.path.join(server.dir, "received.jsonl"), "a") as f:
                f.write(json.dumps(record) + "\n")

        behaviour = {} if moved else self.behaviour(path)
        status = int(behaviour.get("status", 200 if not problems else 422))
        answer = behaviour.get("body", DEFAULT_ANSWERS.get(path, "")).encode("utf-8")
        mode = behaviour.get("mode", "normal")
        self.close_connection = True
        if mode == "redirect":
            self.send_response(int(behaviour.get("status", 302)))
            self.send_header("Location", behaviour["location"].replace("{path}", self.path))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode == "oversize":
            answer = b"x" * ((1 << 20) + 1)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Connection", "close")
        if mode == "stall":
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"{\"id\":")
            self.wfile.flush()
            time.sleep(120)  # far past any stall limit; the test ends the server
            return
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def behaviour(self, path):
        try:
            with open(os.path.join(self.server.dir, "behaviour.json")) as f:
                table = json.load(f)
        except (OSError, ValueError):
            return {}
        return table.get(path, table.get("*", {}))


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that
        # refuses the certificate cannot hold up the others.
        try:
            request.settimeout(20)
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass


def main():
    folder, cert, key = sys.argv[1:4]
    wanted = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    server = Server(("127.0.0.1", wanted), Handler)
    server.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.context.load_cert_chain(cert, key)
    server.dir = folder
    server.lock = threading.Lock()
    server.count = 0
    port = server.server_address[1]
    server.origin = "https://127.0.0.1:%d" % port
    with open(os.path.join(folder, "port.tmp"), "w") as f:
        f.write(str(port))
    os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
