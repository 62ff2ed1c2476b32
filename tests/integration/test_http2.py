"""Forwarding to https targets that speak HTTP/2: the protocol each target
gets, streamed bodies with bounded memory, informational answers, trailers,
upgrades, the target test, and targets that break the protocol."""
import asyncio
import collections
import concurrent.futures
import gzip
import hashlib
import itertools
import http.client
import json
import os
import random
import socket
import time

import pytest
import websockets
from conftest import DATA_PORT, SANITIZED, stored_route, write_snapshot
from certificates import CertificateAuthority, self_signed
from h2_targets import BIG_FILE_SIZE, FLOOD_CAP, H2Nginx, H2Server, Nghttpd
from targets import EchoServer, RecordingTarget, ScriptedTarget
from test_forwarding import ROUTE_ID, forward, peak_rss_kib

CALLER = {"X-HC-User-ID": "user-1", "X-HC-Device-PeerID": "peer-1"}
UNREACHABLE = b'{"code":"target_unreachable","error":"upstream connection failed"}\n'
# Peak RSS: the process is about 16 MiB after start and 23 MiB after a
# forwarded 1 GiB download; a stream's receive window is 64 MiB, of which
# one read of the connection is held. 64 MiB
# leaves room for the allocator and a busy machine, while a body held whole
# (1 GiB, a decoded bomb, a 64 MiB header flood) is far above it. The
# HTTP/1.1 path is held to the same bound.
RSS_BOUND_KIB = 64 * 1024
memory_bound = pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's shadow memory and quarantine bound no RSS")


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    ca = CertificateAuthority(tmp_path_factory.mktemp("pki"))
    ca.server_cert = ca.issue("server", "/CN=127.0.0.1", "IP:127.0.0.1")
    return ca


@pytest.fixture
def backend():
    t = RecordingTarget(event_gap=1.0)
    yield t
    t.stop()


@pytest.fixture
def nginx(tmp_path, ca, backend):
    echo = EchoServer()
    n = H2Nginx(tmp_path, *ca.server_cert, backend_port=backend.port, echo_port=echo.port)
    yield n
    n.stop()
    echo.stop()


@pytest.fixture
def h2server(ca):
    s = H2Server(*ca.server_cert)
    yield s
    s.stop()


def serve(brevant_factory, tmp_path, platform, ca, port, scheme="https", skip_verify=False):
    """The service, trusting the test CA, with one route to 127.0.0.1:port."""
    write_snapshot(tmp_path / "state", [stored_route(id=ROUTE_ID, scheme=scheme, host="127.0.0.1", port=port,
                                                     tls_insecure_skip_verify=skip_verify)])
    return brevant_factory(platform=platform, env={"SSL_CERT_FILE": ca.cert})


def read_until(s, marker, data=b""):
    """Reads from the socket until `marker` has arrived: everything read."""
    while marker not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise AssertionError(f"closed before {marker!r}: {data[:300]!r}")
        data += chunk
    return data


def request_path(server):
    return dict(server.requests[-1][0])[":path"]


@pytest.mark.parametrize("target, spoken", [
    ("h2, certificate from a trusted CA", "HTTP/2.0"),
    ("h2, self-signed, verification skipped", "HTTP/2.0"),
    ("http/1.1 only over TLS", "HTTP/1.1"),
    ("plain http", "HTTP/1.1"),
])
def test_protocol_the_target_is_spoken_to_in(brevant_factory, tmp_path, relay_platform, ca, target, spoken):
    if target.startswith("h2, self-signed"):
        n = H2Nginx(tmp_path, *self_signed())
    else:
        n = H2Nginx(tmp_path, *ca.server_cert, http2=not target.startswith("http/1.1"))
    try:
        plain = target == "plain http"
        b = serve(brevant_factory, tmp_path, relay_platform, ca, n.plain_port if plain else n.port,
                  scheme="http" if plain else "https", skip_verify="skipped" in target)
        status, headers, body = forward(b, "GET", "/proto")
    finally:
        n.stop()
    assert (status, body) == (200, spoken.encode() + b"\n")
    assert headers["X-Server-Protocol"] == spoken


