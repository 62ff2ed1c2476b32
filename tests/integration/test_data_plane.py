"""The data plane's checks before any forwarding."""
import pytest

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
    # The listening socket's table entry shows the address it is bound to.
    with open("/proc/net/tcp") as f:
        listening = [line.split() for line in f.readlines()[1:] if line.split()[3] == "0A"]
    local = {entry[1] for entry in listening}
    assert "0100007F:1F91" in local  # 127.0.0.1:8081
    assert "00000000:1F91" not in local
