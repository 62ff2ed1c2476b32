"""Forwarding through a relay (a real SOCKS5 server) to real targets."""
import concurrent.futures
import hashlib
import http.client
import json
import os
import socket
import ssl
import struct
import time

import pytest
from conftest import DATA_PORT, SANITIZED, read_head, stored_route, wait_until, write_snapshot
from targets import RecordingTarget, ScriptedTarget, SilentTarget, SwitchingEchoTarget

ROUTE_ID = "0a1b2c3d4e5f60718293a4b5"


@pytest.fixture
def target():
    t = RecordingTarget(event_gap=1.0)
    yield t
    t.stop()


def start_with_route(brevant_factory, tmp_path, platform, **route):
    write_snapshot(tmp_path / "state", [stored_route(id=ROUTE_ID, **route)])
    return brevant_factory(platform=platform)


def forward(b, method, path, headers=None, body=None, route_id=ROUTE_ID, timeout=60):
    h = {"X-Brevant-Internal": "1", "X-Brevant-Route-ID": route_id}
    h.update(headers or {})
    conn = http.client.HTTPConnection("127.0.0.1", DATA_PORT, timeout=timeout)
    conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    conn.putheader("Host", "nas-fwd.home.example")
    for k, v in h.items():
        conn.putheader(k, v)
    if body is not None:
        conn.putheader("Content-Length", str(len(body)))
    conn.endheaders(body)
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, resp.headers, data


def test_request_reaches_target_without_platform_headers(brevant_factory, tmp_path, relay_platform, target):
    b = start_with_route(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=target.port)
    status, headers, body = forward(b, "GET", "/x/y?b=2&a=1", {
        "X-HC-User-ID": "user-1",
        "X-HC-Device-PeerID": "peer-1",
        "Zvn-Api-Auth-Token": "secret",
        "X-Forwarded-For": "203.0.113.9",
        "X-Forwarded-Host": "nas-fwd.home.example",
        "X-Forwarded-Proto": "https",
        "Forwarded": "for=203.0.113.9",
        "Cookie": "a=1; HC-Auth-Token=secret; b=2",
        "Accept": "text/html",
    })
    assert (status, body) == (200, b"hello from target\n")
    seen = target.requests[-1]
    assert (seen["method"], seen["path"]) == ("GET", "/x/y?b=2&a=1")
    names = {name.lower(): value for name, value in seen["headers"]}
    assert names["host"] == f"127.0.0.1:{target.port}"
    assert names["cookie"] == "a=1; b=2"
    assert names["accept"] == "text/html"
    for gone in ["x-hc-user-id", "x-hc-device-peerid", "zvn-api-auth-token", "x-forwarded-for", "x-forwarded-host",
                 "x-forwarded-proto", "forwarded", "x-brevant-internal", "x-brevant-route-id", "user-agent"]:
        assert gone not in names, gone


@pytest.mark.parametrize("query, seen", [
    ("a=1;b=2&c=3", "c=3"),
    ("b=2&a=1", "b=2&a=1"),
    ("z=%zz&a=%41", "a=A"),
    ("q=a+b&p=%2F", "q=a+b&p=%2F"),
])
def test_query_clean_up(brevant_factory, tmp_path, relay_platform, target, query, seen):
    b = start_with_route(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=target.port)
    assert forward(b, "GET", "/q?" + query)[0] == 200
    assert target.requests[-1]["path"] == "/q?" + seen


def test_a_route_changed_during_a_request_applies_to_the_next_one(brevant_factory, tmp_path, relay_platform, target):
    """A request in flight keeps the target it was sent to; the next one,
    sent while the first still waits, goes where the route now points."""
    old = SilentTarget()
    try:
        b = start_with_route(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=old.port)
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            first = pool.submit(forward, b, "GET", "/first")
            assert wait_until(lambda: old.conns)
            me = {"X-HC-User-ID": "user-1", "X-HC-Device-PeerID": "peer-1"}
            moved = {"name": "nas", "scheme": "http", "host": "127.0.0.1", "port": target.port, "client_id": "peer-1"}
            status, _, _ = b.request("PUT", f"/api/routes/{ROUTE_ID}", me, json.dumps(moved).encode())
            assert status == 200
            assert forward(b, "GET", "/second")[::2] == (200, b"hello from target\n")
            assert not first.done()
            old.conns[0].sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nold\n")
            assert first.result(timeout=10)[::2] == (200, b"old\n")
        assert [r["path"] for r in target.requests] == ["/second"]
    finally:
        old.stop()


