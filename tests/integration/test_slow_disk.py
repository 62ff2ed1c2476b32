"""Route changes on a disk that stops answering: a state directory on a file
system of its own, frozen as a stalled fsync on an SD card or a sleeping disk
would be. Forwarding, listing and health must go on meanwhile."""
import concurrent.futures
import http.client
import json
import os
import socket

import pytest
from conftest import CONTROL_PORT, DATA_PORT, freezable_disk, stored_route, wait_until, write_snapshot
from targets import RecordingTarget

USER = {"X-HC-User-ID": "user-1", "X-HC-Device-PeerID": "peer-1"}
FORWARDED = "0a1b2c3d4e5f60718293a4b5"
OTHER = "0a1b2c3d4e5f60718293a4b6"
# Long enough for a sanitizer build to answer; a reader stuck behind the
# frozen writer would wait until the thaw, far longer.
PATIENCE = 5


def call(method, path, body=None, port=CONTROL_PORT, headers=None, timeout=PATIENCE):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        data = None if body is None else json.dumps(body).encode()
        conn.request(method, path, body=data, headers={**USER, **(headers or {})})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def forward(route_id):
    return call("GET", "/page", port=DATA_PORT,
                headers={"X-Brevant-Internal": "1", "X-Brevant-Route-ID": route_id})[0]


def listed():
    status, body = call("GET", "/api/routes")
    assert status == 200
    return {r["id"]: r["enabled"] for r in json.loads(body)["routes"]}


def toggle_and_leave(b, route_id, enabled):
    """Sends a toggle and, once the service holds the connection, closes it
    without waiting for the reply."""
    body = json.dumps({"enabled": enabled}).encode()
    before = b.open_fds()
    with socket.create_connection(("127.0.0.1", CONTROL_PORT)) as s:
        s.sendall(f"PATCH /api/routes/{route_id} HTTP/1.1\r\nHost: x\r\nX-HC-User-ID: user-1\r\n"
                  f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        assert wait_until(lambda: b.open_fds() > before), "the service never took the connection"


@pytest.mark.skipif(os.getuid() != 0, reason="mounting and freezing a file system needs root")
def test_a_frozen_disk_holds_up_only_the_writers(brevant_factory, relay_platform, tmp_path):
    state = tmp_path / "state"
    target = RecordingTarget()
    with freezable_disk(state, tmp_path) as disk:
        write_snapshot(state, [stored_route(id=FORWARDED, host="127.0.0.1", port=target.port),
                               stored_route(id=OTHER, name="cam", host_prefix="cam")])
        b = brevant_factory(state_dir=state, platform=relay_platform)
        assert forward(FORWARDED) == 200

        disk.freeze()
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            try:
                # The writer stalls on the disk while it holds the writers' turn.
                stalled = pool.submit(call, "PATCH", f"/api/routes/{FORWARDED}", {"enabled": False}, timeout=120)
                with pytest.raises(concurrent.futures.TimeoutError):
                    stalled.result(timeout=1)
                # Readers see the table as it was, without waiting.
                assert forward(FORWARDED) == 200
                assert listed() == {FORWARDED: True, OTHER: True}
                assert call("GET", "/healthz", headers={}) == (200, b'{"status":"ok"}\n')
                # A writer whose client leaves while it waits its turn gives
                # the turn up: its change is never made. The server closing
                # that connection shows the wait has ended, before the thaw.
                before = b.open_fds()
                toggle_and_leave(b, OTHER, False)
                assert b.settled_fds(before, timeout=30) <= before, b.fd_targets()
                assert forward(FORWARDED) == 200
            finally:
                disk.thaw()
            status, body = stalled.result(timeout=60)
        assert status == 200 and json.loads(body)["enabled"] is False
        assert forward(FORWARDED) == 404
        assert listed() == {FORWARDED: False, OTHER: True}

        b.stop()
        b.start()
        assert listed() == {FORWARDED: False, OTHER: True}
        b.stop()
    target.stop()
