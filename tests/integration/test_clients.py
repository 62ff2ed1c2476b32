"""The device list and the client authorizer against the gateway stand-in,
over both transports: the platform's unix socket with mutual TLS, and plain
TCP named by ZVNAPP_API_GATEWAY_ADDRESS."""
import json
import os
import socket
import threading
import time

import pytest

from conftest import free_port, make_certs, wait_until

UNAVAILABLE = b'{"code":"clients_unavailable","error":"unable to load Zorvane clients"}\n'
NOT_OWNED = b'{"code":"client_not_owned","error":"client is not owned by the current user"}\n'
UNNAMED = "未命名客户端"

DEVICES = {
    "user-1": [
        {"avoid_use_this_peer_id": " peer-nas ", "remark_name": "  ", "name": "NAS", "model": "X1",
         "is_online": True, "binding_time": "2024-01-02T03:04:05Z", "is_wifi": False},
        {"avoid_use_this_peer_id": "peer-tv", "remark_name": " Living room ", "name": "TV", "model": "T9"},
        {"avoid_use_this_peer_id": " \t ", "name": "Ghost", "model": "G1", "is_online": True},
        {"avoid_use_this_peer_id": "peer-bare", "remark_name": " ", "name": "", "model": "  "},
        {"avoid_use_this_peer_id": "peer-tv", "name": "TV again"},
    ],
    "user-2": [{"avoid_use_this_peer_id": "peer-other", "name": "Other"}],
}

# The gateway's devices of user-1 as the list shows them: trimmed peer IDs,
# the first usable name, the model as received, blank peer IDs left out,
# duplicates kept, the gateway's order.
USER_1_CLIENTS = [
    {"peer_id": "peer-nas", "name": "NAS", "model": "X1", "online": True},
    {"peer_id": "peer-tv", "name": "Living room", "model": "T9", "online": False},
    {"peer_id": "peer-bare", "name": UNNAMED, "model": "  ", "online": False},
    {"peer_id": "peer-tv", "name": "TV again", "model": "", "online": False},
]


def user(uid, peer=None):
    headers = {"X-HC-User-ID": uid}
    if peer is not None:
        headers["X-HC-Device-PeerID"] = peer
    return headers


def route_body(name, client_id=None):
    body = {"name": name, "scheme": "http", "host": "192.168.1.10", "port": 5000}
    if client_id is not None:
        body["client_id"] = client_id
    return json.dumps(body)


def gateway_env(platform, transport):
    if transport == "tcp":
        return {"ZVNAPP_API_GATEWAY_ADDRESS": f"127.0.0.1:{platform.gateway_port}"}
    return {}


@pytest.fixture(params=["unix-tls", "tcp"])
def transport(request):
    return request.param


@pytest.fixture
def served(platform, brevant_factory, transport):
    """Brevant with a gateway that lists DEVICES over the transport."""
    platform.start_gateway(DEVICES, tcp=transport == "tcp")
    return brevant_factory(env=gateway_env(platform, transport), platform=platform)


def test_device_list_names_trims_and_keeps_order(served, platform, transport):
    status, headers, body = served.request("GET", "/api/clients", user("user-1", " peer-own "))
    assert status == 200
    assert headers["Content-Type"] == "application/json; charset=utf-8"
    assert headers["Cache-Control"] == "no-store"
    assert json.loads(body) == {"clients": USER_1_CLIENTS, "current_peer_id": "peer-own"}
    assert body.startswith(b'{"clients":[{"peer_id":"peer-nas","name":"NAS","model":"X1","online":true},')

    status, _, body = served.request("GET", "/api/clients", user("user-3"))
    assert (status, body) == (200, b'{"clients":[],"current_peer_id":""}\n')

    # Over TLS the gateway saw the application's certificate; over TCP none.
    caller = "app" if transport == "unix-tls" else ""
    assert platform.gateway_calls() == [f"ListEndDevices uid=user-1 caller={caller}",
                                        f"ListEndDevices uid=user-3 caller={caller}"]
    assert served.log_messages()[2:] == []