def test_target_error_status_passes_through(brevant_factory, tmp_path, relay_platform, target):
    b = start_with_route(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=target.port)
    status, headers, body = forward(b, "GET", "/status/500")
    assert (status, body) == (500, b"boom\n")
    assert headers["X-Target"] == "yes"
    assert headers["Content-Type"] == "text/plain"


def test_upload_is_streamed_to_target(brevant_factory, tmp_path, relay_platform, target):
    b = start_with_route(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=target.port)
    # What the first exchange sets up once is not counted.
    assert forward(b, "GET", "/")[0] == 200
    before = peak_rss_kib(b)
    payload = bytes(range(256)) * (20 * 4096)  # 20 MiB
    status, _, body = forward(b, "POST", "/upload", body=payload)
    assert (status, body) == (200, hashlib.sha256(payload).hexdigest().encode())
    if not SANITIZED:
        # Less than the body: an upload held whole would show.
        assert peak_rss_kib(b) - before < 16 * 1024


def test_event_stream_arrives_event_by_event(brevant_factory, tmp_path, relay_platform, target):
    b = start_with_route(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=target.port)
    with socket.create_connection(("127.0.0.1", DATA_PORT), timeout=10) as s:
        s.sendall(f"GET /sse HTTP/1.1\r\nHost: x\r\nX-Brevant-Internal: 1\r\nX-Brevant-Route-ID: {ROUTE_ID}\r\n\r\n".encode())
        data = b""
        while b"data: event 0" not in data:
            data += s.recv(65536)
        # The target waits a second between events: the first must not wait for the rest.
        assert b"data: event 1" not in data
        assert b"text/event-stream" in data


def test_unreachable_target_answers_502_and_logs(brevant_factory, tmp_path, relay_platform):
    port = 9  # nothing listens on the discard port
    b = start_with_route(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=port)
    status, headers, body = forward(b, "GET", "/")
    assert (status, body) == (502, b'{"code":"target_unreachable","error":"upstream connection failed"}\n')
    lines = [m for m in b.log_messages() if m.startswith("upstream proxy")]
    assert len(lines) == 1
    assert lines[0].startswith(f"upstream proxy route={ROUTE_ID} target=http://127.0.0.1:{port}: ")


def test_no_relay_answers_502(brevant_factory, tmp_path, platform, target):
    platform.relay_port = 9
    platform.start_portal()
    b = start_with_route(brevant_factory, tmp_path, platform, host="127.0.0.1", port=target.port)
    assert forward(b, "GET", "/")[0] == 502


def peak_rss_kib(b):
    with open(f"/proc/{b.proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's shadow memory and quarantine bound no RSS")
