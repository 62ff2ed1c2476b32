"""POST /api/targets/test: one request through the caller's device."""
import json

import pytest
from targets import RecordingTarget, SilentTarget

CALLER = {"X-HC-User-ID": "user-1", "X-HC-Device-PeerID": "peer-1"}


def check(b, body, headers=CALLER):
    status, _, data = b.request("POST", "/api/targets/test", headers, json.dumps(body).encode())
    return status, json.loads(data)


@pytest.fixture
def served(brevant_factory, relay_platform):
    return brevant_factory(platform=relay_platform)


@pytest.mark.parametrize("mode, want", [("", 200), ("redirect", 302), ("head-refused", 206)])
def test_any_answer_is_success(served, mode, want):
    target = RecordingTarget(mode=mode)
    try:
        status, reply = check(served, {"scheme": "http", "host": "127.0.0.1", "port": target.port})
    finally:
        target.stop()
    assert status == 200
    assert reply["ok"] is True and reply["status_code"] == want
    assert "code" not in reply
    assert list(reply) == ["ok", "status_code", "elapsed_ms"]
    methods = [(r["method"], dict(r["headers"]).get("Range")) for r in target.requests]
    if mode == "head-refused":
        assert methods == [("HEAD", None), ("GET", "bytes=0-0")]
    else:
        assert methods == [("HEAD", None)]  # a redirect is not followed


def test_silent_target_times_out_near_five_seconds(served):
    target = SilentTarget()
    try:
        status, reply = check(served, {"scheme": "http", "host": "127.0.0.1", "port": target.port})
    finally:
        target.stop()
    assert status == 200
    assert reply["ok"] is False and reply["code"] == "target_timeout"
    # The test's own five seconds, not a longer limit behind it (the
    # handshake's ten); the rest of the margin is for a loaded machine.
    assert 4900 <= reply["elapsed_ms"] < 9000
    assert "status_code" not in reply


def test_refused_connection_is_unreachable(served):
    status, reply = check(served, {"scheme": "http", "host": "127.0.0.1", "port": 9})
    assert (status, reply["ok"], reply["code"]) == (200, False, "target_unreachable")


def test_portal_without_relay_is_unreachable(brevant_factory, platform):
    platform.start_portal("--error", "14:portal down")
    b = brevant_factory(platform=platform)
    status, reply = check(b, {"scheme": "http", "host": "127.0.0.1", "port": 80})
    assert (status, reply["ok"], reply["code"]) == (200, False, "target_unreachable")


@pytest.mark.parametrize("headers, body, status, want", [
    ({"X-HC-User-ID": "user-1"}, {"scheme": "ftp", "host": "127.0.0.1", "port": 80}, 400,
     {"code": "validation_failed", "error": "invalid route configuration", "fields": {"scheme": "scheme_invalid"}}),
    ({"X-HC-User-ID": "user-1"}, {"scheme": "http", "host": "127.0.0.1", "port": 80}, 401,
     {"code": "client_identity_required", "error": "Zorvane client peer identity is required"}),
    (CALLER, {"scheme": "http", "host": "8.8.8.8", "port": 80}, 400,
     {"code": "validation_failed", "error": "invalid route configuration", "fields": {"host": "target_invalid"}}),
    (CALLER, {"scheme": "http", "host": "127.0.0.1", "port": 80, "path": "/"}, 400,
     {"code": "invalid_request", "error": "invalid JSON request"}),
])
def test_refusals(served, headers, body, status, want):
    assert check(served, body, headers) == (status, want)
