"""The control plane's router, health check, identity check and HTTP handling."""
import concurrent.futures
import json
import os
import socket

import pytest
from conftest import freezable_disk, wait_until

JSON_TYPE = "application/json; charset=utf-8"


def test_health_get_and_head(brevant):
    status, headers, body = brevant.request("GET", "/healthz")
    assert (status, body) == (200, b'{"status":"ok"}\n')
    assert headers["Content-Type"] == JSON_TYPE
    assert headers["Cache-Control"] == "no-store"
    assert headers["Content-Length"] == "16"
    assert headers["Date"]

    status, head_headers, body = brevant.request("HEAD", "/healthz")
    assert (status, body) == (200, b"")
    assert head_headers["Content-Type"] == JSON_TYPE
    assert head_headers["Content-Length"] == "16"


@pytest.mark.parametrize(
    "method, path, allow",
    [
        ("POST", "/healthz", "GET, HEAD"),
        ("DELETE", "/api/routes", "GET, HEAD, POST"),
        ("POST", "/api/routes/abc", "DELETE, GET, HEAD, PATCH, PUT"),
        ("PUT", "/anything", "GET, HEAD"),
        ("GET", "/api/targets/test", None),
    ],
)
def test_method_not_allowed(brevant, method, path, allow):
    status, headers, body = brevant.request(method, path)
    if allow is None:
        # Not a method refused: the console page's catch-all takes it, and
        # asks who calls.
        assert status == 401
        return
    assert status == 405
    assert headers["Allow"] == allow
    assert headers["Content-Type"] == "text/plain; charset=utf-8"
    assert headers["X-Content-Type-Options"] == "nosniff"
    assert body == b"Method Not Allowed\n"


@pytest.mark.parametrize(
    "method, target, location, body",
    [
        ("GET", "/assets", "/assets/", b'<a href="/assets/">Moved Permanently</a>.\n\n'),
        ("GET", "/x/../healthz", "/healthz", b'<a href="/healthz">Moved Permanently</a>.\n\n'),
        ("GET", "/x/../healthz?a=1&b", "/healthz?a=1&b", b'<a href="/healthz?a=1&amp;b">Moved Permanently</a>.\n\n'),
        ("POST", "//api/routes", "/api/routes", b""),
        ("HEAD", "/assets", "/assets/", b""),
    ],
)
def test_redirect_to_clean_path(brevant, method, target, location, body):
    status, headers, got = brevant.request(method, target)
    assert status == 301
    assert headers["Location"] == location
    assert got == body


def test_identity_required(brevant):
    status, headers, body = brevant.request("GET", "/api/routes", {"X-HC-User-ID": "   "})
    assert status == 401
    assert body == b'{"code":"unauthorized","error":"Zorvane authentication is required"}\n'
    assert headers["Content-Type"] == JSON_TYPE
    assert headers["Cache-Control"] == "no-store"

    status, _, _ = brevant.request("GET", "/api/routes")
    assert status == 401
    status, _, body = brevant.request("GET", "/api/routes", {"x-hc-user-id": "user-1"})
    assert status == 200 and json.loads(body)["routes"] == []


def test_persistent_connection_serves_many_requests(brevant):
    with socket.create_connection(("127.0.0.1", 8080)) as s:
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n" * 3)
        data = b""
        while data.count(b'{"status":"ok"}') < 3:
            chunk = s.recv(65536)
            assert chunk
            data += chunk
    assert data.count(b"HTTP/1.1 200 OK") == 3


@pytest.mark.parametrize("who, body, answer", [
    # Refused for want of a device peer ID, but only once the body is read.
    (b"X-HC-User-ID: u\r\n", b"{}", b"HTTP/1.1 401 "),
    (b"X-HC-User-ID: alice\r\nX-HC-Device-PeerID: p\r\n",
     b'{"name": "nas", "scheme": "http", "host": "192.168.1.10", "port": 5000}', b"HTTP/1.1 201 Created"),
], ids=["refused", "created"])
def test_expect_continue_is_answered_before_the_body(brevant, who, body, answer):
    with socket.create_connection(("127.0.0.1", 8080), timeout=5) as s:
        s.sendall(b"POST /api/routes HTTP/1.1\r\nHost: x\r\n" + who +
                  b"Expect: 100-continue\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n")
        # The handler reads the body, so the client is invited to send it.
        assert s.recv(65536) == b"HTTP/1.1 100 Continue\r\n\r\n"
        s.sendall(body)
        assert s.recv(65536).startswith(answer)


