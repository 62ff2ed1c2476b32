"""Running out of file descriptors: the service stops accepting, refuses
the platform calls it has no room for, keeps what it holds working, and
recovers once descriptors come back. The limits are lowered on the running
process with prlimit, so they apply to everything it opens afterwards."""
import socket
import subprocess
import time

import pytest
from conftest import CONTROL_PORT, DATA_PORT, read_head, stored_route, wait_until, write_snapshot
from targets import EchoServer, RecordingTarget

PAGE_ID = "000000000000000000000001"
ECHO_ID = "000000000000000000000002"


def limit_descriptors(b, limit):
    subprocess.run(["prlimit", f"--pid={b.proc.pid}", f"--nofile={limit}:{limit}"], check=True)


def forwarded_get(route_id, path="/"):
    return (f"GET {path} HTTP/1.1\r\nHost: x\r\nX-Brevant-Internal: 1\r\n"
            f"X-Brevant-Route-ID: {route_id}\r\n\r\n").encode()


def open_tunnel(route_id):
    """A WebSocket upgrade through the data plane: the socket once the target
    has switched protocols, else the status line it got instead."""
    s = socket.create_connection(("127.0.0.1", DATA_PORT), timeout=10)
    s.sendall((f"GET /socket HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
               f"X-Brevant-Internal: 1\r\nX-Brevant-Route-ID: {route_id}\r\n\r\n").encode())
    head = read_head(s)
    if head.startswith(b"HTTP/1.1 101 "):
        return s, head
    s.close()
    return None, head.split(b"\r\n", 1)[0]


def echo(s, text):
    """Sends one masked text frame and reads the echoed frame back."""
    data = text.encode()
    mask = b"\x01\x02\x03\x04"
    s.sendall(bytes([0x81, 0x80 | len(data)]) + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(data)))
    frame = b""
    while len(frame) < 2 or len(frame) < 2 + frame[1]:
        chunk = s.recv(65536)
        if not chunk:
            raise AssertionError("tunnel closed")
        frame += chunk
    return frame[2:2 + frame[1]].decode()


@pytest.fixture
def targets():
    page, echo_server = RecordingTarget(), EchoServer()
    yield page, echo_server
    page.stop()
    echo_server.stop()


@pytest.fixture
def served(brevant_factory, tmp_path, relay_platform, targets):
    page, echo_server = targets
    write_snapshot(tmp_path / "state", [
        stored_route(id=PAGE_ID, name="page", host_prefix="page", host="127.0.0.1", port=page.port),
        stored_route(id=ECHO_ID, name="echo", host_prefix="echo", host="127.0.0.1", port=echo_server.port),
    ])
    return brevant_factory(platform=relay_platform)


def test_idle_connections_cannot_exhaust_the_process(served):
    b = served
    # A connection accepted while there was room, for a request made later.
    before = b.steady_fds()
    early = socket.create_connection(("127.0.0.1", DATA_PORT), timeout=30)
    assert wait_until(lambda: b.open_fds() > before)
    limit_descriptors(b, 128)
    idle = [socket.create_connection(("127.0.0.1", CONTROL_PORT)) for _ in range(130)]
    try:
        # The service has taken all it can of them.
        b.steady_fds()
        # No room is left for a portal call: the request fails, the process lives.
        early.sendall(forwarded_get(PAGE_ID))
        assert read_head(early).startswith(b"HTTP/1.1 502 ")
        assert b.proc.poll() is None

        # A new connection waits to be accepted until others close.
        waiting = socket.create_connection(("127.0.0.1", DATA_PORT), timeout=30)
        waiting.sendall(forwarded_get(PAGE_ID))
        waiting.settimeout(1)
        with pytest.raises(socket.timeout):
            waiting.recv(1)
    finally:
        for s in idle:
            s.close()
    waiting.settimeout(30)
    assert read_head(waiting).startswith(b"HTTP/1.1 200 ")
    assert b.proc.poll() is None
    assert b.request("GET", "/healthz")[0] == 200


def test_held_tunnels_survive_exhaustion(served):
    b = served
    # Room for 145 descriptors beyond what the service holds at rest, which
    # grows with the CPUs it may use (each event loop keeps its own).
    limit_descriptors(b, b.steady_fds() + 145)
    tunnels, refusals = [], []
    try:
        # Each tunnel holds two descriptors; keep opening until refused.
        while len(refusals) < 3 and len(tunnels) < 200:
            s, head = open_tunnel(ECHO_ID)
            if s:
                tunnels.append(s)
            else:
                refusals.append(head)
        assert refusals and all(r.startswith(b"HTTP/1.1 502 ") for r in refusals), refusals
        assert len(tunnels) > 40
        assert b.proc.poll() is None
        assert [echo(s, f"still here {i}") for i, s in enumerate(tunnels)] == [
            f"still here {i}" for i in range(len(tunnels))]
    finally:
        for s in tunnels:
            s.close()
    # Once the tunnels are gone, there is room again.
    deadline = time.time() + 10
    while True:
        s, head = open_tunnel(ECHO_ID)
        if s or time.time() > deadline:
            break
        time.sleep(0.2)
    assert s, head
    assert echo(s, "again") == "again"
    s.close()