def test_request_becomes_http2_fields(brevant_factory, tmp_path, relay_platform, ca, h2server):
    b = serve(brevant_factory, tmp_path, relay_platform, ca, h2server.port)
    status, _, body = forward(b, "GET", "/x/y?b=2&a=1", {
        "X-HC-User-ID": "user-1",
        "X-Forwarded-For": "203.0.113.9",
        "Forwarded": "for=203.0.113.9",
        "Cookie": "a=1; HC-Auth-Token=secret; b=2",
        "Accept": "text/html",
        "Te": "trailers",
        "Keep-Alive": "5",
        "X-Secret": "1",
        "Connection": "X-Secret",
    })
    assert (status, body) == (200, b"hello over h2\n")
    fields, _ = h2server.requests[-1]
    seen = dict(fields)
    assert (seen[":method"], seen[":scheme"], seen[":authority"], seen[":path"]) == \
        ("GET", "https", f"127.0.0.1:{h2server.port}", "/x/y?b=2&a=1")
    # HTTP/2 may send a cookie as one field per crumb.
    assert "; ".join(v for n, v in fields if n == "cookie") == "a=1; b=2"
    assert (seen["accept"], seen["te"]) == ("text/html", "trailers")
    for gone in ["host", "connection", "keep-alive", "x-secret", "x-hc-user-id", "x-forwarded-for", "forwarded",
                 "x-brevant-internal", "x-brevant-route-id", "user-agent", "transfer-encoding", "upgrade"]:
        assert gone not in seen, gone


def post(path, payload, chunked):
    """POSTs through the data plane, with a declared length or chunked."""
    conn = http.client.HTTPConnection("127.0.0.1", DATA_PORT, timeout=60)
    headers = {"X-Brevant-Internal": "1", "X-Brevant-Route-ID": ROUTE_ID}
    if chunked:
        body = (payload[i:i + 65536] for i in range(0, len(payload), 65536))
        conn.request("POST", path, body=body, headers=headers, encode_chunked=True)
    else:
        conn.request("POST", path, body=payload, headers=headers)
    resp = conn.getresponse()
    try:
        return resp.status, resp.headers, resp.read()
    finally:
        conn.close()