def test_device_list_needs_identity_and_asks_afresh(served, platform):
    status, _, body = served.request("GET", "/api/clients", {"X-HC-User-ID": "  "})
    assert status == 401
    assert platform.gateway_calls() == []

    platform.write_devices({"user-1": [{"avoid_use_this_peer_id": "peer-new", "name": "New", "is_online": True}]})
    _, _, body = served.request("GET", "/api/clients", user("user-1"))
    assert json.loads(body)["clients"] == [{"peer_id": "peer-new", "name": "New", "model": "", "online": True}]


@pytest.mark.parametrize(
    "caller_peer, client_id, status",
    [
        ("peer-own", "peer-nas", 201),      # listed for the caller, after trimming
        ("peer-own", " peer-tv ", 201),     # the body's client ID is trimmed before the question
        (None, "peer-bare", 201),
        ("peer-own", "peer-other", 403),    # another user's device
        ("peer-own", "PEER-NAS", 403),      # no case folding
        ("peer-own", "Ghost", 403),         # a device without a peer ID can never be used
        ("peer-own", None, 201),            # the caller's own device needs no question
    ],
)
def test_route_creation_asks_the_gateway(served, platform, caller_peer, client_id, status):
    got, _, body = served.request("POST", "/api/routes", user("user-1", caller_peer), route_body("nas", client_id))
    assert got == status, body
    if status == 403:
        assert body == NOT_OWNED
    else:
        assert json.loads(body)["client_id"] == (client_id or caller_peer).strip()
    asked = [] if client_id is None else ["user-1"]
    assert [call.split()[1][4:] for call in platform.gateway_calls()] == asked


def test_route_update_to_another_users_device_is_refused(served):
    status, _, body = served.request("POST", "/api/routes", user("user-1"), route_body("nas", "peer-nas"))
    assert status == 201
    route_id = json.loads(body)["id"]
    status, _, body = served.request("PUT", f"/api/routes/{route_id}", user("user-1"),
                                     route_body("nas", "peer-other"))
    assert (status, body) == (403, NOT_OWNED)
    status, _, body = served.request("PUT", f"/api/routes/{route_id}", user("user-1"), route_body("nas", "peer-tv"))
    assert status == 200
    assert json.loads(body)["client_id"] == "peer-tv"


def request_in_background(b, method, path, headers, body=None):
    """Starts a request on a thread; the result is filled in when it ends."""
    result = {"started": time.monotonic()}

    def run():
        try:
            result["reply"] = b.request(method, path, headers, body, timeout=60)
        except Exception as e:  # noqa: BLE001 - shown by the test's assertion
            result["reply"] = (repr(e), b.proc.poll(), b.log())
        result["ended"] = time.monotonic()

    thread = threading.Thread(target=run)
    thread.start()
    return thread, result


FAILURES = [
    ("unix-tls", "down"),
    ("tcp", "down"),
    ("unix-tls", "stall"),
    ("tcp", "stall"),
    ("unix-tls", "garbage"),
    ("tcp", "garbage"),
    ("unix-tls", "foreign-ca"),  # the gateway's chain does not end at the platform's root
    ("tcp", "no-certs"),         # the certificate files are read also for a plain connection
]


# The one failure that waits out the real ten-second bound; the others wait
# out a shortened one.
REAL_BOUND = ("unix-tls", "stall")


