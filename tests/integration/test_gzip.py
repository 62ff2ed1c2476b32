"""Gzip between the service and its targets: asked for on a client's behalf
and decoded for it, passed through untouched for a client that chose its own
encodings, never asked for with a range or a HEAD request, and a broken or
endless gzip body never costs the service more than one reply."""
import gzip
import http.client
import socket
import zlib

import pytest
from conftest import DATA_PORT, SANITIZED, stored_route, write_snapshot
from targets import GzipNginx, RecordingTarget, ScriptedTarget, gzip_bomb
from test_forwarding import ROUTE_ID, forward, peak_rss_kib, raw_forward

# A page large enough to take many reads, with text that compresses well.
PAGE = b"".join(b"<p>line %d: the quick brown fox jumps over the lazy dog</p>\n" % i for i in range(20000))
FIRST, SECOND = b"kept compressed, first member\n", b"and the second member\n"


def member(data):
    return gzip.compress(data, mtime=0)


@pytest.fixture
def nginx(tmp_path):
    # two.txt exists only compressed: a client that gets it decoded got it
    # through the service's own decoding.
    n = GzipNginx(tmp_path, {"page.html": PAGE, "static/two.txt.gz": member(FIRST) + member(SECOND)})
    yield n
    n.stop()


def direct(port, path, headers):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.putrequest("GET", path, skip_accept_encoding=True)
    for k, v in headers.items():
        conn.putheader(k, v)
    conn.endheaders()
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, resp.headers, data


def start_with_route(brevant_factory, tmp_path, platform, port):
    write_snapshot(tmp_path / "state", [stored_route(id=ROUTE_ID, host="127.0.0.1", port=port)])
    return brevant_factory(platform=platform)


@pytest.mark.parametrize("path, expected, compressed_length, content_type", [
    ("/page.html", PAGE, False, "text/html"),
    ("/static/two.txt", FIRST + SECOND, True, "text/plain"),
], ids=["compressed on the fly", "kept compressed, two members"])
def test_client_without_accept_encoding_gets_the_decoded_body(brevant_factory, tmp_path, relay_platform, nginx,
                                                              path, expected, compressed_length, content_type):
    # The target really does send gzip, with a length when it keeps the file compressed.
    status, headers, _ = direct(nginx.port, path, {"Accept-Encoding": "gzip"})
    assert (status, headers["Content-Encoding"]) == (200, "gzip")
    assert ("Content-Length" in headers) == compressed_length

    b = start_with_route(brevant_factory, tmp_path, relay_platform, nginx.port)
    status, headers, body = forward(b, "GET", path)
    assert status == 200
    assert body == expected
    assert "Content-Encoding" not in headers
    assert "Content-Length" not in headers
    assert headers["Content-Type"] == content_type


@pytest.mark.parametrize("path", ["/page.html", "/static/two.txt"])
def test_client_with_accept_encoding_gets_the_targets_bytes(brevant_factory, tmp_path, relay_platform, nginx, path):
    b = start_with_route(brevant_factory, tmp_path, relay_platform, nginx.port)
    status, headers, body = forward(b, "GET", path, {"Accept-Encoding": "gzip"})
    d_status, d_headers, d_body = direct(nginx.port, path, {"Accept-Encoding": "gzip"})
    assert (status, body) == (d_status, d_body)
    for name in ("Content-Encoding", "Content-Length", "Content-Type", "ETag", "Vary"):
        assert headers.get(name) == d_headers.get(name), name


@pytest.mark.parametrize("method, headers, seen", [
    ("GET", {}, "gzip"),
    ("GET", {"Range": "bytes=0-9"}, None),
    ("HEAD", {}, None),
    ("GET", {"Accept-Encoding": "br"}, "br"),
    ("GET", {"Accept-Encoding": ""}, "gzip"),
])
def test_gzip_is_asked_for_only_when_the_client_left_it_open(brevant_factory, tmp_path, relay_platform,
                                                              method, headers, seen):
    target = RecordingTarget()
    try:
        b = start_with_route(brevant_factory, tmp_path, relay_platform, target.port)
        status, _, body = forward(b, method, "/", headers)
    finally:
        target.stop()
    assert status == 200
    assert body == (b"" if method == "HEAD" else b"hello from target\n")
    values = [v for k, v in target.requests[-1]["headers"] if k.lower() == "accept-encoding"]
    assert values == ([seen] if seen is not None else [])