@pytest.mark.parametrize("size, chunked", [(0, False), (1000, False), (1000, True), (20 << 20, False)])
def test_upload_over_http2(brevant_factory, tmp_path, relay_platform, ca, nginx, backend, size, chunked):
    b = serve(brevant_factory, tmp_path, relay_platform, ca, nginx.port)
    assert forward(b, "GET", "/proto")[2] == b"HTTP/2.0\n"
    before = peak_rss_kib(b)
    payload = (bytes(range(256)) * (size // 256 + 1))[:size]
    status, headers, body = post("/upload", payload, chunked)
    assert (status, body) == (200, hashlib.sha256(payload).hexdigest().encode())
    assert headers["X-Server-Protocol"] == "HTTP/2.0"
    assert len(backend.requests[-1]["body"]) == len(payload)
    if not SANITIZED:
        # Less than the largest body: an upload held whole would show.
        assert peak_rss_kib(b) - before < 16 * 1024


def test_a_request_body_that_breaks_at_once_fails_only_its_exchange_over_http2(brevant_factory, tmp_path,
                                                                               relay_platform, ca, h2server):
    b = serve(brevant_factory, tmp_path, relay_platform, ca, h2server.port)
    with socket.create_connection(("127.0.0.1", DATA_PORT), timeout=10) as s:
        s.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nX-Brevant-Internal: 1\r\n"
                  b"X-Brevant-Route-ID: " + ROUTE_ID.encode() + b"\r\nTransfer-Encoding: chunked\r\n\r\n"
                  b"1\r\nabc\r\n0\r\n\r\n")
        head = read_until(s, b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 502 Bad Gateway\r\n")
    assert forward(b, "GET", "/")[0] == 200


def download_big_file():
    """Downloads nginx's /big over the route, over HTTP/2, and checks every byte."""
    conn = http.client.HTTPConnection("127.0.0.1", DATA_PORT, timeout=60)
    conn.request("GET", "/big", headers={"X-Brevant-Internal": "1", "X-Brevant-Route-ID": ROUTE_ID})
    resp = conn.getresponse()
    assert resp.status == 200
    assert (resp.headers["Content-Length"], resp.headers["X-Server-Protocol"]) == (str(BIG_FILE_SIZE), "HTTP/2.0")
    got, nonzero = 0, 0
    while chunk := resp.read(1 << 20):
        got += len(chunk)
        nonzero += len(chunk) - chunk.count(0)
    conn.close()
    assert (got, nonzero) == (BIG_FILE_SIZE, 0)


@memory_bound
def test_large_download_over_http2_with_bounded_memory(brevant_factory, tmp_path, relay_platform, ca, nginx):
    b = serve(brevant_factory, tmp_path, relay_platform, ca, nginx.port)
    download_big_file()
    assert peak_rss_kib(b) < RSS_BOUND_KIB


def test_http2_windows_let_a_far_relay_run_at_its_speed(brevant_factory, tmp_path, platform, ca, h2server, nginx):
    # 50 ms away, a window of 256 KiB a round trip would take 51 s for the
    # file, past the 30-second deadline.
    platform.start_far_relay(25).start_portal()
    b = serve(brevant_factory, tmp_path, platform, ca, h2server.port)
    status, _, body = forward(b, "GET", "/windows")
    stream, connection = (int(n) for n in body.split()[1::2])
    assert status == 200 and stream >= 16 << 20 and connection >= 16 << 20
    b.stop()
    serve(brevant_factory, tmp_path, platform, ca, nginx.port)
    download_big_file()


@memory_bound
@pytest.mark.parametrize("kind", ["https, HTTP/2", "https, HTTP/1.1", "http"])
def test_a_paced_reader_holds_little_of_what_the_target_offers(brevant_factory, tmp_path, relay_platform, ca,
                                                               h2server, kind):
    # A target that sends as fast as the client lets it, and a client that
    # takes the body in small, steady steps: the target has always sent more
    # before the last piece is read, so what was read must leave memory at
    # once, or every byte delivered stays held.
    if kind == "https, HTTP/2":
        port, path = h2server.port, "/endless"
    else:
        target = H2Nginx(tmp_path, *ca.server_cert, http2=False)
        port, path = (target.plain_port, "/big") if kind == "http" else (target.port, "/big")
    b = serve(brevant_factory, tmp_path, relay_platform, ca, port, scheme=kind.split(",")[0])
    # What the first exchange sets up once (the TLS context and its roots) is not counted.
    assert forward(b, "GET", "/")[0] in (200, 404)
    before = peak_rss_kib(b)
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 10)
        s.settimeout(30)
        s.connect(("127.0.0.1", DATA_PORT))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nX-Brevant-Internal: 1\r\nX-Brevant-Route-ID: {ROUTE_ID}\r\n\r\n"
                  .encode())
        got = len(read_until(s, b"\r\n\r\n"))
        while got < 8 << 20:
            got += len(s.recv(16 << 10))
            time.sleep(0.005)
    if kind != "https, HTTP/2":
        target.stop()
    # A read of the connection and a copy buffer, far below the 8 MiB
    # delivered and the 64 MiB window.
    assert peak_rss_kib(b) - before < 4 * 1024


def test_event_stream_over_http2_arrives_event_by_event(brevant_factory, tmp_path, relay_platform, ca, nginx):
    serve(brevant_factory, tmp_path, relay_platform, ca, nginx.port)
    with socket.create_connection(("127.0.0.1", DATA_PORT), timeout=10) as s:
        s.sendall(f"GET /sse HTTP/1.1\r\nHost: x\r\nX-Brevant-Internal: 1\r\nX-Brevant-Route-ID: {ROUTE_ID}\r\n\r\n"
                  .encode())
        data = read_until(s, b"data: event 0")
        # The target waits a second between events: the first must not wait for the rest.
        assert b"data: event 1" not in data
        assert b"x-server-protocol: http/2.0" in data.lower()
        read_until(s, b"data: event 2", data)


@pytest.mark.parametrize("target", ["nghttpd, declared length", "unknown length"])
def test_trailers_over_http2_follow_the_body(brevant_factory, tmp_path, relay_platform, ca, target):
    server = Nghttpd(tmp_path, *ca.server_cert) if target.startswith("nghttpd") else H2Server(*ca.server_cert)
    try:
        serve(brevant_factory, tmp_path, relay_platform, ca, server.port)
        reply = whole_reply("/index.html" if target.startswith("nghttpd") else "/trailers", te=b"trailers")
    finally:
        server.stop()
    head, body = reply.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"\r\ntrailer: x-checksum\r\n" in head.lower()
    # Trailers need chunked framing, whatever length the target declared.
    assert b"\r\ntransfer-encoding: chunked" in head.lower(), head
    assert body.lower().endswith(b"0\r\nx-checksum: abc\r\n\r\n"), body
    assert b"hello with trailers\n" in body


