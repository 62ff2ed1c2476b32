"""https targets: the certificate is checked unless the route says otherwise."""
import json
import time

import pytest
from conftest import stored_route, write_snapshot
from targets import SilentTarget, TLSNginx
from test_forwarding import ROUTE_ID, forward

CALLER = {"X-HC-User-ID": "user-1", "X-HC-Device-PeerID": "peer-1"}


@pytest.fixture
def nginx(tmp_path):
    n = TLSNginx(tmp_path)
    yield n
    n.stop()


def test_self_signed_target_is_refused_until_the_route_skips_verification(brevant_factory, tmp_path, relay_platform,
                                                                           nginx):
    write_snapshot(tmp_path / "state", [stored_route(id=ROUTE_ID, scheme="https", host="127.0.0.1", port=nginx.port)])
    b = brevant_factory(platform=relay_platform)

    probe = {"scheme": "https", "host": "127.0.0.1", "port": nginx.port}
    status, _, body = b.request("POST", "/api/targets/test", CALLER, json.dumps(probe).encode())
    assert json.loads(body)["code"] == "tls_verification_failed"
    status, _, body = forward(b, "GET", "/")
    assert status == 502
    assert any("upstream proxy route=" in m and "certificate" in m for m in b.log_messages())

    probe["tls_insecure_skip_verify"] = True
    status, _, body = b.request("POST", "/api/targets/test", CALLER, json.dumps(probe).encode())
    reply = json.loads(body)
    assert (reply["ok"], reply["status_code"]) == (True, 200)

    update = {"name": "nas", "scheme": "https", "host": "127.0.0.1", "port": nginx.port,
              "tls_insecure_skip_verify": True}
    status, _, body = b.request("PUT", f"/api/routes/{ROUTE_ID}", CALLER, json.dumps(update).encode())
    assert status == 200, body
    assert forward(b, "GET", "/")[::2] == (200, b"secure hello\n")


def test_a_target_that_never_finishes_its_handshake_fails_after_ten_seconds(brevant_factory, tmp_path,
                                                                            relay_platform):
    """The handshake has a limit of its own, well inside the 30-second one of
    the whole exchange."""
    silent = SilentTarget()
    try:
        write_snapshot(tmp_path / "state", [stored_route(id=ROUTE_ID, scheme="https", host="127.0.0.1",
                                                         port=silent.port, tls_insecure_skip_verify=True)])
        b = brevant_factory(platform=relay_platform)
        started = time.monotonic()
        status, _, _ = forward(b, "GET", "/")
        waited = time.monotonic() - started
    finally:
        silent.stop()
    assert status == 502
    assert 9.5 <= waited < 25, waited
    assert any("upstream proxy route=" in m for m in b.log_messages())
