"""The data plane's checks before any forwarding."""
import pytest
from conftest import stored_route, write_snapshot

DATA = 8081


@pytest.mark.parametrize(
    "method, headers, status, body",
    [
        ("CONNECT", {}, 405, b'{"code":"request_failed","error":"CONNECT is not supported"}\n'),
        ("GET", {}, 404, b'{"code":"not_found","error":"not found"}\n'),
        ("GET", {"X-Brevant-Internal": "true"}, 404, b'{"code":"not_found","error":"not found"}\n'),
        ("GET", {"X-Brevant-Internal": "01"}, 404, b'{"code":"not_found","error":"not found"}\n'),
        ("GET", {"X-Brevant-Internal": "1"}, 400, b'{"code":"invalid_request","error":"missing route ID"}\n'),
        ("GET", {"X-Brevant-Internal": "1", "X-Brevant-Route-ID": "  "}, 400,
         b'{"code":"invalid_request","error":"missing route ID"}\n'),
        ("POST", {"X-Brevant-Internal": "1", "X-Brevant-Route-ID": "0123456789abcdef01234567"}, 404,
         b'{"code":"not_found","error":"route not found"}\n'),
    ],
)
def test_refusals(brevant, method, headers, status, body):
    target = "127.0.0.1:443" if method == "CONNECT" else "/x/y?b=2"
    got_status, got_headers, got_body = brevant.request(method, target, headers, port=DATA)
    assert (got_status, got_body) == (status, body)
    assert got_headers["Content-Type"] == "application/json; charset=utf-8"
    assert got_headers["Cache-Control"] == "no-store"


def test_data_plane_listens_on_loopback_only(brevant):
    # A listening socket's table entry shows the address it is bound to; an
    # IPv6 one ([::] takes IPv4 too) is in a table of its own.
    listening = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            listening += [line.split() for line in f.readlines()[1:] if line.split()[3] == "0A"]
    assert {entry[1] for entry in listening if entry[1].endswith(":1F91")} == {"0100007F:1F91"}  # 127.0.0.1:8081


ENABLED_ID = "0a1b2c3d4e5f60718293a4b5"
DISABLED_ID = "1a1b2c3d4e5f60718293a4b5"


@pytest.fixture
def with_routes(brevant_factory, tmp_path):
    write_snapshot(tmp_path / "state", [
        stored_route(id=ENABLED_ID),
        stored_route(id=DISABLED_ID, name="off", host_prefix="off", enabled=False),
    ])
    return brevant_factory()


@pytest.mark.parametrize(
    "route_id, status, body",
    [
        (DISABLED_ID, 404, b'{"code":"not_found","error":"route not found"}\n'),
        (ENABLED_ID.upper(), 404, b'{"code":"not_found","error":"route not found"}\n'),
        # Found despite the blanks; no portal runs here, so forwarding fails.
        ("  " + ENABLED_ID + "  ", 502, b'{"code":"target_unreachable","error":"upstream connection failed"}\n'),
    ],
)
def test_route_lookup(with_routes, route_id, status, body):
    headers = {"X-Brevant-Internal": "1", "X-Brevant-Route-ID": route_id}
    got_status, _, got_body = with_routes.request("GET", "/", headers, port=DATA)
    assert (got_status, got_body) == (status, body)