def test_early_hints_over_http2_come_before_the_answer(brevant_factory, tmp_path, relay_platform, ca, h2server):
    serve(brevant_factory, tmp_path, relay_platform, ca, h2server.port)
    with socket.create_connection(("127.0.0.1", DATA_PORT), timeout=10) as s:
        s.sendall(f"GET /early-hints HTTP/1.1\r\nHost: x\r\nX-Brevant-Internal: 1\r\nX-Brevant-Route-ID: {ROUTE_ID}\r\n"
                  "Connection: close\r\n\r\n".encode())
        data = read_until(s, b"\r\n\r\n")
        # The target holds its final answer back for a second: the hints
        # must not wait for it.
        assert b"HTTP/1.1 200" not in data
        while chunk := s.recv(65536):
            data += chunk
    hints, final = data.split(b"\r\n\r\n", 1)
    assert hints.startswith(b"HTTP/1.1 103 ")
    assert b"\r\nlink: </app.css>; rel=preload" in hints.lower()
    assert final.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"final answer\n" in final


@pytest.mark.parametrize("path, hints, status", [
    ("/informational-flood", 500, 200),
    ("/informational-flood-past-the-limit", 1000, 502),
])
def test_a_flood_of_informational_answers_passes_on_each_up_to_a_limit(brevant_factory, tmp_path, relay_platform, ca,
                                                                       h2server, path, hints, status):
    b = serve(brevant_factory, tmp_path, relay_platform, ca, h2server.port)
    with socket.create_connection(("127.0.0.1", DATA_PORT), timeout=20) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nX-Brevant-Internal: 1\r\nX-Brevant-Route-ID: {ROUTE_ID}\r\n"
                  "Connection: close\r\n\r\n".encode())
        data = read_until(s, b"\r\n0\r\n\r\n" if status == 200 else b"}\n")
    answers = data.split(b"\r\n\r\n")
    assert [a.split(b"\r\n")[0] for a in answers[:hints]] == [b"HTTP/1.1 103 Early Hints"] * hints
    assert answers[hints].startswith(b"HTTP/1.1 %d " % status)
    assert forward(b, "GET", "/")[::2] == (200, b"hello over h2\n")


def test_websocket_through_a_target_that_offers_http2(brevant_factory, tmp_path, relay_platform, ca, nginx):
    b = serve(brevant_factory, tmp_path, relay_platform, ca, nginx.port)

    async def talk():
        headers = {"X-Brevant-Internal": "1", "X-Brevant-Route-ID": ROUTE_ID}
        async with websockets.connect(f"ws://127.0.0.1:{DATA_PORT}/ws", extra_headers=headers) as ws:
            replies = []
            for text in ["one", "two"]:
                await ws.send(text)
                replies.append(await asyncio.wait_for(ws.recv(), 10))
            return replies, ws.response_headers.get("X-Server-Protocol")

    assert asyncio.run(talk()) == (["one", "two"], "HTTP/1.1")
    # The same target is still spoken to in HTTP/2 for everything else.
    assert forward(b, "GET", "/proto")[2] == b"HTTP/2.0\n"


@pytest.mark.parametrize("certificate, skip, reply", [
    ("trusted CA", False, {"ok": True, "status_code": 206}),
    ("self-signed", True, {"ok": True, "status_code": 206}),
    ("self-signed", False, {"ok": False, "code": "tls_verification_failed"}),
])
def test_target_test_of_an_http2_only_target(brevant_factory, tmp_path, relay_platform, ca, certificate, skip, reply):
    target = H2Server(*(ca.server_cert if certificate == "trusted CA" else self_signed()))
    try:
        b = brevant_factory(platform=relay_platform, env={"SSL_CERT_FILE": ca.cert})
        probe = {"scheme": "https", "host": "127.0.0.1", "port": target.port, "tls_insecure_skip_verify": skip}
        status, _, body = b.request("POST", "/api/targets/test", CALLER, json.dumps(probe).encode())
    finally:
        target.stop()
    got = json.loads(body)
    assert status == 200
    assert {k: v for k, v in got.items() if k != "elapsed_ms"} == reply
    if reply["ok"]:
        # The target refuses HEAD; the range GET after it gets the answer.
        asked = [(dict(f)[":method"], dict(f)[":path"], dict(f).get("range")) for f, _ in target.requests]
        assert asked == [("HEAD", "/", None), ("GET", "/", "bytes=0-0")]


