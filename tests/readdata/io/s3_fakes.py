#!/usr/bin/env python3
"""A fake object store behind a CONNECT proxy, on loopback only.

  s3_fakes.py DATA_DIR CERT KEY ACCESS_KEY SECRET LOG

The store speaks TLS with CERT/KEY and serves the files of DATA_DIR by
path (HEAD, and GET with a byte range). Every request must carry a valid
AWS Signature Version 4 for ACCESS_KEY and SECRET, checked here with
hmac and hashlib; a wrong one gets 403. The proxy tunnels every CONNECT
target, whatever its name and port, to the store, so nothing leaves the
machine. Prints "PROXY_PORT STORE_PORT", then appends one line per request
to LOG: "METHOD PATH RANGE STATUS".
"""

import hashlib
import hmac
import os
import socket
import ssl
import sys
import threading
import urllib.parse
from email.utils import formatdate

DATA, CERT, KEY, ACCESS, SECRET, LOG = sys.argv[1:7]
lock = threading.Lock()


def log(line):
    with lock, open(LOG, "a") as f:
        f.write(line + "\n")


def sign(key, msg):
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


def check_signature(method, target, headers):
    auth = headers.get("authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return False
    parts = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    cred = parts.get("Credential", "").split("/")
    if len(cred) != 5 or cred[0] != ACCESS or cred[3] != "s3" or cred[4] != "aws4_request":
        return False
    date, region = cred[1], cred[2]
    signed = parts.get("SignedHeaders", "").split(";")
    if "host" not in signed or "x-amz-date" not in signed or "x-amz-content-sha256" not in signed:
        return False
    payload = hashlib.sha256(b"").hexdigest()
    if headers.get("x-amz-content-sha256") != payload:
        return False
    path, _, query = target.partition("?")
    canonical = "\n".join([method, path, query] + ["%s:%s" % (h, headers.get(h, "").strip()) for h in signed] +
                          ["", ";".join(signed), payload])
    stamp = headers.get("x-amz-date", "")
    scope = "/".join([date, region, "s3", "aws4_request"])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", stamp, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = sign(sign(sign(sign(("AWS4" + SECRET).encode(), date), region), "s3"), "aws4_request")
    good = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    return hmac.compare_digest(good, parts.get("Signature", ""))


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        more = conn.recv(65536)
        if not more:
            return None
        data += more
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def answer(conn):
    head = read_head(conn)
    if head is None:
        return
    lines = head.split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    for l in lines[1:]:
        k, _, v = l.partition(":")
        headers[k.strip().lower()] = v.strip(" \t")
    rng = headers.get("range", "").strip()
    path = os.path.join(DATA, urllib.parse.unquote(target.partition("?")[0]).lstrip("/"))
    if not check_signature(method, target, headers):
        status, extra, body = 403, "", b"<Error><Code>SignatureDoesNotMatch</Code></Error>"
    elif not os.path.isfile(path):
        status, extra, body = 404, "", b""
    else:
        with open(path, "rb") as f:
            data = f.read()
        mtime = formatdate(os.path.getmtime(path), usegmt=True)
        if method == "HEAD":
            status, body = 200, b""
            extra = "Content-Length: %d\r\nLast-Modified: %s\r\n" % (len(data), mtime)
        elif rng.startswith("bytes="):
            a, b = rng[6:].split("-")
            a, b = int(a), min(int(b), len(data) - 1)
            status, body = 206, data[a:b + 1]
            extra = "Content-Range: bytes %d-%d/%d\r\n" % (a, b, len(data))
        else:
            status, body, extra = 200, data, ""
    log("%s %s %s %d" % (method, target, rng or "-", status))
    length = len(body) if method != "HEAD" else 0
    out = "HTTP/1.1 %d X\r\n%s" % (status, extra)
    if method != "HEAD" or status != 200:
        out += "Content-Length: %d\r\n" % length
    out += "Connection: close\r\n\r\n"
    conn.sendall(out.encode() + (body if method != "HEAD" else b""))


def store_loop(sock, context):
    while True:
        raw, _ = sock.accept()
        def serve(raw=raw):
            try:
                conn = context.wrap_socket(raw, server_side=True)
                answer(conn)
                conn.close()
            except Exception:
                raw.close()
        threading.Thread(target=serve, daemon=True).start()


def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def proxy_loop(sock, store_port):
    while True:
        conn, _ = sock.accept()
        def serve(conn=conn):
            head = read_head(conn)
            if not head or not head.startswith("CONNECT "):
                conn.close()
                return
            up = socket.create_connection(("127.0.0.1", store_port))
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            threading.Thread(target=pipe, args=(up, conn), daemon=True).start()
            pipe(conn, up)
        threading.Thread(target=serve, daemon=True).start()


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    store = socket.socket()
    store.bind(("127.0.0.1", 0))
    store.listen(64)
    proxy = socket.socket()
    proxy.bind(("127.0.0.1", 0))
    proxy.listen(64)
    print(proxy.getsockname()[1], store.getsockname()[1], flush=True)
    threading.Thread(target=store_loop, args=(store, context), daemon=True).start()
    proxy_loop(proxy, store.getsockname()[1])


if __name__ == "__main__":
    main()