def read_reply_head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    return data.split(b"\r\n\r\n", 1)


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's shadow memory and quarantine bound no RSS")
def test_gzip_bomb_leaves_memory_bounded_and_the_service_alive(brevant_factory, tmp_path, relay_platform):
    bomb, target = ScriptedTarget(gzip_bomb), RecordingTarget()
    try:
        write_snapshot(tmp_path / "state", [
            stored_route(id=ROUTE_ID, host="127.0.0.1", port=bomb.port),
            stored_route(id="ffffffffffffffffffffffff", name="calm", host_prefix="calm", host="127.0.0.1",
                         port=target.port),
        ])
        b = brevant_factory(platform=relay_platform)
        assert forward(b, "GET", "/", route_id="ffffffffffffffffffffffff")[0] == 200
        baseline = b.steady_fds()
        for _ in range(2):
            with socket.create_connection(("127.0.0.1", DATA_PORT), timeout=30) as s:
                s.sendall(f"GET / HTTP/1.1\r\nHost: x\r\nX-Brevant-Internal: 1\r\n"
                          f"X-Brevant-Route-ID: {ROUTE_ID}\r\n\r\n".encode())
                head, body = read_reply_head(s)
                assert head.startswith(b"HTTP/1.1 200 OK")
                assert b"Content-Encoding" not in head
                got = len(body)
                # Some hundreds of MiB of zeros from under a MiB of input;
                # then the client stops reading and goes away.
                while got < (384 << 20):
                    chunk = s.recv(1 << 20)
                    assert chunk, "the reply ended early"
                    got += len(chunk)
        assert peak_rss_kib(b) < 64 * 1024
        assert forward(b, "GET", "/", route_id="ffffffffffffffffffffffff")[:3:2] == (200, b"hello from target\n")
        assert b.settled_fds(baseline, timeout=30) <= baseline, b.fd_targets()
        assert b.proc.poll() is None
    finally:
        bomb.stop()
        target.stop()


TEXT = b"decoded before the fault\n" * 40
GOOD = member(TEXT)


def bad_crc(m):
    return m[:-8] + bytes([m[-8] ^ 1]) + m[-7:]


def decoded_before_the_fault(encoded):
    """What a gzip decoder yields from `encoded` before it finds the fault."""
    decoder, out = zlib.decompressobj(31), b""
    try:
        for i in range(len(encoded)):
            out += decoder.decompress(encoded[i:i + 1])
    except zlib.error:
        pass
    return out


def chunked_data(body):
    """The data of a chunked body that was cut off before its last chunk."""
    data = b""
    while body:
        size, _, rest = body.partition(b"\r\n")
        n = int(size, 16)
        assert n > 0 and rest[n:n + 2] == b"\r\n", body[:100]
        data, body = data + rest[:n], rest[n + 2:]
    return data


@pytest.mark.parametrize("encoded, error", [
    (bad_crc(GOOD), "incorrect data check"),
    (GOOD + b"<html>", "incorrect header check"),
    (GOOD[:10] + b"\xff" * 20 + GOOD[30:], "invalid block type"),
    (GOOD[:-12], "unexpected EOF"),
], ids=["bad checksum", "garbage after the member", "corrupt data", "truncated"])
def test_corrupt_gzip_breaks_the_reply_off(brevant_factory, tmp_path, relay_platform, encoded, error):
    target = ScriptedTarget(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n"
                            b"Content-Length: %d\r\n\r\n%s" % (len(encoded), encoded))
    try:
        b = start_with_route(brevant_factory, tmp_path, relay_platform, target.port)
        raw_forward()
        baseline = b.steady_fds()
        replies = [raw_forward() for _ in range(3)]
    finally:
        target.stop()
    # Each reply carries the target's status and what was decoded before
    # the fault, even none, and is cut: the final chunk never comes.
    for reply in replies:
        head, _, body = reply.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 OK"), reply[:300]
        assert b"Content-Encoding" not in head and b"Content-Length" not in head
        assert b"Transfer-Encoding: chunked" in head
        assert chunked_data(body) == decoded_before_the_fault(encoded)
    assert any("read error during body copy" in m and "decode gzip body: " + error in m for m in b.log_messages()), \
        b.log_messages()
    assert b.settled_fds(baseline, timeout=30) <= baseline, b.fd_targets()
