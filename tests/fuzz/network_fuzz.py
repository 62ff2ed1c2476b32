#!/usr/bin/env python3
"""Black-box fuzzer of the running service.

Starts the real service with the platform's stand-ins (gateway, portal, a
real SOCKS5 relay) and a target that answers oddly (over TLS with --tls),
then sends mutated, fragmented, pipelined, half-closed and reset requests
to both listeners. After every batch the process must still run, answer
/healthz, hold no more descriptors than it did at the start (give or take
a few), and close within seconds each connection whose other end has
closed. At the end the service is started again on its state directory:
whatever it stored must load. A failure writes the batch that caused it to
the output directory; with --max-failures above 1 the service is started
again and the run goes on. Any failure makes the exit status 1.

Run it in a network namespace of its own (the service uses fixed ports):
    scripts/in-netns python3 tests/fuzz/network_fuzz.py --requests 20000
"""
import argparse
import http.client
import json
import os
import random
import shutil
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

USER = "fuzz-user"
PEER = "peer-1"
IDENTITY = f"X-HC-User-ID: {USER}\r\nX-HC-Device-ID: dev-1\r\nX-HC-Device-PeerID: {PEER}\r\n"
HUGE_SIZES = (8 * 1024, 65533, 65534, 65535, 70000, 200000)
TRANSFER_ENCODINGS = ("chunked, identity", "xchunked", "identity", "gzip", " chunked", "CHUNKED", "chunked,",
                      "chunked\r\nTransfer-Encoding: chunked", "gzip, chunked")
CONTENT_LENGTHS = ("-1", "1e3", "99999999999999999999", "5, 5", "5\r\nContent-Length: 6", "0x10", " 3", "+3", "")
VERSIONS = ("HTTP/1.0", "HTTP/2.0", "HTTP/1.2", "HTTP/1.1111", "http/1.1", "HTTP/1.1 extra", "")
SETTLE_SECONDS = 20
FD_SLACK = 16


# -- the target that answers oddly -------------------------------------------------------------------------

