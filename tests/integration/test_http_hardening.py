"""Hostile and odd HTTP on both listeners and from targets: the process stays
up, every refused exchange is answered and closed, and nothing hangs."""
import asyncio
import http.client
import json
import socket
import time

import pytest
import websockets
from conftest import CONTROL_PORT, DATA_PORT, stored_route, wait_until, write_snapshot
from certificates import CertificateAuthority
from targets import EchoServer, ScriptedTarget, TLSNginx
from test_forwarding import ROUTE_ID, forward

CALLER = {"X-HC-User-ID": "user-1", "X-HC-Device-PeerID": "peer-1"}
ROUTE_HEADERS = f"X-Brevant-Internal: 1\r\nX-Brevant-Route-ID: {ROUTE_ID}\r\n".encode()
BAD_GATEWAY = b'{"code":"target_unreachable","error":"upstream connection failed"}\n'
LISTENERS = [CONTROL_PORT, DATA_PORT]


def exchange(data, port=CONTROL_PORT, half_close=False, timeout=5, pause=0):
    """Sends data (a list of pieces is sent with `pause` seconds between them)
    and reads until the server closes or `timeout` passes. Returns the bytes
    read and whether the server closed the connection."""
    pieces = data if isinstance(data, list) else [data]
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        for i, piece in enumerate(pieces):
            if i and pause:
                time.sleep(pause)
            try:
                s.sendall(piece)
            except (BrokenPipeError, ConnectionResetError):
                return b"", True
        if half_close:
            s.shutdown(socket.SHUT_WR)
        received = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                return received, True
            if not chunk:
                return received, True
            received += chunk
        return received, False


def healthy(b):
    return b.request("GET", "/healthz")[0] == 200


def route_with(brevant_factory, tmp_path, platform, env=None, **route):
    write_snapshot(tmp_path / "state", [stored_route(id=ROUTE_ID, **route)])
    return brevant_factory(platform=platform, env=env)


@pytest.fixture
def scripted():
    """ScriptedTarget factory; every target made is stopped at the end."""
    made = []

    def make(answer):
        made.append(ScriptedTarget(answer))
        return made[-1]

    yield make
    for t in made:
        t.stop()


# A header field of 65,534 bytes or more does not fit the header container.
@pytest.mark.parametrize("port", LISTENERS)
@pytest.mark.parametrize("field, refused", [
    (b"X-Big: " + b"a" * 65534, True),
    (b"X" * 65534 + b": v", True),
    (b"X-Big: " + b"a" * 200000, True),
    (b"X-Big: " + b"a" * 65533, False),
], ids=["value-65534", "name-65534", "value-200000", "value-65533"])
def test_huge_header_field_is_refused_and_the_process_lives(brevant, port, field, refused):
    reply, closed = exchange(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + field + b"\r\n\r\n",
                             port)
    if refused:
        assert reply.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n")
    else:
        # The field fits: the request reaches the listener's own answer, the
        # health check here, the route lookup (no such route) there.
        expected = {CONTROL_PORT: b"HTTP/1.1 200 OK\r\n", DATA_PORT: b"HTTP/1.1 404 Not Found\r\n"}[port]
        assert reply.startswith(expected), reply[:100]
    assert closed
    assert healthy(brevant)


@pytest.mark.parametrize("answer", [
    b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * 65534 + b"\r\nContent-Length: 0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\n" + b"X" * 70000 + b": v\r\nContent-Length: 0\r\n\r\n",
], ids=["value", "name"])
def test_huge_header_field_from_a_target_is_a_transport_failure(brevant_factory, tmp_path, relay_platform, scripted,
                                                                 answer):
    target = scripted(answer)
    b = route_with(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=target.port)
    assert forward(b, "GET", "/")[::2] == (502, BAD_GATEWAY)
    probe = {"scheme": "http", "host": "127.0.0.1", "port": target.port}
    status, _, body = b.request("POST", "/api/targets/test", CALLER, json.dumps(probe).encode())
    assert (status, json.loads(body)["code"]) == (200, "target_unreachable")
    assert healthy(b)


def test_huge_trailer_field_from_a_target_cuts_the_reply(brevant_factory, tmp_path, relay_platform, scripted):
    target = scripted(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Big: " +
                      b"a" * 65534 + b"\r\n\r\n")
    b = route_with(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=target.port)
    reply, closed = exchange(b"GET / HTTP/1.1\r\nHost: x\r\n" + ROUTE_HEADERS + b"\r\n", DATA_PORT)
    assert reply.startswith(b"HTTP/1.1 200 OK\r\n")
    assert not reply.endswith(b"0\r\n\r\n")
    assert closed
    assert healthy(b)