# Paths of H2Server that fail the exchange before the answer's headers.
BEFORE_HEADERS = [
    "/rst-before-headers",
    "/goaway-before-headers",
    "/frame-on-stream-zero",
    "/bad-hpack",
    "/oversized-frame",
    "/no-status",
    "/status-099",
    "/status-600",
    "/uppercase-name",
    "/huge-header",
    "/header-block-over-limit",
    "/endless-headers",
    "/indexed-header-flood",
]


# Short test names: pytest names each case's directory after its test, and
# the relay's unix socket path below it must stay within 107 bytes.
@pytest.mark.parametrize("path", BEFORE_HEADERS)
def test_fault_before_headers(brevant_factory, tmp_path, relay_platform, ca, h2server, path):
    """A fault before the answer's headers: the 502 of an unreachable target."""
    b = serve(brevant_factory, tmp_path, relay_platform, ca, h2server.port)
    status, _, body = forward(b, "GET", path)
    assert (status, body) == (502, UNREACHABLE)
    assert request_path(h2server) == path  # spoken to in HTTP/2, so the fault is the target's
    lines = [m for m in b.log_messages() if m.startswith("upstream proxy")]
    assert len(lines) == 1
    assert lines[0].startswith(f"upstream proxy route={ROUTE_ID} target=https://127.0.0.1:{h2server.port}: ")
    # The fault ends the exchange; it is not left to the request's deadline.
    assert "deadline" not in lines[0], lines[0]
    # A header flood is cut off near the header limit, not taken in.
    assert h2server.flooded.get(path, 0) < 32 << 20 < FLOOD_CAP
    if not SANITIZED:
        assert peak_rss_kib(b) < RSS_BOUND_KIB
    assert forward(b, "GET", "/")[::2] == (200, b"hello over h2\n")


# Paths of H2Server (and nginx) whose answer breaks off after its status.
AFTER_STATUS = [
    "/rst-mid-body",
    "/rst-mid-unsized-body",
    "/goaway-mid-body",
    "/close-mid-body",
    "/short-body",
    "/frame-on-stream-zero-mid-body",
    "/corrupt-gzip",
]


def whole_reply(path, route_id=ROUTE_ID, te=None):
    """A forwarded GET's reply as bytes, read until the service closes,
    which it may leave to the request's 30-second deadline."""
    with socket.create_connection(("127.0.0.1", DATA_PORT), timeout=60) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nX-Brevant-Internal: 1\r\nX-Brevant-Route-ID: {route_id}\r\n"
                  "Connection: close\r\n".encode() + (b"Te: " + te + b"\r\n" if te else b"") + b"\r\n")
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    return reply


def is_cut_off(head, body):
    """Whether an HTTP/1.1 reply's body stops short of its framing's end."""
    for line in head.lower().split(b"\r\n"):
        if line.startswith(b"content-length:"):
            return len(body) < int(line.split(b":")[1])
    assert b"transfer-encoding: chunked" in head.lower()
    return not body.endswith(b"0\r\n\r\n")


@pytest.mark.parametrize("path", AFTER_STATUS)
def test_fault_after_status(brevant_factory, tmp_path, relay_platform, ca, h2server, path):
    """A fault after the answer's status: the reply is broken off."""
    b = serve(brevant_factory, tmp_path, relay_platform, ca, h2server.port)
    reply = whole_reply(path)
    assert b"\r\n\r\n" in reply, reply
    head, body = reply.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert is_cut_off(head, body), reply[:300]
    assert request_path(h2server) == path
    read_errors = [m for m in b.log_messages() if "read error during body copy" in m]
    assert len(read_errors) == 1
    # The fault ends the exchange; it is not left to the request's deadline.
    assert "deadline" not in read_errors[0], read_errors[0]
    assert not any(m.startswith("upstream proxy") for m in b.log_messages())
    assert forward(b, "GET", "/")[::2] == (200, b"hello over h2\n")


