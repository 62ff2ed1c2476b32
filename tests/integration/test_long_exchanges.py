"""The 30-second deadline of a forwarded request, and switched protocols
that outlive it. The three exchanges run side by side to share the wait."""
import asyncio
import http.client
import threading
import time

import websockets
from conftest import DATA_PORT, stored_route, write_snapshot
from targets import EchoServer, RecordingTarget, SilentTarget

SILENT_ID = "000000000000000000000001"
SLOW_ID = "000000000000000000000002"
ECHO_ID = "000000000000000000000003"


def route_headers(route_id):
    return {"X-Brevant-Internal": "1", "X-Brevant-Route-ID": route_id}


def timed(results, name, fn):
    started = time.monotonic()
    try:
        results[name] = (fn(), time.monotonic() - started)
    except Exception as e:  # noqa: BLE001 - the test inspects what happened
        results[name] = (e, time.monotonic() - started)


def wait_for_502():
    conn = http.client.HTTPConnection("127.0.0.1", DATA_PORT, timeout=60)
    conn.request("GET", "/", headers=route_headers(SILENT_ID))
    resp = conn.getresponse()
    return resp.status, resp.read()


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


def websocket_past_deadline():
    async def talk():
        uri = f"ws://127.0.0.1:{DATA_PORT}/socket"
        async with websockets.connect(uri, extra_headers=route_headers(ECHO_ID)) as ws:
            await ws.send("first")
            first = await ws.recv()
            await asyncio.sleep(32)
            await ws.send("after the deadline")
            return first, await ws.recv()
    return asyncio.run(talk())


def test_deadline_and_upgrades(brevant_factory, tmp_path, relay_platform):
    silent, slow, echo = SilentTarget(), RecordingTarget(), EchoServer()
    try:
        write_snapshot(tmp_path / "state", [
            stored_route(id=SILENT_ID, name="silent", host_prefix="silent", host="127.0.0.1", port=silent.port),
            stored_route(id=SLOW_ID, name="slow", host_prefix="slow", host="127.0.0.1", port=slow.port),
            stored_route(id=ECHO_ID, name="echo", host_prefix="echo", host="127.0.0.1", port=echo.port),
        ])
        b = brevant_factory(platform=relay_platform)
        results = {}
        threads = [threading.Thread(target=timed, args=(results, name, fn)) for name, fn in
                   [("silent", wait_for_502), ("slow", slow_download), ("echo", websocket_past_deadline)]]
        for t in threads:
            t.start()
        for t in threads:
            t.join(90)
    finally:
        silent.stop()
        slow.stop()
        echo.stop()

    (status, body), seconds = results["silent"]
    assert (status, body) == (502, b'{"code":"target_unreachable","error":"upstream connection failed"}\n')
    assert 29 <= seconds <= 40

    (status, received), seconds = results["slow"]
    assert status == 200
    assert 0 < received < (1 << 20)  # cut off: the whole body takes 100 seconds
    assert 29 <= seconds <= 40

    echoes, seconds = results["echo"]
    assert echoes == ("first", "after the deadline")
    assert seconds >= 32

    assert any(m.startswith(f"upstream proxy route={SILENT_ID} ") for m in b.log_messages())