def test_large_download_streams_with_bounded_memory(brevant_factory, tmp_path, relay_platform, target):
    b = start_with_route(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=target.port)
    size = 256 << 20  # four times the bound below
    conn = http.client.HTTPConnection("127.0.0.1", DATA_PORT, timeout=60)
    conn.request("GET", f"/download/{size}", headers={"X-Brevant-Internal": "1", "X-Brevant-Route-ID": ROUTE_ID})
    resp = conn.getresponse()
    assert resp.status == 200 and resp.headers["Content-Length"] == str(size)
    digest, got = hashlib.sha256(), 0
    while chunk := resp.read(1 << 20):
        digest.update(chunk)
        got += len(chunk)
    conn.close()
    assert got == size
    # The target sends one 64 KiB pattern over and over.
    pattern, expected = bytes(range(256)) * 256, hashlib.sha256()
    for _ in range(size // len(pattern)):
        expected.update(pattern)
    assert digest.hexdigest() == expected.hexdigest()
    assert peak_rss_kib(b) < 64 * 1024


def rss_kib(b):
    with open(f"/proc/{b.proc.pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def open_tunnel(first=b""):
    """A client connection switched to the "echo" protocol: the socket, and
    what came after the 101's head."""
    s = socket.create_connection(("127.0.0.1", DATA_PORT), timeout=30)
    s.sendall(f"GET / HTTP/1.1\r\nHost: x\r\nX-Brevant-Internal: 1\r\nX-Brevant-Route-ID: {ROUTE_ID}\r\n"
              "Connection: Upgrade\r\nUpgrade: echo\r\n\r\n".encode() + first)
    head, _, rest = read_head(s).partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 101 "), head
    return s, rest


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's shadow memory and quarantine bound no RSS")
def test_idle_tunnels_hold_no_copy_buffers(brevant_factory, tmp_path, relay_platform):
    # Tunnels, each idle after one large message each way: a tunnel that kept
    # the buffers its message grew would hold them (2 x 64 KiB each).
    tunnels, message = 100, bytes(256 << 10)
    echo = SwitchingEchoTarget()
    opened = []
    try:
        b = start_with_route(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=echo.port)

        def open_idle_tunnel():
            s, got = open_tunnel()
            s.sendall(message)
            while len(got) < len(message):
                got += s.recv(1 << 20)
            assert got == message
            opened.append(s)

        # What is made once, on each event loop's first tunnel, is not the
        # tunnels' to count: a tunnel per thread of the process has served
        # on every loop before the baseline.
        for _ in os.listdir(f"/proc/{b.proc.pid}/task"):
            open_idle_tunnel()
        time.sleep(0.5)
        before = rss_kib(b)
        for _ in range(tunnels):
            open_idle_tunnel()
        time.sleep(1)
        grown = rss_kib(b) - before
    finally:
        for s in opened:
            s.close()
        echo.stop()
    assert grown < tunnels * 64, f"{grown / tunnels:.0f} KiB per idle tunnel"


@pytest.mark.parametrize("tls", [None, ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3], ids=["http", "tls1.2", "tls1.3"])
@pytest.mark.parametrize("half_close", [True, False], ids=["half-close", "close"])
def test_a_tunnel_passes_the_end_of_the_clients_direction_on(brevant_factory, tmp_path, platform, tls, half_close):
    # A target that waits for the client to finish must learn that it has,
    # or the tunnel and its connections stay open for good; after a
    # half-close, what it still sends must reach the client.
    echo = SwitchingEchoTarget(tls=tls, farewell=b"bye")
    try:
        b = start_with_route(brevant_factory, tmp_path, platform.start_dante_relay().start_portal(),
                             host="127.0.0.1", port=echo.port, scheme="https" if tls else "http",
                             tls_insecure_skip_verify=bool(tls))
        # The first forwarded request opens what the process keeps (its way to the portal).
        warm_up, _ = open_tunnel()
        warm_up.close()
        assert echo.ended.wait(30), "the target never saw the client's end"
        echo.ended.clear()
        baseline = b.steady_fds()
        s, got = open_tunnel(b"ping")
        while len(got) < 4:
            got += s.recv(65536)
        assert got == b"ping"
        if half_close:
            s.shutdown(socket.SHUT_WR)
        else:
            s.close()
        assert echo.ended.wait(30), "the target never saw the client's end"
        if half_close:
            got = b""
            while chunk := s.recv(65536):
                got += chunk
            assert got == b"bye"
            s.close()
        assert b.settled_fds(baseline, timeout=30) <= baseline, b.fd_targets()
    finally:
        echo.stop()


def test_an_upgrade_request_sends_its_whole_body_before_the_tunnel(brevant_factory, tmp_path, relay_platform):
    # The target switches before it reads the body; the body still goes out
    # whole, in its framing, and only then the tunnel's bytes.
    body, message = os.urandom(300_000), b"tunnel bytes"
    echo = SwitchingEchoTarget()
    try:
        start_with_route(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=echo.port)
        s = socket.create_connection(("127.0.0.1", DATA_PORT), timeout=30)
        s.sendall(f"POST / HTTP/1.1\r\nHost: x\r\nX-Brevant-Internal: 1\r\nX-Brevant-Route-ID: {ROUTE_ID}\r\n"
                  f"Connection: Upgrade\r\nUpgrade: echo\r\nContent-Length: {len(body)}\r\n\r\n".encode())
        assert echo.switched.wait(30)
        s.sendall(body)
        head, _, got = read_head(s).partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 101 "), head
        s.sendall(message)
        # Read, not waited for the end: the test's relay ends both directions
        # at the first end, which would cut the echo short.
        while len(got) < len(body) + len(message) and (chunk := s.recv(65536)):
            got += chunk
        s.close()
    finally:
        echo.stop()
    assert len(got) == len(body) + len(message)
    assert got == body + message


def test_failures_and_aborted_clients_leave_nothing_open(brevant_factory, tmp_path, relay_platform, target):
    write_snapshot(tmp_path / "state", [
        stored_route(id=ROUTE_ID, host="127.0.0.1", port=target.port),
        stored_route(id="ffffffffffffffffffffffff", name="dead", host_prefix="dead", host="127.0.0.1", port=9),
    ])
    b = brevant_factory(platform=relay_platform)
    forward(b, "GET", "/")
    baseline = b.steady_fds()
    before = b.fd_targets()
    for i in range(20):
        assert forward(b, "GET", "/", route_id="ffffffffffffffffffffffff")[0] == 502
        # A client that leaves in the middle of a download.
        with socket.create_connection(("127.0.0.1", DATA_PORT)) as s:
            s.sendall(f"GET /download/{64 << 20} HTTP/1.1\r\nHost: x\r\nX-Brevant-Internal: 1\r\n"
                      f"X-Brevant-Route-ID: {ROUTE_ID}\r\n\r\n".encode())
            s.recv(65536)
        # A client that leaves in the middle of an upload.
        with socket.create_connection(("127.0.0.1", DATA_PORT)) as s:
            s.sendall(f"POST /upload HTTP/1.1\r\nHost: x\r\nX-Brevant-Internal: 1\r\nContent-Length: 1000000\r\n"
                      f"X-Brevant-Route-ID: {ROUTE_ID}\r\n\r\n".encode() + b"x" * 1000)
    # Generous: under a sanitizer on a busy machine the last closes take a while.
    settled = b.settled_fds(baseline, timeout=30)
    after = b.fd_targets()
    assert settled <= baseline, ("left open:", [t for t in set(after) if after.count(t) > before.count(t)])
    assert forward(b, "GET", "/")[0] == 200


def raw_forward(path="/", extra=b"", connection=b"close"):
    with socket.create_connection(("127.0.0.1", DATA_PORT), timeout=10) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nX-Brevant-Internal: 1\r\nX-Brevant-Route-ID: {ROUTE_ID}\r\n"
                  .encode() + extra + b"Connection: " + connection + b"\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        return data


def test_informational_answers_and_trailers_pass_through(brevant_factory, tmp_path, relay_platform):
    target = ScriptedTarget(b"HTTP/1.1 103 Early Hints\r\nLink: </app.css>; rel=preload\r\n\r\n"
                            b"HTTP/1.1 200 OK\r\nTrailer: X-Checksum\r\nTransfer-Encoding: chunked\r\n\r\n"
                            b"5\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n")
    try:
        b = start_with_route(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=target.port)
        reply = raw_forward(extra=b"Te: trailers, deflate\r\nX-Secret: 1\r\nKeep-Alive: 5\r\n", connection=b"X-Secret, close")
    finally:
        target.stop()
    assert reply.startswith(b"HTTP/1.1 103 Early Hints\r\nLink: </app.css>; rel=preload\r\n\r\nHTTP/1.1 200 OK\r\n")
    head, body = reply.split(b"\r\n\r\n", 2)[1:]
    assert b"Trailer: X-Checksum" in reply
    assert body == b"5\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n"
    sent = target.received[0].lower()
    assert b"te: trailers\r\n" in sent
    for gone in [b"x-secret", b"keep-alive", b"connection: x-secret"]:
        assert gone not in sent


@pytest.mark.parametrize("answer", [
    b"this is not HTTP\r\n\r\n",
    b"",
    b"HTTP/1.1 200 OK\r\nContent-Length: nope\r\n\r\n",
    # Three digits, but no status that can be passed on.
    b"HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n",
    b"HTTP/1.1 600 Odd\r\nContent-Length: 0\r\n\r\n",
])
def test_unusable_answers_give_502(brevant_factory, tmp_path, relay_platform, answer):
    target = ScriptedTarget(answer)
    try:
        b = start_with_route(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=target.port)
        status, _, body = forward(b, "GET", "/")
    finally:
        target.stop()
    assert (status, body) == (502, b'{"code":"target_unreachable","error":"upstream connection failed"}\n')
    assert len([m for m in b.log_messages() if m.startswith("upstream proxy route=")]) == 1


def test_body_that_breaks_off_cuts_the_reply(brevant_factory, tmp_path, relay_platform):
    target = ScriptedTarget(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 50000)
    try:
        b = start_with_route(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=target.port)
        reply = raw_forward()
    finally:
        target.stop()
    head, body = reply.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200 OK") and b"Content-Length: 100000" in head
    assert len(body) < 100000
    assert any("read error during body copy" in m for m in b.log_messages())
    assert not any(m.startswith("upstream proxy") for m in b.log_messages())


def unix_sockets(b):
    """How many of the process's descriptors are unix sockets."""
    with open("/proc/net/unix") as f:
        inodes = {line.split()[6] for line in f.readlines()[1:]}
    return sum(1 for t in b.fd_targets() if t.startswith("socket:[") and t[8:-1] in inodes)


def unread_by_the_service(client):
    """The bytes of `client`'s connection to the data plane that wait in the
    service's receive queue, by the system's count."""
    service, peer = f"0100007F:{DATA_PORT:04X}", f"0100007F:{client.getsockname()[1]:04X}"
    with open("/proc/net/tcp") as f:
        for fields in (line.split() for line in f.readlines()[1:]):
            if (fields[1], fields[2]) == (service, peer):
                return int(fields[4].split(":")[1], 16)
    raise AssertionError("no such connection")


def test_a_client_that_resets_after_a_pipelined_request_ends_a_stalled_exchange(brevant_factory, tmp_path,
                                                                                relay_platform):
    """The watch for the client's going away goes on once the next
    request's bytes have come: a reset after them ends the exchange with a
    stalled target, long before the request's 30-second deadline would."""
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(30)
    try:
        b = start_with_route(brevant_factory, tmp_path, relay_platform, host="127.0.0.1",
                             port=listener.getsockname()[1])
        request = (f"GET / HTTP/1.1\r\nHost: x\r\nX-Brevant-Internal: 1\r\n"
                   f"X-Brevant-Route-ID: {ROUTE_ID}\r\n\r\n").encode()
        client = socket.create_connection(("127.0.0.1", DATA_PORT))
        client.sendall(request)
        stalled, _ = listener.accept()
        with stalled:
            read_head(stalled)
            client.sendall(request)
            # The service has read the pipelined bytes before the reset comes.
            assert wait_until(lambda: unread_by_the_service(client) == 0)
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client.close()
            stalled.settimeout(15)
            try:
                assert stalled.recv(1) == b""
            except ConnectionResetError:
                pass
    finally:
        listener.close()
    assert b.proc.poll() is None


@pytest.mark.parametrize("plane", ["data plane", "target test"])
def test_clients_that_leave_during_the_portal_lookup_leave_no_portal_connection(
        brevant_factory, tmp_path, platform, plane):
    platform.start_portal("--stall")
    b = start_with_route(brevant_factory, tmp_path, platform, host="127.0.0.1", port=9)
    time.sleep(0.5)
    baseline = unix_sockets(b)
    body = b'{"scheme":"http","host":"127.0.0.1","port":9,"client_id":"peer-1"}'
    request = {
        "data plane": (f"GET / HTTP/1.1\r\nHost: x\r\nX-Brevant-Internal: 1\r\n"
                       f"X-Brevant-Route-ID: {ROUTE_ID}\r\n\r\n").encode(),
        "target test": (b"POST /api/targets/test HTTP/1.1\r\nHost: x\r\nX-HC-User-ID: user-1\r\n"
                        b"X-HC-Device-PeerID: peer-1\r\nContent-Length: " + str(len(body)).encode() +
                        b"\r\n\r\n" + body),
    }[plane]
    port = DATA_PORT if plane == "data plane" else 8080
    for n in range(1, 31):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        # The reset comes once the lookup waits at the portal.
        assert wait_until(lambda: len(platform.portal_calls()) >= n)
        # A reset, not a polite close.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    deadline = time.time() + 10
    while unix_sockets(b) > baseline and time.time() < deadline:
        time.sleep(0.2)
    assert unix_sockets(b) <= baseline, b.fd_targets()
    assert b.proc.poll() is None