def odd_answers(rng):
    """The answer a target gives one request: a list of byte strings to send,
    None to pause briefly, and "reset" to end with a reset."""
    ok = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
    choices = [
        [ok],
        [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"],
        [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nbroken"],
        [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nx"],
        [b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"],
        [b"HTTP/1.0 200 OK\r\n\r\nuntil the end"],
        [b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n", ok],
        [b"HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n", ok],
        [b"HTTP/1.1 102 Processing\r\n\r\n" * 60, ok],
        [b"HTTP/1.1 101 Switching Protocols\r\n\r\nraw bytes after a switch nobody asked for"],
        [b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n\x81\x02hi"],
        [b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc"],
        [b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok"],
        [b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * rng.choice(HUGE_SIZES) + b"\r\nContent-Length: 0\r\n\r\n"],
        [b"HTTP/1.1 200 OK\r\n" + b"".join(b"X-H%d: v\r\n" % i for i in range(3000)) + b"Content-Length: 0\r\n\r\n"],
        [bytes(rng.randrange(256) for _ in range(rng.randrange(1, 300)))],
        [],
        [None, b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"],
        [b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", "reset"],
        ["reset"],
        [b"HTTP/1.1 200 OK\nContent-Length: 2\n\nok"],
        [b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd"],
        [b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: x\n\n", None, b"data: y\n\n"],
        [b"HTTP/1.1 999 Odd\r\nContent-Length: 0\r\n\r\n"],
        [b"HTTP/2 200\r\n\r\n"],
        [b"ICY 200 OK\r\n\r\n"],
        [b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello"],
        [b"HTTP/1.1 200 OK\r\nConnection: close, X-Gone\r\nX-Gone: 1\r\nContent-Length: 2\r\n\r\nok"],
        [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"],
        [b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n Folded: value\r\n\r\nok"],
    ]
    return rng.choice(choices)


class OddTarget:
    """A TCP server whose every connection reads a request head and answers
    in one of many odd ways, then closes; with an SSL context, it does so
    over TLS."""

    def __init__(self, seed, tls=None):
        self.rng = random.Random(seed)
        self.tls = tls
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                answer = odd_answers(self.rng)
            threading.Thread(target=self._serve, args=(conn, answer), daemon=True).start()

    def _serve(self, conn, answer):
        try:
            conn.settimeout(2)
            if self.tls:
                conn = self.tls.wrap_socket(conn, server_side=True)
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 1 << 20:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                head += chunk
            for part in answer:
                if part is None:
                    time.sleep(0.3)
                elif part == "reset":
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    break
                else:
                    conn.sendall(part)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.sock.close()


# -- requests and their mutations ----------------------------------------------------------------------------

def body_request(method, path, body, extra=""):
    data = body.encode() if isinstance(body, str) else body
    return (f"{method} {path} HTTP/1.1\r\nHost: fwd.home.example\r\n{IDENTITY}{extra}"
            f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n\r\n").encode() + data


def plain_request(method, path, extra="", identity=True):
    return (f"{method} {path} HTTP/1.1\r\nHost: fwd.home.example\r\n{IDENTITY if identity else ''}{extra}"
            "\r\n").encode()


# "https" once the target speaks TLS (--tls).
TARGET_SCHEME = "http"


def route_body(target_port, name=None):
    return json.dumps({"name": name or "fuzz", "scheme": TARGET_SCHEME, "host": "127.0.0.1", "port": target_port,
                       "tls_insecure_skip_verify": TARGET_SCHEME == "https", "note": "fuzzed"})


def control_requests(rng, route_id, target_port):
    name = rng.choice(["a", "fuzz", "n-1", "x" * 40, "Fuzz", "caf\u00e9", "a--b"])
    return [
        plain_request("GET", "/healthz", identity=False),
        plain_request("HEAD", "/healthz", identity=False),
        plain_request("GET", "/api/routes"),
        plain_request("GET", "/api/clients"),
        body_request("POST", "/api/routes", json.dumps({"name": name, "scheme": "http", "host": "10.0.0.5",
                                                         "port": rng.randrange(-5, 70000)})),
        body_request("PUT", f"/api/routes/{route_id}", route_body(target_port)),
        body_request("PATCH", f"/api/routes/{route_id}", '{"enabled":true}'),
        body_request("PATCH", "/api/routes/" + "%x" % rng.randrange(1 << 96), '{"enabled":false}'),
        plain_request("DELETE", "/api/routes/" + "%024x" % rng.randrange(1 << 96)),
        body_request("POST", "/api/targets/test", json.dumps({"scheme": rng.choice(["http", "https"]),
                                                              "host": "127.0.0.1", "port": target_port})),
        body_request("POST", "/api/routes", '{"name":"a","NAME":"b","name":"c","note":"\\ud800"}'),
        body_request("POST", "/api/routes", '{"name":"q","scheme":"http","host":"10.0.0.5","port":80}',
                     "Expect: 100-continue\r\n"),
        plain_request("GET", "/"),
        plain_request("GET", "/assets/"),
        plain_request("GET", "/assets/../../etc/passwd"),
        plain_request("GET", "/icon.png", "Range: bytes=0-10,5-20,-3\r\n"),
        plain_request("GET", "/index.html"),
        plain_request("OPTIONS", "*"),
        plain_request("CONNECT", "127.0.0.1:8081"),
        plain_request("GET", "/api/routes?" + "a=1;b=%zz&" * 20),
    ]


def data_requests(rng, route_id, target_port):
    internal = f"X-Brevant-Internal: 1\r\nX-Brevant-Route-ID: {route_id}\r\n"
    chunked = b"5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n"
    return [
        plain_request("GET", "/", internal),
        plain_request("GET", "/path?x=1;y=2&z=%zz", internal),
        plain_request("HEAD", "/", internal),
        body_request("POST", "/upload", "payload " * rng.randrange(1, 200), internal),
        body_request("PUT", "/", "x", internal + "Expect: 100-continue\r\n"),
        (plain_request("POST", "/chunked", internal + "Transfer-Encoding: chunked\r\n")[:-2] + b"\r\n" + chunked),
        plain_request("GET", "/ws", internal + "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
        plain_request("GET", "/", internal + "Connection: keep-alive, X-Drop\r\nX-Drop: 1\r\nTe: trailers\r\n"
                      "Forwarded: for=1.2.3.4\r\nX-Forwarded-For: 1.2.3.4\r\nCookie: a=b\r\n"),
        plain_request("GET", "/", f"X-Brevant-Internal: 1\r\nX-Brevant-Route-ID: {'%024x' % rng.randrange(1 << 96)}\r\n"),
        plain_request("GET", "/", f"X-Brevant-Route-ID: {route_id}\r\n"),
        plain_request("GET", "/sse", internal + "Accept: text/event-stream\r\n"),
    ]


def split_head(req):
    end = req.find(b"\r\n\r\n")
    if end < 0:
        return req, b""
    return req[:end], req[end + 4:]


def mutate(rng, req):
    """One mutation of a request, or none."""
    head, body = split_head(req)
    lines = head.split(b"\r\n")
    kind = rng.randrange(20)
    if kind == 0:
        return req
    if kind == 1:  # flip bytes
        b = bytearray(req)
        for _ in range(rng.randrange(1, 5)):
            b[rng.randrange(len(b))] = rng.randrange(256)
        return bytes(b)
    if kind == 2:  # insert bytes
        at = rng.randrange(len(req) + 1)
        return req[:at] + bytes(rng.randrange(256) for _ in range(rng.randrange(1, 16))) + req[at:]
    if kind == 3:  # cut a span
        at = rng.randrange(len(req))
        return req[:at] + req[at + rng.randrange(1, 64):]
    if kind == 4 and len(lines) > 1:  # repeat a header line
        line = rng.choice(lines[1:])
        lines.insert(rng.randrange(1, len(lines) + 1), line)
    elif kind == 5:  # a huge header
        lines.append(b"X-Huge: " + b"h" * rng.choice(HUGE_SIZES))
    elif kind == 6:  # a huge header name
        lines.append(b"X" * rng.choice(HUGE_SIZES) + b": v")
    elif kind == 7:
        lines.append(b"Transfer-Encoding: " + rng.choice(TRANSFER_ENCODINGS).encode())
    elif kind == 8:
        lines = [l for l in lines if not l.lower().startswith(b"content-length:")]
        lines.append(b"Content-Length: " + rng.choice(CONTENT_LENGTHS).encode())
    elif kind == 9:  # a folded line
        lines.insert(rng.randrange(1, len(lines) + 1), b" folded continuation")
    elif kind == 10:  # bare line feeds
        return b"\n".join(lines) + b"\n\n" + body
    elif kind == 11:
        lines.append(b"Host: second.example")
    elif kind == 12:  # a very long target
        method, _, rest = lines[0].partition(b" ")
        lines[0] = method + b" /" + b"p" * rng.choice(HUGE_SIZES) + b" HTTP/1.1"
    elif kind == 13:
        lines[0] = lines[0].rsplit(b" ", 1)[0] + (b" " + rng.choice(VERSIONS).encode() if rng.random() < 0.9 else b"")
    elif kind == 14:
        lines.insert(rng.randrange(1, len(lines) + 1), rng.choice([b"X-Nul: a\x00b", b"X-Bin: \xff\xfe", b": empty",
                                                                   b"No-Colon", b"X Space: v", b"X-Tab:\tv\t"]))
    elif kind == 15:  # many headers
        lines += [b"X-Many-%d: v" % i for i in range(rng.choice((100, 1000, 5000)))]
    elif kind == 16:  # a body longer or shorter than announced
        body = body + b"extra bytes" if rng.random() < 0.5 else body[: len(body) // 2]
    elif kind == 17:
        lines.append(b"Expect: 100-continue")
    elif kind == 18:  # identity headers that are not valid UTF-8 or too long
        value = rng.choice([b"\xff", b"\xc3(", b"u" * 300, b"\xff" * 128, b"  ", b""])
        name = rng.choice([b"X-HC-User-ID", b"X-HC-Device-PeerID", b"X-HC-Device-ID"])
        lines = [l for l in lines if not l.lower().startswith(name.lower() + b":")] + [name + b": " + value]
    else:  # a chunked body with odd chunk sizes
        lines = [l for l in lines if not l.lower().startswith(b"content-length:")] + [b"Transfer-Encoding: chunked"]
        body = rng.choice([b"zz\r\nx\r\n0\r\n\r\n", b"ffffffffffffffffff\r\n", b"5\r\nab", b"1\r\nabc\r\n0\r\n\r\n",
                           b"0\r\n" + b"X-T: v\r\n" * 200 + b"\r\n", b"-1\r\n\r\n"])
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


# -- delivering a case ----------------------------------------------------------------------------------------

MODES = ("whole", "fragmented", "pipelined", "half-close", "reset-early", "reset-late", "trickle-head")


def make_case(rng, route_id, target_port):
    port = rng.choice((8080, 8081))
    pool = control_requests(rng, route_id, target_port) if port == 8080 else data_requests(rng, route_id, target_port)
    mode = rng.choice(MODES)
    count = rng.randrange(2, 5) if mode == "pipelined" else 1
    data = b"".join(mutate(rng, rng.choice(pool)) for _ in range(count))
    return {"port": port, "mode": mode, "data": data, "seed": rng.randrange(1 << 30)}


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def read_answer(sock, limit, deadline):
    got = b""
    while len(got) < limit:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        got += chunk
    return got


def deliver(case, read_seconds):
    """Sends one case; returns the first line of the answer (or what happened)."""
    rng = random.Random(case["seed"])
    data, mode = case["data"], case["mode"]
    try:
        sock = socket.create_connection(("127.0.0.1", case["port"]), timeout=5)
    except OSError as err:
        return f"connect failed: {err.strerror}"
    try:
        if mode == "fragmented" or mode == "trickle-head":
            pos = 0
            while pos < len(data):
                step = rng.randrange(1, 4 if mode == "trickle-head" else 200)
                sock.sendall(data[pos:pos + step])
                pos += step
                if rng.random() < 0.3:
                    time.sleep(rng.random() * 0.005)
        elif mode == "reset-early":
            sock.sendall(data[: rng.randrange(len(data) + 1)])
            time.sleep(rng.random() * 0.05)
            reset(sock)
            return "reset early"
        else:
            sock.sendall(data)
        if mode == "half-close":
            sock.shutdown(socket.SHUT_WR)
        if mode == "reset-late":
            read_answer(sock, rng.randrange(1, 64), time.monotonic() + rng.random() * 0.5)
            reset(sock)
            return "reset late"
        answer = read_answer(sock, 1 << 20, time.monotonic() + read_seconds)
        sock.close()
        first = answer.split(b"\r\n", 1)[0][:40]
        return first.decode("latin-1") if first else "no answer"
    except OSError as err:
        sock.close()
        return f"{type(err).__name__}"


# -- the service under test ----------------------------------------------------------------------------------

class Failure(Exception):
    pass


def healthy(port=8080, timeout=5):
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        conn.request("GET", "/healthz")
        status = conn.getresponse().status
        conn.close()
        return status == 200
    except (OSError, http.client.HTTPException):
        return False


def api(method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=10)
    headers = {"X-HC-User-ID": USER, "X-HC-Device-ID": "dev-1", "X-HC-Device-PeerID": PEER}
    conn.request(method, path, body=body, headers=headers)
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, data


def ensure_route(route_id, target_port):
    """Points the fuzzing route at the target again, enabled, after whatever
    the mutated requests did to it; returns its ID."""
    if route_id:
        status, _ = api("PUT", f"/api/routes/{route_id}", route_body(target_port))
        if status == 200:
            api("PATCH", f"/api/routes/{route_id}", '{"enabled":true}')
            return route_id
    for attempt in range(100):
        status, data = api("POST", "/api/routes", route_body(target_port, f"fuzz-{attempt}"))
        if status == 201:
            return json.loads(data)["id"]
    raise Failure("cannot create the fuzzing route")


def settle_descriptors(service, limit):
    deadline = time.monotonic() + SETTLE_SECONDS
    while True:
        count = service.open_fds()
        if count <= limit or time.monotonic() > deadline:
            return count
        time.sleep(0.2)


TCP_STATES = {"01": "ESTABLISHED", "02": "SYN_SENT", "03": "SYN_RECV", "04": "FIN_WAIT1", "05": "FIN_WAIT2",
              "06": "TIME_WAIT", "07": "CLOSE", "08": "CLOSE_WAIT", "09": "LAST_ACK", "0A": "LISTEN", "0B": "CLOSING"}


def describe_sockets(pid):
    """What the process's socket descriptors are: "tcp :8081 <-> :40188 CLOSE_WAIT", "unix /path"."""
    found = {}
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for row in list(f)[1:]:
                cols = row.split()
                local, remote = (int(a.rsplit(":", 1)[1], 16) for a in cols[1:3])
                found[cols[9]] = f"tcp :{local} <-> :{remote} {TCP_STATES.get(cols[3], cols[3])}"
    with open(f"/proc/{pid}/net/unix") as f:
        for row in list(f)[1:]:
            cols = row.split()
            found[cols[6]] = "unix " + (cols[7] if len(cols) > 7 else "(unnamed)")
    return found


def describe_descriptors(service):
    sockets = describe_sockets(service.proc.pid)
    return [sockets.get(t[len("socket:["):-1], t) if t.startswith("socket:[") else t for t in service.fd_targets()]


def left_by_peer(service):
    """The service's TCP connections whose other end has closed, by their
    ends: each should be closed on this side as well, soon after."""
    return {d for d in describe_descriptors(service) if d.endswith("CLOSE_WAIT")}


def settle_left(service):
    """Of the connections left by their peer now, those the service still
    holds after SETTLE_SECONDS."""
    left = left_by_peer(service)
    deadline = time.monotonic() + SETTLE_SECONDS
    while left and time.monotonic() < deadline:
        time.sleep(0.2)
        left &= left_by_peer(service)
    return left


def check(service, baseline):
    """Fails unless the service lives, answers, holds what it held at the
    start, and closes what the other end has left."""
    if service.proc.poll() is not None:
        raise Failure(f"the service ended with status {service.proc.returncode}")
    if not healthy():
        raise Failure("the service does not answer /healthz")
    count = settle_descriptors(service, baseline + FD_SLACK)
    if count > baseline + FD_SLACK:
        raise Failure(f"{count} descriptors open, {baseline} at the start:\n  " +
                      "\n  ".join(sorted(describe_descriptors(service))))
    if stuck := settle_left(service):
        raise Failure(f"connections still open {SETTLE_SECONDS} s after the other end closed ({len(stuck)}):\n  " +
                      "\n  ".join(sorted(stuck)))


def write_cases(path, cases):
    with open(path, "w") as f:
        for case in cases:
            f.write(f"port={case['port']} mode={case['mode']} seed={case['seed']} data={case['data'][:4096]!r}\n")


def restart(service):
    """Starts the service again on its own state directory."""
    service.stop()
    try:
        service.start()
    except AssertionError as err:
        raise Failure(f"the service does not start again on its own state: {err}") from None
    if not healthy():
        raise Failure("the service does not answer /healthz after a restart on its own state")


def tls_target():
    """Routes to the target over TLS from now on: the context its
    connections are served in, with a certificate the route does not check."""
    from certificates import self_signed  # noqa: E402 (tests/integration is on the path by now)
    global TARGET_SCHEME
    TARGET_SCHEME = "https"
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*self_signed())
    context.set_alpn_protocols(["http/1.1"])
    return context


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "brevant"))
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--batch", type=int, default=500)
    parser.add_argument("--concurrency", type=int, default=16)
    parser.add_argument("--read-seconds", type=float, default=1.0)
    parser.add_argument("--tls", action="store_true", help="the target answers over TLS, with HTTP/1.1")
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--max-failures", type=int, default=1,
                        help="after a failure, restart the service and go on until this many")
    parser.add_argument("--out", default=os.path.join(ROOT, "build-fuzz", "network"))
    args = parser.parse_args()

    os.environ["BREVANT_BINARY"] = os.path.abspath(args.binary)
    sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
    from conftest import Brevant, Platform  # noqa: E402 (reads BREVANT_BINARY)

    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="bfz.", dir="/tmp")
    platform = Platform(os.path.join(work, "p"))
    os.makedirs(platform.root)
    target = OddTarget(args.seed)
    service = None
    rng = random.Random(args.seed)
    outcomes, modes = Counter(), Counter()
    sent = 0
    failures = []
    print(f"network fuzz: seed {args.seed}, {args.requests} requests, batches of {args.batch}", flush=True)

    def fail(failure, cases):
        path = os.path.join(args.out, f"failing-batch-{len(failures) + 1}.txt")
        write_cases(path, cases)
        failures.append(str(failure))
        print(f"FAILED after {sent} requests: {failure}\n  the batch is in {path}", flush=True)
        print("  last lines of the service's log:\n    " + "\n    ".join(service.log().splitlines()[-8:]), flush=True)

    try:
        platform.start_relay().start_portal()
        platform.start_gateway({USER: [{"avoid_use_this_peer_id": PEER, "name": "fuzz device"},
                                       {"avoid_use_this_peer_id": "peer-2", "name": "other"}]})
        service = Brevant(os.path.join(work, "state"), work,
                          {"BREVANT_PLATFORM_ROOT": platform.root, "BREVANT_PUBLIC_SCHEME": "http"}).start()
        route_id = ensure_route(None, target.port)
        time.sleep(0.5)
        baseline = service.open_fds()
        with ThreadPoolExecutor(max_workers=args.concurrency) as pool:
            while sent < args.requests and len(failures) < args.max_failures:
                cases = [make_case(rng, route_id, target.port) for _ in range(min(args.batch, args.requests - sent))]
                for case, outcome in zip(cases, pool.map(lambda c: deliver(c, args.read_seconds), cases)):
                    outcomes[outcome.split(" ")[0] if outcome.startswith("HTTP") else outcome] += 1
                    modes[case["mode"]] += 1
                sent += len(cases)
                try:
                    check(service, baseline)
                except Failure as failure:
                    fail(failure, cases)
                    restart(service)
                    time.sleep(0.5)
                    baseline = service.open_fds()
                route_id = ensure_route(route_id, target.port)
                print(f"  {sent} sent, {service.open_fds()} descriptors open ({baseline} at the start)", flush=True)
        # What the service stored must load again.
        restart(service)
        print("restart on the stored state: ok")
    except Failure as failure:
        fail(failure, [])
    finally:
        if service is not None:
            service.stop()
        platform.stop()
        target.close()
        shutil.rmtree(work, ignore_errors=True)
    print("answers: " + ", ".join(f"{k}: {v}" for k, v in outcomes.most_common(12)))
    print("modes: " + ", ".join(f"{k}: {v}" for k, v in sorted(modes.items())))
    if failures:
        print(f"network fuzz: {len(failures)} failures in {sent} requests:\n  " + "\n  ".join(failures),
              file=sys.stderr)
        return 1
    print(f"network fuzz: {sent} requests, the service lived and kept its descriptors")
    return 0


if __name__ == "__main__":
    sys.exit(main())