def test_a_reply_broken_off_at_once_still_carries_its_status(brevant_factory, tmp_path, relay_platform, ca,
                                                             h2server):
    """The target's status and the end of its connection arrive together:
    the reply must still go out before the cut, not vanish with it."""
    serve(brevant_factory, tmp_path, relay_platform, ca, h2server.port)
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        replies = list(pool.map(lambda _: whole_reply("/close-with-the-body"), range(50)))
    heads = [r.split(b"\r\n", 1)[0] for r in replies]
    assert heads == [b"HTTP/1.1 200 OK"] * len(replies), collections.Counter(heads)
    assert all(is_cut_off(*r.split(b"\r\n\r\n", 1)) for r in replies)


def test_gzip_bomb_is_decoded_as_the_client_reads(brevant_factory, tmp_path, relay_platform, ca, h2server):
    b = serve(brevant_factory, tmp_path, relay_platform, ca, h2server.port)
    conn = http.client.HTTPConnection("127.0.0.1", DATA_PORT, timeout=30)
    conn.putrequest("GET", "/gzip-bomb", skip_accept_encoding=True)
    conn.putheader("X-Brevant-Internal", "1")
    conn.putheader("X-Brevant-Route-ID", ROUTE_ID)
    conn.endheaders()
    resp = conn.getresponse()
    assert resp.status == 200 and resp.headers["Content-Encoding"] is None
    start = resp.read(8 << 20)
    assert start == bytes(len(start)) and len(start) == 8 << 20
    # A client that stops reading: the service must not decode ahead of it.
    time.sleep(3)
    if not SANITIZED:
        assert peak_rss_kib(b) < RSS_BOUND_KIB
    conn.close()
    assert request_path(h2server) == "/gzip-bomb"
    assert forward(b, "GET", "/")[::2] == (200, b"hello over h2\n")


def test_header_block_within_the_limit_passes(brevant_factory, tmp_path, relay_platform, ca, h2server):
    b = serve(brevant_factory, tmp_path, relay_platform, ca, h2server.port)
    status, headers, body = forward(b, "GET", "/header-block-within-limit")
    assert (status, body) == (200, b"ok\n")
    assert headers.get_all("X-Big") == ["a" * 4000] * 50


@pytest.mark.parametrize("accept_encoding, content_encoding", [(None, None), ("gzip", "gzip")])
def test_gzip_over_http2(brevant_factory, tmp_path, relay_platform, ca, nginx, accept_encoding, content_encoding):
    b = serve(brevant_factory, tmp_path, relay_platform, ca, nginx.port)
    status, headers, body = forward(b, "GET", "/proto", {"Accept-Encoding": accept_encoding} if accept_encoding else {})
    assert (status, headers["Content-Encoding"]) == (200, content_encoding)
    # Asked for gzip either way: by the service, or by the client itself.
    assert "gzip" in headers.get("X-Asked-Encoding", "")
    assert (gzip.decompress(body) if content_encoding else body) == b"HTTP/2.0\n"


def test_hostile_targets_and_clients_that_leave_leave_nothing_open(brevant_factory, tmp_path, relay_platform, ca,
                                                                   nginx, h2server):
    hostile_id, big_id = ROUTE_ID, "ffffffffffffffffffffffff"
    write_snapshot(tmp_path / "state", [
        stored_route(id=hostile_id, scheme="https", host="127.0.0.1", port=h2server.port),
        stored_route(id=big_id, name="big", host_prefix="big", scheme="https", host="127.0.0.1", port=nginx.port),
    ])
    b = brevant_factory(platform=relay_platform, env={"SSL_CERT_FILE": ca.cert})
    forward(b, "GET", "/")
    forward(b, "GET", "/proto", route_id=big_id)
    baseline, before = b.steady_fds(), b.fd_targets()
    # All at once: the connections of one failure must not hold up another's.
    with concurrent.futures.ThreadPoolExecutor(len(BEFORE_HEADERS + AFTER_STATUS)) as pool:
        list(pool.map(whole_reply, BEFORE_HEADERS + AFTER_STATUS))
    for path, route_id, body in [("/gzip-bomb", hostile_id, b""), ("/big", big_id, b""),
                                 ("/upload", big_id, b"x" * 100000)]:
        # A client that leaves in the middle of a download, or of an upload.
        with socket.create_connection(("127.0.0.1", DATA_PORT)) as s:
            length = "Content-Length: 10000000\r\n" if body else ""
            s.sendall(f"{'POST' if body else 'GET'} {path} HTTP/1.1\r\nHost: x\r\nX-Brevant-Internal: 1\r\n"
                      f"X-Brevant-Route-ID: {route_id}\r\n{length}\r\n".encode() + body)
            if not body:
                s.recv(65536)
    settled = b.settled_fds(baseline, timeout=30)
    after = b.fd_targets()
    assert settled <= baseline, ("left open:", [t for t in set(after) if after.count(t) > before.count(t)])
    assert b.proc.poll() is None
    assert forward(b, "GET", "/proto", route_id=big_id)[2] == b"HTTP/2.0\n"


