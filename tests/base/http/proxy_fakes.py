#!/usr/bin/env python3
"""Proxy fakes for the HTTP client tests, on loopback only.

  proxy_fakes.py connect USER PASSWORD STATE_DIR
  proxy_fakes.py socks USER PASSWORD STATE_DIR

"connect" is an HTTP proxy that tunnels with CONNECT and, unless USER is "-",
demands Basic credentials with a 407 whose challenge has a quoted realm.
"socks" is a SOCKS5 server (RFC 1928) that, unless USER is "-", demands user
and password (RFC 1929). Both send every target, name or address, to
127.0.0.1 at the asked port, so nothing leaves the machine.

Prints the listening port. Before each connection the fake reads
STATE_DIR/mode (one line; "ok" when missing) to misbehave on purpose:
  connect: "challenge <value>" answers 407 with that Proxy-Authenticate;
           "noheader" answers 407 without one; "deny" answers 403.
  socks:   "version" answers the greeting as version 4; "method255";
           "authfail"; "authversion"; "reply N" answers the request with
           code N; "bound200" names a bound domain of 200 bytes.
Every message received is appended to STATE_DIR/log, one line each, in hex.
"""

import base64
import os
import socket
import sys
import threading


def log(state, data):
    with open(os.path.join(state, "log"), "a") as f:
        f.write(data.hex() + "\n")


def mode(state):
    try:
        with open(os.path.join(state, "mode")) as f:
            return f.read().strip() or "ok"
    except OSError:
        return "ok"


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        more = conn.recv(n - len(data))
        if not more:
            raise OSError("closed")
        data += more
    return data


def relay(a, b):
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass
    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join()
    a.close()
    b.close()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        more = conn.recv(1)
        if not more:
            raise OSError("closed")
        data += more
    return data


def answer(conn, status, headers=b"", body=b""):
    conn.sendall(b"HTTP/1.1 " + status + b"\r\n" + headers + b"Content-Length: %d\r\n\r\n" % len(body) + body)
    conn.close()


def serve_connect(conn, user, password, state):
    head = read_head(conn)
    log(state, head)
    m = mode(state)
    if m == "deny":
        return answer(conn, b"403 Forbidden", body=b"not here")
    if m == "noheader":
        return answer(conn, b"407 Proxy Authentication Required", body=b"who")
    if m.startswith("challenge "):
        return answer(conn, b"407 Proxy Authentication Required",
                      b"Proxy-Authenticate: " + m[10:].encode() + b"\r\n", b"who")
    if user != "-":
        wanted = b"Proxy-Authorization: Basic " + base64.b64encode((user + ":" + password).encode())
        if wanted + b"\r\n" not in head:
            return answer(conn, b"407 Proxy Authentication Required",
                          b'Proxy-Authenticate: Basic realm="fake \\"proxy\\""\r\n', b"credentials, please")
    line = head.split(b"\r\n")[0].split(b" ")
    if line[0] != b"CONNECT":
        return answer(conn, b"405 Method Not Allowed")
    port = int(line[1].rsplit(b":", 1)[1])
    target = socket.create_connection(("127.0.0.1", port))
    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    relay(conn, target)


def serve_socks(conn, user, password, state):
    m = mode(state)
    greeting = recv_exact(conn, 2)
    greeting += recv_exact(conn, greeting[1])
    log(state, greeting)
    if m == "version":
        conn.sendall(b"\x04\x00")
        return conn.close()
    if m == "method255":
        conn.sendall(b"\x05\xff")
        return conn.close()
    if user != "-":
        if 2 not in greeting[2:]:
            conn.sendall(b"\x05\xff")
            return conn.close()
        conn.sendall(b"\x05\x02")
        auth = recv_exact(conn, 2)
        auth += recv_exact(conn, auth[1] + 1)
        auth += recv_exact(conn, auth[-1])
        log(state, auth)
        given_user = auth[2:2 + auth[1]].decode()
        given_password = auth[3 + auth[1]:].decode()
        if m == "authversion":
            conn.sendall(b"\x02\x00")
            return conn.close()
        if m == "authfail" or (given_user, given_password) != (user, password):
            conn.sendall(b"\x01\x01")
            return conn.close()
        conn.sendall(b"\x01\x00")
    else:
        conn.sendall(b"\x05\x00")
    request = recv_exact(conn, 4)
    kind = request[3]
    if kind == 1:
        request += recv_exact(conn, 6)
    elif kind == 4:
        request += recv_exact(conn, 18)
    else:
        length = recv_exact(conn, 1)
        request += length + recv_exact(conn, length[0] + 2)
    log(state, request)
    port = int.from_bytes(request[-2:], "big")
    if m.startswith("reply "):
        conn.sendall(b"\x05" + bytes([int(m[6:])]) + b"\x00\x01" + b"\x00" * 6)
        return conn.close()
    target = socket.create_connection(("127.0.0.1", port))
    if m == "bound200":
        conn.sendall(b"\x05\x00\x00\x03\xc8" + b"b" * 200 + b"\x00\x50")
    else:
        conn.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50")
    relay(conn, target)


def main():
    kind, user, password, state = sys.argv[1:5]
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print(srv.getsockname()[1], flush=True)
    serve = serve_connect if kind == "connect" else serve_socks
    while True:
        conn, _ = srv.accept()

        def run(c=conn):
            try:
                serve(c, user, password, state)
            except OSError:
                c.close()
        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    main()
