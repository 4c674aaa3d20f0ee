#!/usr/bin/env python3
"""HTTPS server on 127.0.0.1 for the download tests.

Usage: https_test_server.py FOLDER [--until-folder-gone]

Makes a throw-away certificate authority ("ca.pem"), a server certificate for 127.0.0.1 signed
by it, and a second, unrelated authority ("other-ca.pem") in FOLDER, then serves on a free port
and prints "PORT <n>" once it listens (and writes the same line to FOLDER/port). Runs until it
is terminated or its parent process ends; with --until-folder-gone, for a test that cannot be
its parent (a Windows program under Wine), until FOLDER is removed.
"""

import gzip
import http.server
import os
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_authority(folder, name, subject):
    # RSA, not ECDSA: Wine's certificate check refuses a valid ECDSA signature whose r or s is
    # shorter than the curve (about one signature in 128), which made the Windows tests fail at
    # random. The server's own key signs only the handshake, so it stays a quick EC key.
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "2", "-subj", subject,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)


def make_certificates(folder):
    make_authority(folder, "ca", "/CN=Download Test CA")
    make_authority(folder, "other-ca", "/CN=Unrelated Test CA")
    with open(os.path.join(folder, "server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                  "basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectKeyIdentifier=hash\n"
                  "authorityKeyIdentifier=keyid\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1", cwd=folder)
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=folder)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def wait_for_client_to_leave(self):
        self.wfile.flush()
        self.connection.settimeout(60)
        try:
            while self.connection.recv(1024):
                pass
        except OSError:
            pass
        self.close_connection = True

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        path = url.path
        # Absolute redirects name the host as the client did (an address or "localhost").
        host = self.headers.get("Host", f"127.0.0.1:{self.server.server_address[1]}")

        if path == "/etag":
            # Header name in an unusual case: it must still be found.
            self.reply(200, b"203.0.113.0/24\n", [("eTaG", '"v1-abc"')])
        elif path == "/plain":
            self.reply(200, b"198.51.100.0/24\n")
        elif path == "/empty":
            self.reply(200, b"")
        elif path == "/missing":
            self.reply(404, b"not here\n")
        elif path == "/server-error":
            self.reply(503, b"busy\n")
        elif path == "/gzip":
            self.reply(200, gzip.compress(b"192.0.2.0/24\n" * 100), [("Content-Encoding", "gzip")])
        elif path == "/gzip-bomb":
            size = int(query["bytes"][0])
            self.reply(200, gzip.compress(b"\0" * size), [("Content-Encoding", "gzip")])
        elif path == "/request-headers":
            lines = "".join(f"{name}: {value}\n" for name, value in self.headers.items())
            self.reply(200, lines.encode())
        elif path.startswith("/chain/"):
            # /chain/N redirects to /chain/N-1 (relative, then absolute) until /chain/0 answers.
            left = int(path.rsplit("/", 1)[1])
            if left == 0:
                self.reply(200, b"end of chain\n")
            elif left % 2:
                self.reply(302, b"", [("Location", f"/chain/{left - 1}")])
            else:
                self.reply(301, b"", [("Location", f"https://{host}/chain/{left - 1}")])
        elif path == "/to-http":
            self.reply(302, b"", [("Location", f"http://{host}/plain")])
        elif path == "/bytes":
            size = int(query["n"][0])
            self.reply(200, b"x" * size)
        elif path == "/stall-before-headers":
            self.wait_for_client_to_leave()
        elif path == "/stall-in-body":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wait_for_client_to_leave()
        elif path == "/trickle":
            # Slow but steady: one byte at a time, longer in total than the stall limit.
            count = int(query["n"][0])
            pause = float(query["pause"][0])
            self.send_response(200)
            self.send_header("Content-Length", str(count))
            self.end_headers()
            for _ in range(count):
                self.wfile.write(b"t")
                self.wfile.flush()
                time.sleep(pause)
        elif path == "/alternating":
            # Each request gets a body of one letter, the next request the next letter.
            with self.server.lock:
                self.server.counter += 1
                letter = b"B" if self.server.counter % 2 else b"A"
            self.reply(200, letter * int(query["n"][0]))
        elif path.startswith("/drop/") or path.startswith("/firehol/"):
            self.reply(200, f"list at {path}\n".encode(), [("ETag", f'"{os.path.basename(path)}"')])
        else:
            self.reply(404, b"unknown path\n")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up (the stall and certificate tests) are expected


def exit_with_parent():
    # A test process that dies without stopping the server must not leave it running.
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def exit_when_folder_goes(folder):
    # A test that crashed leaves its folder behind: an hour is far longer than any test run.
    deadline = time.monotonic() + 3600
    while os.path.isdir(folder) and time.monotonic() < deadline:
        time.sleep(0.5)
    os._exit(0)


def main():
    folder = sys.argv[1]
    watch = exit_when_folder_goes if "--until-folder-gone" in sys.argv[2:] else lambda _: exit_with_parent()
    threading.Thread(target=watch, args=(folder,), daemon=True).start()
    make_certificates(folder)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    server = Server(("127.0.0.1", 0), Handler)
    # The handshake runs in the request's thread, so a client that stops half-way blocks nobody.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    server.counter = 0
    server.lock = threading.Lock()
    with open(os.path.join(folder, "port.tmp"), "w") as port:
        port.write(f"PORT {server.server_address[1]}\n")
    os.replace(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