def test_an_exception_while_serving_closes_only_that_connection(brevant_factory, tmp_path, relay_platform, scripted):
    # Two announced trailer lists that, joined into one reply header, do not fit it.
    target = scripted(b"HTTP/1.1 200 OK\r\nTrailer: " + b"A" * 40000 + b"\r\nTrailer: " + b"B" * 40000 +
                      b"\r\nContent-Length: 2\r\n\r\nok")
    b = route_with(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=target.port)
    reply, closed = exchange(b"GET / HTTP/1.1\r\nHost: x\r\n" + ROUTE_HEADERS + b"\r\n", DATA_PORT)
    assert (reply, closed) == (b"", True)
    assert any(m.startswith("http: panic serving 127.0.0.1:") for m in b.log_messages())
    assert healthy(b)


# A request body whose framing breaks in the bytes that came with the head:
# the copy to the target fails before it ever waits, and takes only its own
# exchange down with it.
@pytest.mark.parametrize("body", [b"1\r\nabc\r\n0\r\n\r\n", b"zz\r\n", b"5;" + b"x" * 5000 + b"\r\n"],
                         ids=["longer-than-its-size", "no-size", "endless-extension"])
def test_a_request_body_that_breaks_at_once_fails_only_its_exchange(brevant_factory, tmp_path, relay_platform,
                                                                    scripted, body):
    target = scripted(lambda conn: conn.recv(65536))
    b = route_with(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=target.port)
    reply, closed = exchange(b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + ROUTE_HEADERS +
                             b"\r\n" + body, DATA_PORT)
    assert reply.startswith(b"HTTP/1.1 502 Bad Gateway\r\n") and closed
    assert healthy(b)