# Around the copy buffer's sizes as it grows (16 KiB to 256 KiB) and the
# records and frames of the protocols.
BODY_SIZES = [1, 16383, 16384, 16385, 32769, 262143, 262144, 262145, (1 << 20) + 3, (8 << 20) + 5]


def chunked_answer(target):
    """For ScriptedTarget: the body the request's path names by its size,
    in chunks of sizes from 1 byte to 70 KiB."""
    def answer(conn):
        size = int(target.received[-1].split(b" ")[1].rsplit(b"/", 1)[1])
        body, pieces, rng = patterned(size), [], random.Random(size)
        at = 0
        while at < size:
            n = min(rng.randint(1, 70000), size - at)
            pieces.append(b"%x\r\n" % n + body[at:at + n] + b"\r\n")
            at += n
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + b"".join(pieces) + b"0\r\n\r\n")
    return answer


def patterned(size):
    return random.Random(size).randbytes(size)


def serve_patterned_bodies(brevant_factory, tmp_path, relay_platform, ca, kind, sizes):
    """A target of `kind` that answers "/SIZE" with patterned(SIZE), and the
    service forwarding to it; the target, to be stopped."""
    if kind == "http, chunked":
        target = ScriptedTarget(None)
        target.answer = chunked_answer(target)
        serve(brevant_factory, tmp_path, relay_platform, ca, target.port, scheme="http")
        return target
    target = H2Nginx(tmp_path, *ca.server_cert, http2=kind == "https, HTTP/2")
    for size in sizes:
        with open(os.path.join(target.dir, "www", str(size)), "wb") as f:
            f.write(patterned(size))
    plain = kind == "http"
    serve(brevant_factory, tmp_path, relay_platform, ca, target.plain_port if plain else target.port,
          scheme="http" if plain else "https")
    return target


@pytest.mark.parametrize("kind", ["http", "https, HTTP/1.1", "https, HTTP/2", "http, chunked"])
def test_bodies_arrive_whole_at_every_size(brevant_factory, tmp_path, relay_platform, ca, kind):
    target = serve_patterned_bodies(brevant_factory, tmp_path, relay_platform, ca, kind, BODY_SIZES)
    try:
        for size in BODY_SIZES:
            status, _, body = forward(None, "GET", f"/{size}")
            assert (status, len(body), hashlib.sha256(body).digest()) == \
                (200, size, hashlib.sha256(patterned(size)).digest()), size
    finally:
        target.stop()


@pytest.mark.parametrize("kind", ["http", "https, HTTP/1.1", "https, HTTP/2"])
def test_a_slow_reader_gets_every_byte_in_order(brevant_factory, tmp_path, relay_platform, ca, kind):
    # A client with a small receive buffer that reads in small steps: the
    # service's pieces often do not fit at once, and what is left of each
    # must follow it, whether it was copied or moved inside the system.
    size = (4 << 20) + 7
    target = serve_patterned_bodies(brevant_factory, tmp_path, relay_platform, ca, kind, [size])
    try:
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 10)
            s.settimeout(30)
            s.connect(("127.0.0.1", DATA_PORT))
            s.sendall(f"GET /{size} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Brevant-Internal: 1\r\n"
                      f"X-Brevant-Route-ID: {ROUTE_ID}\r\n\r\n".encode())
            head, body = read_until(s, b"\r\n\r\n").split(b"\r\n\r\n", 1)
            pieces = [body]
            for step in itertools.count():
                piece = s.recv(4 << 10)
                if not piece:
                    break
                pieces.append(piece)
                if step % 16 == 0:
                    time.sleep(0.001)
    finally:
        target.stop()
    body = b"".join(pieces)
    assert head.startswith(b"HTTP/1.1 200 ")
    assert (len(body), hashlib.sha256(body).digest()) == (size, hashlib.sha256(patterned(size)).digest())