@pytest.mark.parametrize("transport, failure", FAILURES)
def test_gateway_failures_answer_503_and_refuse_without_blocking_others(
        platform, brevant_factory, tmp_path, transport, failure):
    if failure == "down":
        make_certs(platform.root)
        platform.gateway_port = free_port()  # nothing listens there, and no socket exists
    elif failure == "foreign-ca":
        make_certs(tmp_path / "stranger", authority="stranger")
        platform.start_gateway(DEVICES, certs_from=tmp_path / "stranger")
    else:
        mode = {"stall": "--stall", "garbage": "--garbage"}.get(failure)
        platform.start_gateway(DEVICES, tcp=transport == "tcp", mode=mode)
    if failure == "no-certs":
        os.unlink(os.path.join(platform.root, "zvnapp/run/certs/app.key"))
    env = gateway_env(platform, transport)
    bound = 10 if (transport, failure) == REAL_BOUND else 3
    env["BREVANT_TEST_GATEWAY_WAIT_MS"] = str(bound * 1000)
    b = brevant_factory(env=env, platform=platform)
    baseline = b.steady_fds()

    listing = request_in_background(b, "GET", "/api/clients", user("user-1", "peer-own"))
    creating = request_in_background(b, "POST", "/api/routes", user("user-1", "peer-own"),
                                     route_body("nas", "peer-nas"))
    # Both calls are under way before anything else is asked: seen at the
    # gateway where they reach it, else held by the service. Without its
    # certificate files the service refuses them at once.
    if failure in ("stall", "garbage"):
        assert wait_until(lambda: len(platform.gateway_calls()) >= 2)
    elif failure == "no-certs":
        for thread, _ in (listing, creating):
            thread.join(timeout=60)
    else:
        assert wait_until(lambda: b.open_fds() >= baseline + 2)
    # While both wait on the gateway, the caller's own device needs no
    # question and the server's lock is free for everybody else.
    status, _, body = b.request("POST", "/api/routes", user("user-2", "peer-2"), route_body("mine"))
    assert status == 201, body
    status, _, body = b.request("GET", "/api/routes", user("user-2"))
    assert [r["name"] for r in json.loads(body)["routes"]] == ["mine"]
    own_done = time.monotonic()

    for thread, _ in (listing, creating):
        thread.join(timeout=60)
    assert listing[1]["reply"][0] == 503
    assert listing[1]["reply"][2] == UNAVAILABLE
    assert creating[1]["reply"][0] == 403
    assert creating[1]["reply"][2] == NOT_OWNED
    if failure in ("foreign-ca", "no-certs"):
        assert platform.gateway_calls() == [], "no call gets through"
    if failure in ("down", "stall", "foreign-ca"):
        # These wait for the bound; the own-device work above did not.
        assert listing[1]["ended"] > own_done and creating[1]["ended"] > own_done
        assert listing[1]["ended"] - listing[1]["started"] >= bound - 0.5

    status, _, body = b.request("GET", "/api/routes", user("user-1"))
    assert json.loads(body)["routes"] == []
    assert b.log_messages()[2:] == [], "a gateway failure is neither sent nor logged"


def test_client_that_goes_away_ends_the_gateway_wait(platform, brevant_factory):
    platform.start_gateway(DEVICES, mode="--stall")
    b = brevant_factory(platform=platform)
    for n in range(1, 4):
        with socket.create_connection(("127.0.0.1", 8080)) as s:
            s.sendall(b"GET /api/clients HTTP/1.1\r\nHost: x\r\nX-HC-User-ID: user-1\r\n\r\n")
            # The client leaves once its call waits at the gateway.
            assert wait_until(lambda: len(platform.gateway_calls()) >= n)
    # The gateway sees each call cancelled once its client has gone, well
    # before the bound would have ended it.
    deadline = time.time() + 5
    while len(platform.gateway_calls("cancelled")) < 3 and time.time() < deadline:
        time.sleep(0.05)
    assert len(platform.gateway_calls("cancelled")) == 3


def test_a_half_closed_request_keeps_its_authorization(served):
    """A client that sends its whole body and then closes its sending side
    still gets the authorizer's answer about a device the platform lists."""
    body = route_body("nas", "peer-nas").encode()
    with socket.create_connection(("127.0.0.1", 8080), timeout=15) as s:
        s.sendall(b"POST /api/routes HTTP/1.1\r\nHost: x\r\nX-HC-User-ID: user-1\r\n"
                  b"X-HC-Device-PeerID: peer-own\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        s.shutdown(socket.SHUT_WR)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    assert reply.startswith(b"HTTP/1.1 201 Created"), reply
