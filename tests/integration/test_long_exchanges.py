"""The 30-second deadline of a forwarded request, and switched protocols
(WebSocket and any other) that outlive it. The exchanges run side by side
to share the wait."""
import asyncio
import functools
import http.client
import socket
import threading
import time

import websockets
from conftest import DATA_PORT, read_head, stored_route, write_snapshot
from targets import EchoServer, RecordingTarget, SilentTarget, SwitchingEchoTarget

SILENT_ID = "000000000000000000000001"
SLOW_ID = "000000000000000000000002"
ECHO_ID = "000000000000000000000003"
SWITCH_ID = "000000000000000000000004"


def route_headers(route_id):
    return {"X-Brevant-Internal": "1", "X-Brevant-Route-ID": route_id}


def timed(results, name, fn):
    started = time.monotonic()
    try:
        results[name] = (fn(), time.monotonic() - started)
    except Exception as e:  # noqa: BLE001 - the test inspects what happened
        results[name] = (e, time.monotonic() - started)


def wait_for_502(deadline_passed):
    conn = http.client.HTTPConnection("127.0.0.1", DATA_PORT, timeout=60)
    conn.request("GET", "/", headers=route_headers(SILENT_ID))
    resp = conn.getresponse()
    try:
        return resp.status, resp.read()
    finally:
        deadline_passed.set()


def slow_download():
    conn = http.client.HTTPConnection("127.0.0.1", DATA_PORT, timeout=60)
    conn.request("GET", "/slow-download", headers=route_headers(SLOW_ID))
    resp = conn.getresponse()
    got = 0
    try:
        while chunk := resp.read(1024):
            got += len(chunk)
    except http.client.IncompleteRead as e:
        got += len(e.partial)
    return resp.status, got


def websocket_past_deadline(switched, deadline_passed):
    async def talk():
        uri = f"ws://127.0.0.1:{DATA_PORT}/socket"
        async with websockets.connect(uri, extra_headers=route_headers(ECHO_ID)) as ws:
            await ws.send("first")
            first = await ws.recv()
            switched.set()
            await asyncio.get_running_loop().run_in_executor(None, deadline_passed.wait, 60)
            await ws.send("after the deadline")
            return first, await ws.recv()
    return asyncio.run(talk())


def other_protocol_past_deadline(switched, deadline_passed):
    """A switch to a protocol that is not WebSocket lifts the deadline too."""
    with socket.create_connection(("127.0.0.1", DATA_PORT), timeout=60) as s:
        s.sendall(f"GET / HTTP/1.1\r\nHost: x\r\nX-Brevant-Internal: 1\r\nX-Brevant-Route-ID: {SWITCH_ID}\r\n"
                  "Connection: Upgrade\r\nUpgrade: echo\r\n\r\n".encode())
        head, _, echoed = read_head(s).partition(b"\r\n\r\n")
        switched.set()
        deadline_passed.wait(60)
        s.sendall(b"after the deadline")
        while len(echoed) < len(b"after the deadline"):
            chunk = s.recv(65536)
            if not chunk:
                break
            echoed += chunk
        return head.split(b"\r\n")[0], echoed


def test_deadline_and_upgrades(brevant_factory, tmp_path, relay_platform):
    silent, slow, echo, switch = SilentTarget(), RecordingTarget(), EchoServer(), SwitchingEchoTarget()
    try:
        write_snapshot(tmp_path / "state", [
            stored_route(id=SILENT_ID, name="silent", host_prefix="silent", host="127.0.0.1", port=silent.port),
            stored_route(id=SLOW_ID, name="slow", host_prefix="slow", host="127.0.0.1", port=slow.port),
            stored_route(id=ECHO_ID, name="echo", host_prefix="echo", host="127.0.0.1", port=echo.port),
            stored_route(id=SWITCH_ID, name="switch", host_prefix="switch", host="127.0.0.1", port=switch.port),
        ])
        b = brevant_factory(platform=relay_platform)
        results = {}
        # The switched exchanges start first, so that their deadlines have
        # passed once the silent request, started after them, meets its own:
        # only then do they send again.
        switched = [threading.Event(), threading.Event()]
        deadline_passed = threading.Event()
        tunnels = [threading.Thread(target=timed, args=(results, name, functools.partial(fn, e, deadline_passed)))
                   for name, fn, e in [("echo", websocket_past_deadline, switched[0]),
                                       ("switch", other_protocol_past_deadline, switched[1])]]
        for t in tunnels:
            t.start()
        for e in switched:
            e.wait(10)
        requests = [threading.Thread(target=timed, args=(results, name, fn)) for name, fn in
                    [("silent", functools.partial(wait_for_502, deadline_passed)), ("slow", slow_download)]]
        for t in requests:
            t.start()
        for t in tunnels + requests:
            t.join(90)
    finally:
        silent.stop()
        slow.stop()
        echo.stop()
        switch.stop()

    (status, body), seconds = results["silent"]
    assert (status, body) == (502, b'{"code":"target_unreachable","error":"upstream connection failed"}\n')
    assert 29 <= seconds <= 40

    (status, received), seconds = results["slow"]
    assert status == 200
    assert 0 < received < (1 << 20)  # cut off: the whole body takes 100 seconds
    assert 29 <= seconds <= 40

    echoes, _ = results["echo"]
    assert echoes == ("first", "after the deadline")

    (status_line, echoed), _ = results["switch"]
    assert status_line.startswith(b"HTTP/1.1 101 ") and echoed == b"after the deadline"

    assert any(m.startswith(f"upstream proxy route={SILENT_ID} ") for m in b.log_messages())