def test_chunked_bodies(brevant):
    with socket.create_connection(("127.0.0.1", 8080), timeout=5) as s:
        s.sendall(b"POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                  b"3\r\nabc\r\n0\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        while b'{"status":"ok"}' not in data:
            chunk = s.recv(65536)
            assert chunk
            data += chunk
        assert data.startswith(b"HTTP/1.1 405 ")


@pytest.mark.parametrize(
    "raw, status",
    [
        (b"GARBAGE\r\n\r\n", b"400 Bad Request"),
        (b"GET /healthz HTTP/1.1\r\nBad Header\r\n\r\n", b"400 Bad Request"),
        (b"GET /healthz HTTP/1.1\r\n\r\n", b"400 Bad Request: missing required Host header"),
        (b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 21) + b"\r\n\r\n",
         b"431 Request Header Fields Too Large"),
        (b"GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n", b"400 Bad Request"),
    ],
)
def test_malformed_requests_get_4xx_and_close(brevant, raw, status):
    reply = brevant.raw(raw)
    assert reply.startswith(b"HTTP/1.1 " + status.split(b":")[0])
    assert b"Connection: close" in reply
    assert reply.endswith(status)
    assert brevant.request("GET", "/healthz")[0] == 200


def test_bad_clients_leave_no_descriptors_behind(brevant):
    brevant.request("GET", "/healthz")
    before = brevant.steady_fds()
    for i in range(50):
        with socket.create_connection(("127.0.0.1", 8080)) as s:
            kind = i % 4
            if kind == 0:
                s.sendall(b"GET /heal")  # request cut off mid-line
            elif kind == 1:
                s.sendall(b"POST /api/routes HTTP/1.1\r\nHost: x\r\nX-HC-User-ID: u\r\nContent-Length: 100\r\n\r\n{")
            elif kind == 2:
                s.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")  # a TLS hello
            else:
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
    assert brevant.settled_fds(before) <= before, brevant.fd_targets()
    assert brevant.request("GET", "/healthz")[0] == 200


@pytest.mark.skipif(os.getuid() != 0, reason="mounting and freezing a file system needs root")
def test_health_answers_while_writers_wait_for_the_disk(brevant_factory, tmp_path):
    """Writers wait for the disk one after another; neither they nor their
    disk may keep the service from answering anything else."""
    state = tmp_path / "state"
    who = {"X-HC-User-ID": "alice", "X-HC-Device-PeerID": "alice-peer"}
    with freezable_disk(state, tmp_path) as disk:
        b = brevant_factory(state_dir=state)
        status, _, body = b.request("POST", "/api/routes", who, json.dumps(
            {"name": "nas", "scheme": "http", "host": "192.168.1.10", "port": 5000}))
        assert status == 201
        rid = json.loads(body)["id"]
        baseline = b.steady_fds()
        disk.freeze()
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            toggles = [pool.submit(b.request, "PATCH", f"/api/routes/{rid}", who, json.dumps({"enabled": i % 2 == 0}),
                                   timeout=60) for i in range(4)]
            # All four are in the service, holding their connections.
            assert wait_until(lambda: b.open_fds() >= baseline + 4)
            assert not any(t.done() for t in toggles)
            # More than there are I/O threads are waiting: the health check
            # still has a thread to run on.
            for _ in range(3):
                assert b.request("GET", "/healthz", timeout=10)[0] == 200
            disk.thaw()
            assert [t.result()[0] for t in toggles] == [200] * 4
        assert b.request("GET", "/api/routes", who)[0] == 200
        b.stop()