# A body framed other than by one "chunked" coding or by its length could be
# read one way here and another way by whoever sent it.
SMUGGLED = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.mark.parametrize("port", LISTENERS)
@pytest.mark.parametrize("coding", [b"chunked, identity", b"xchunked", b"identity", b"gzip", b"gzip, chunked"])
def test_unsupported_transfer_encoding_gets_501_and_a_closed_connection(brevant, port, coding):
    reply, closed = exchange(b"POST /api/routes HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding +
                             b"\r\nX-HC-User-ID: user-1\r\n" + ROUTE_HEADERS + b"\r\n" + SMUGGLED, port)
    assert reply == (b"HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     b"Connection: close\r\n\r\nUnsupported transfer encoding")
    assert closed


@pytest.mark.parametrize("port", LISTENERS)
def test_transfer_encoding_in_two_lines_gets_501(brevant, port):
    reply, closed = exchange(b"POST /api/routes HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n"
                             b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + SMUGGLED, port)
    assert reply.startswith(b"HTTP/1.1 501 Not Implemented\r\n") and reply.count(b"HTTP/1.1") == 1
    assert closed


@pytest.mark.parametrize("coding", [b"chunked", b"Chunked"])
def test_chunked_body_is_still_read(brevant, coding):
    body = json.dumps({"scheme": "ftp", "host": "127.0.0.1", "port": 80}).encode()
    reply, closed = exchange(b"POST /api/targets/test HTTP/1.1\r\nHost: x\r\nX-HC-User-ID: user-1\r\n"
                             b"Transfer-Encoding: " + coding + b"\r\nConnection: close\r\n\r\n" +
                             f"{len(body):x}\r\n".encode() + body + b"\r\n0\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 400 Bad Request\r\n")
    assert b'"fields":{"scheme":"scheme_invalid"}' in reply


@pytest.mark.parametrize("port", LISTENERS)
def test_two_host_headers_get_400_and_a_closed_connection(brevant, port):
    reply, closed = exchange(b"GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + SMUGGLED, port)
    assert reply.startswith(b"HTTP/1.1 400 Bad Request\r\n") and reply.count(b"HTTP/1.1") == 1
    assert closed


PLAIN = b"Connection: close\r\n"
WEBSOCKET = b"Connection: Upgrade, close\r\nUpgrade: websocket\r\n"


@pytest.mark.parametrize("request_head, answer", [
    # A plain request answered with a protocol switch.
    (PLAIN, b"HTTP/1.1 101 Switching Protocols\r\n\r\n"),
    (PLAIN, b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"),
    # A switch to something other than what was asked for.
    (WEBSOCKET, b"HTTP/1.1 101 Switching Protocols\r\n\r\n"),
    (WEBSOCKET, b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n"),
], ids=["plain-bare", "plain-websocket", "websocket-bare", "websocket-h2c"])
def test_switch_that_was_not_asked_for_gets_502(brevant_factory, tmp_path, relay_platform, scripted, request_head,
                                                answer):
    target = scripted(answer + b"raw bytes of another protocol")
    b = route_with(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=target.port)
    reply, _ = exchange(b"GET / HTTP/1.1\r\nHost: x\r\n" + ROUTE_HEADERS + request_head + b"\r\n", DATA_PORT)
    assert reply.startswith(b"HTTP/1.1 502 Bad Gateway\r\n")
    assert reply.endswith(BAD_GATEWAY)
    assert b"101" not in reply and b"raw bytes" not in reply
    assert any(m.startswith("upstream proxy route=") for m in b.log_messages())


def test_asked_for_switch_is_taken_over(brevant_factory, tmp_path, relay_platform, scripted):
    target = scripted(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n\r\nhello")
    b = route_with(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=target.port)
    reply, _ = exchange(b"GET / HTTP/1.1\r\nHost: x\r\n" + ROUTE_HEADERS +
                        b"Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n", DATA_PORT, timeout=2)
    assert reply.startswith(b"HTTP/1.1 101 Switching Protocols\r\n") and reply.endswith(b"\r\n\r\nhello")


@pytest.mark.parametrize("san, host, ok", [
    (None, "localhost", False),
    (None, "127.0.0.1", False),
    ("DNS:localhost", "localhost", True),
    ("IP:127.0.0.1", "127.0.0.1", True),
    ("DNS:other.localhost", "localhost", False),
])
def test_certificate_names_come_from_subject_alternative_names_only(brevant_factory, tmp_path, relay_platform, san,
                                                                      host, ok):
    ca = CertificateAuthority(tmp_path)
    cert, key = ca.issue("target", f"/CN={host}", san)
    nginx = TLSNginx(tmp_path, cert=cert, key=key)
    try:
        # The service trusts the test's CA as it trusts the system's roots.
        b = route_with(brevant_factory, tmp_path, relay_platform, env={"SSL_CERT_FILE": ca.cert},
                       scheme="https", host=host, port=nginx.port)
        probe = {"scheme": "https", "host": host, "port": nginx.port}
        status, _, body = b.request("POST", "/api/targets/test", CALLER, json.dumps(probe).encode())
        reply = json.loads(body)
        forwarded = forward(b, "GET", "/")
    finally:
        nginx.stop()
    if ok:
        assert (reply["ok"], reply.get("status_code")) == (True, 200)
        assert forwarded[::2] == (200, b"secure hello\n")
    else:
        assert (reply["ok"], reply["code"]) == (False, "tls_verification_failed")
        assert forwarded[0] == 502


BODY_ENDPOINTS = [("POST", "/api/routes"), ("PUT", f"/api/routes/{ROUTE_ID}"), ("PATCH", f"/api/routes/{ROUTE_ID}"),
                  ("POST", "/api/targets/test")]


@pytest.mark.parametrize("method, path", BODY_ENDPOINTS)
def test_short_body_then_half_close_is_answered_and_closed(brevant, method, path):
    reply, closed = exchange(f"{method} {path} HTTP/1.1\r\nHost: x\r\nX-HC-User-ID: user-1\r\n"
                             "Content-Length: 100\r\n\r\n{\"name\":".encode(), half_close=True)
    assert reply.startswith(b"HTTP/1.1 400 Bad Request\r\n")
    assert b'"invalid JSON request"' in reply
    assert closed


def test_short_body_then_half_close_leaves_no_descriptor(brevant):
    healthy(brevant)
    before = brevant.steady_fds()
    for method, path in BODY_ENDPOINTS * 5:
        exchange(f"{method} {path} HTTP/1.1\r\nHost: x\r\nX-HC-User-ID: user-1\r\n"
                 "Content-Length: 100\r\n\r\n{".encode(), half_close=True, timeout=0.5)
    assert brevant.settled_fds(before) <= before, brevant.fd_targets()


# Short limits for the connection tests: a header must arrive within 0.5 s
# of when the server starts waiting for it, and a kept-alive connection may
# stay silent for 1 s.
SHORT_LIMITS = {"BREVANT_TEST_HEADER_TIMEOUT_MS": "500", "BREVANT_TEST_IDLE_TIMEOUT_MS": "1000"}


@pytest.fixture
def impatient(brevant_factory, tmp_path, relay_platform):
    return brevant_factory(platform=relay_platform, env=SHORT_LIMITS)


@pytest.mark.parametrize("port", LISTENERS)
@pytest.mark.parametrize("pieces", [
    [b""],
    [b"GET /healthz HTTP/1.1\r\nHost: x\r\n"],
    # Trickled out a few bytes at a time: each piece is on time, the header is not.
    [b"GET /healthz HTTP/1.1\r\n"] + [b"X-A: b\r\n"] * 20,
], ids=["silent", "half-header", "trickle"])
def test_a_header_that_does_not_arrive_in_time_closes_the_connection(impatient, port, pieces):
    started = time.monotonic()
    reply, closed = exchange(pieces, port, timeout=6, pause=0.1)
    assert closed and reply == b""
    assert time.monotonic() - started < 4


@pytest.mark.parametrize("port", LISTENERS)
def test_a_header_trickled_byte_by_byte_is_cut_off_in_time(impatient, port):
    # Bytes arrive so often that the limit most likely passes while the
    # server is between two reads of the header, not waiting in one. Past a
    # quarter of the header size limit they slow down, so that only the time
    # limit can end the connection.
    line = b"X-Trickle: " + b"b" * 64 + b"\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        started = time.monotonic()
        closed = False
        sent = s.send(b"GET /healthz HTTP/1.1\r\n")
        while not closed and time.monotonic() - started < 5:
            for byte in line:
                try:
                    sent += s.send(bytes([byte]))
                except (BrokenPipeError, ConnectionResetError):
                    closed = True
                    break
                if sent > 256 << 10:
                    time.sleep(0.001)
    assert closed and time.monotonic() - started < 4


def header_limit_passes(port):
    """Returns once the server has closed a connection, opened now, that
    sends nothing: the header limit has passed since the call."""
    with socket.create_connection(("127.0.0.1", port), timeout=6) as probe:
        assert probe.recv(65536) == b""


@pytest.mark.parametrize("port", LISTENERS)
def test_an_idle_kept_alive_connection_is_closed(impatient, port):
    request = b"GET /healthz HTTP/1.1\r\nHost: x\r\n" + ROUTE_HEADERS + b"\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=6) as s:
        for _ in range(3):
            s.sendall(request)
            assert s.recv(65536).startswith(b"HTTP/1.1 ")
            replied = time.monotonic()
            # Silent for longer than the header limit, as the server itself
            # measures it, and well within the idle limit.
            header_limit_passes(port)
        assert s.recv(65536) == b""
        # Timed from the last answer, not from the end of the sleep, which
        # may oversleep on a loaded machine.
        assert 0.8 < time.monotonic() - replied < 4


def test_a_slow_body_keeps_no_limit(impatient):
    body = json.dumps({"scheme": "ftp", "host": "127.0.0.1", "port": 80}).encode()
    reply, _ = exchange([b"POST /api/targets/test HTTP/1.1\r\nHost: x\r\nX-HC-User-ID: user-1\r\nConnection: close\r\n"
                         b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n", body[:5], body[5:]], pause=1.2)
    assert reply.startswith(b"HTTP/1.1 400 Bad Request\r\n") and b"scheme_invalid" in reply


def test_a_switched_connection_keeps_no_limit(brevant_factory, tmp_path, relay_platform):
    echo = EchoServer()
    try:
        write_snapshot(tmp_path / "state", [stored_route(id=ROUTE_ID, host="127.0.0.1", port=echo.port)])
        brevant_factory(platform=relay_platform, env=SHORT_LIMITS)

        async def talk():
            headers = {"X-Brevant-Internal": "1", "X-Brevant-Route-ID": ROUTE_ID}
            async with websockets.connect(f"ws://127.0.0.1:{DATA_PORT}/", extra_headers=headers,
                                          ping_interval=None) as ws:
                await asyncio.sleep(2.5)
                await ws.send("still here")
                return await ws.recv()

        assert asyncio.run(talk()) == "still here"
    finally:
        echo.stop()


def post_after_continue():
    """Posts "hello" to the route with "Expect: 100-continue", sending the
    body once the service invites it: everything the client received."""
    with socket.create_connection(("127.0.0.1", DATA_PORT), timeout=10) as s:
        s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\n" + ROUTE_HEADERS +
                  b"Expect: 100-continue\r\nContent-Length: 5\r\nConnection: close\r\n\r\n")
        got = b""
        while b"100 Continue\r\n\r\n" not in got:
            chunk = s.recv(65536)
            assert chunk, got
            got += chunk
        s.sendall(b"hello")
        while chunk := s.recv(65536):
            got += chunk
    return got


def test_target_continue_reaches_the_client_once(brevant_factory, tmp_path, relay_platform, scripted):
    target = scripted(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    b = route_with(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=target.port)
    got = post_after_continue()
    assert got.count(b"100 Continue") == 1, got
    assert got.endswith(b"\r\n\r\nok")


def test_a_body_goes_to_a_target_that_never_invites_it_after_a_second(brevant_factory, tmp_path, relay_platform,
                                                                       scripted):
    """A target that ignores "Expect: 100-continue" still gets the body,
    once the service has waited a second for its invitation."""
    waited = []

    def answer(conn):
        started, body = time.monotonic(), b""
        while len(body) < 5:
            chunk = conn.recv(5 - len(body))
            if not chunk:
                return
            body += chunk
        waited.append(time.monotonic() - started)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + body)

    target = scripted(answer)
    route_with(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=target.port)
    got = post_after_continue()
    assert got.count(b"100 Continue") == 1 and got.endswith(b"\r\n\r\nhello"), got
    # A body sent at once would arrive with no wait at all; the margin below
    # a second is for the head's own way through the relay.
    assert waited and waited[0] >= 0.5, waited


def test_no_informational_answers_for_http_1_0(brevant_factory, tmp_path, relay_platform, scripted):
    target = scripted(b"HTTP/1.1 103 Early Hints\r\nLink: </app.css>; rel=preload\r\n\r\n"
                      b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    route_with(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=target.port)
    reply, closed = exchange(b"GET / HTTP/1.0\r\n" + ROUTE_HEADERS + b"\r\n", DATA_PORT)
    assert reply.startswith(b"HTTP/1.1 200 OK\r\n") and reply.endswith(b"\r\n\r\nok")
    assert closed


# The device list waits for the gateway, so the watch for the client's end
# runs while it works, and takes the next request's first bytes when they
# come with this one. However the input then ends, the connection ends with
# it, long before the limit on a header's arrival.
DEVICE_LIST = (b"GET /api/clients HTTP/1.1\r\nHost: x\r\nX-HC-User-ID: user-1\r\n"
               b"X-HC-Device-PeerID: peer-1\r\n\r\n")
NEXT_STARTED = b"GET /healthz HT"


@pytest.fixture
def waiting_handler(platform, brevant_factory):
    platform.start_gateway({"user-1": [{"avoid_use_this_peer_id": "peer-1", "name": "nas"}]})
    return brevant_factory(platform=platform)


def test_input_that_ends_after_the_answer_ends_the_connection(waiting_handler):
    with socket.create_connection(("127.0.0.1", CONTROL_PORT), timeout=5) as s:
        s.sendall(DEVICE_LIST + NEXT_STARTED)
        answer = http.client.HTTPResponse(s)
        answer.begin()
        assert answer.status == 200 and b"peer-1" in answer.read()
        s.shutdown(socket.SHUT_WR)
        assert s.recv(1) == b""


@pytest.mark.parametrize("rest, answers", [(NEXT_STARTED, 1), (b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 2)],
                         ids=["next-request-cut-off", "next-request-whole"])
def test_input_that_ends_with_the_request_ends_the_connection(waiting_handler, rest, answers):
    reply, closed = exchange(DEVICE_LIST + rest, half_close=True)
    assert closed and reply.count(b"HTTP/1.1 ") == answers


@pytest.mark.parametrize("port", LISTENERS)
def test_any_connection_close_line_closes(brevant, port):
    reply, closed = exchange(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n"
                             b"Connection: close\r\n" + ROUTE_HEADERS + b"\r\n", port)
    assert reply.startswith(b"HTTP/1.1 ") and b"Connection: close\r\n" in reply
    assert closed


@pytest.mark.parametrize("lengths, want", [
    (b"Content-Length: 2\r\nContent-Length: 2\r\n", 200),
    (b"Content-Length: 2, 2\r\n", 200),
    (b"Content-Length: 2\r\nContent-Length: 3\r\n", 502),
], ids=["two-equal-lines", "equal-list", "differing"])
def test_duplicate_content_length_from_a_target(brevant_factory, tmp_path, relay_platform, scripted, lengths, want):
    target = scripted(b"HTTP/1.1 200 OK\r\n" + lengths + b"\r\nokk")
    b = route_with(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=target.port)
    reply, _ = exchange(b"GET / HTTP/1.1\r\nHost: x\r\n" + ROUTE_HEADERS + b"Connection: close\r\n\r\n", DATA_PORT)
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 %d " % want)
    if want == 200:
        assert head.lower().count(b"content-length:") == 1 and b"Content-Length: 2" in head
        assert body == b"ok"
    else:
        assert body == BAD_GATEWAY


# Chunked framing that never ends: a size line whose extension goes on, and a
# trailer that does. Bytes are sent until the peer stops taking them, up to
# far more than any limit; the limits are 4 KiB for a line and the header's
# for a trailer (1 MiB for a request, 10 MiB for an answer).
ENDLESS_FRAMING = {"size-line": b"1;x=", "trailer": b"2\r\nok\r\n0\r\nX-Trailer: "}
FRAMING_CAP = 96 << 20
FILLER = b"a" * (1 << 20)


def send_filler(s):
    """Sends FILLER until the connection breaks or FRAMING_CAP is sent: the bytes sent."""
    sent = 0
    try:
        while sent < FRAMING_CAP:
            s.sendall(FILLER)
            sent += len(FILLER)
    except (BrokenPipeError, ConnectionResetError):
        pass
    return sent


def read_reply(s):
    received = b""
    try:
        while chunk := s.recv(65536):
            received += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    return received


@pytest.mark.parametrize("framing", ENDLESS_FRAMING.values(), ids=ENDLESS_FRAMING.keys())
@pytest.mark.parametrize("request_line, answer", [
    # Answered before the body is read; the body is then read to be thrown away.
    (b"GET /healthz", b"HTTP/1.1 200 OK\r\n"),
    (b"POST /api/targets/test", b"HTTP/1.1 400 Bad Request\r\n"),
], ids=["unread", "read"])
def test_endless_chunk_framing_from_a_client_is_refused(brevant, request_line, answer, framing):
    with socket.create_connection(("127.0.0.1", CONTROL_PORT), timeout=10) as s:
        s.sendall(request_line + b" HTTP/1.1\r\nHost: x\r\nX-HC-User-ID: user-1\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n" + framing)
        sent = send_filler(s)
        reply = read_reply(s)
    # What the socket buffers hold on top of the limit is a few MiB at most.
    assert sent < 32 << 20
    assert reply.startswith(answer), reply[:200]
    assert healthy(brevant)


@pytest.mark.parametrize("framing", ENDLESS_FRAMING.values(), ids=ENDLESS_FRAMING.keys())
def test_endless_chunk_framing_from_a_target_cuts_the_reply(brevant_factory, tmp_path, relay_platform, scripted,
                                                            framing):
    sent = []

    def answer(conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + framing)
        sent.append(send_filler(conn))

    target = scripted(answer)
    b = route_with(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=target.port)
    reply, closed = exchange(b"GET / HTTP/1.1\r\nHost: x\r\n" + ROUTE_HEADERS + b"\r\n", DATA_PORT, timeout=30)
    assert reply.startswith(b"HTTP/1.1 200 OK\r\n") and not reply.endswith(b"0\r\n\r\n")
    assert closed
    assert wait_until(lambda: sent)
    assert sent[0] < 48 << 20
    assert healthy(b)


@pytest.mark.parametrize("hints, status", [(1000, 200), (1001, 502)])
def test_informational_answers_are_taken_up_to_a_limit(brevant_factory, tmp_path, relay_platform, scripted, hints,
                                                       status):
    target = scripted(b"HTTP/1.1 103 Early Hints\r\n\r\n" * hints + b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    b = route_with(brevant_factory, tmp_path, relay_platform, host="127.0.0.1", port=target.port)
    reply, closed = exchange(b"GET / HTTP/1.1\r\nHost: x\r\n" + ROUTE_HEADERS + b"Connection: close\r\n\r\n", DATA_PORT)
    answers = reply.split(b"\r\n\r\n")
    assert answers[:1000] == [b"HTTP/1.1 103 Early Hints"] * 1000
    assert answers[1000].startswith(b"HTTP/1.1 %d " % status)
    assert closed
