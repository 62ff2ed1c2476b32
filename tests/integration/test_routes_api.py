"""The route life cycle over the JSON API, for two users."""
import concurrent.futures
import json
import os
import subprocess

import pytest
from conftest import snapshot_path, stored_route, write_snapshot

ALICE = {"X-HC-User-ID": "alice", "X-HC-Device-PeerID": "alice-peer"}
BOB = {"X-HC-User-ID": "bob", "X-HC-Device-PeerID": "bob-peer"}
NAS = {"name": "nas", "scheme": "http", "host": "192.168.1.10", "port": 5000}


def call(b, method, path, who, body=None):
    data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    status, headers, reply = b.request(method, path, who, data)
    return status, (json.loads(reply) if reply else None)


def stored(b):
    with open(snapshot_path(b)) as f:
        return json.load(f)["routes"]


def test_life_cycle_for_two_users(brevant):
    status, alice_nas = call(brevant, "POST", "/api/routes", ALICE, {**NAS, "name": " My-NAS ", "note": " home "})
    assert status == 201
    assert (alice_nas["name"], alice_nas["host_prefix"], alice_nas["note"]) == ("my-nas", "my-nas", "home")
    assert alice_nas["enabled"] is True and alice_nas["client_id"] == "alice-peer"
    assert len(alice_nas["id"]) == 24 and "access_url" not in alice_nas
    rid = alice_nas["id"]

    # Names are unique across users and letter case.
    assert call(brevant, "POST", "/api/routes", BOB, {**NAS, "name": "MY-NAS"}) == (
        409, {"code": "route_name_conflict", "error": "route name is already in use"})
    status, bob_route = call(brevant, "POST", "/api/routes", BOB, {**NAS, "name": "printer", "port": 631})
    assert status == 201

    status, listing = call(brevant, "GET", "/api/routes", ALICE)
    assert status == 200
    assert (listing["base_label"], listing["public_base_url"]) == ("fwd", "https://fwd.home.example")
    assert [r["id"] for r in listing["routes"]] == [rid]
    assert listing["routes"][0]["access_url"] == "https://my-nas-fwd.home.example"
    assert list(listing["routes"][0])[-1] == "access_url"

    # Another user's route is answered like a missing one.
    not_found = (404, {"code": "not_found", "error": "route not found"})
    assert call(brevant, "PUT", f"/api/routes/{rid}", BOB, NAS) == not_found
    assert call(brevant, "PATCH", f"/api/routes/{rid}", BOB, {"enabled": False}) == not_found
    assert call(brevant, "DELETE", f"/api/routes/{rid}", BOB) == not_found

    # A rename keeps id, creation time and enabled flag; an omitted note is cleared.
    assert call(brevant, "PATCH", f"/api/routes/{rid}", ALICE, {"enabled": False})[1]["enabled"] is False
    status, renamed = call(brevant, "PUT", f"/api/routes/{rid}", ALICE, {**NAS, "name": "media"})
    assert status == 200
    assert (renamed["id"], renamed["created_at"], renamed["enabled"]) == (rid, alice_nas["created_at"], False)
    assert (renamed["host_prefix"], renamed["client_id"]) == ("media", "alice-peer")
    assert "note" not in renamed
    assert call(brevant, "PUT", f"/api/routes/{rid}", ALICE, {**NAS, "name": "printer"})[0] == 409
    assert call(brevant, "PUT", f"/api/routes/{rid}", ALICE, {**NAS, "name": "media"})[0] == 200

    # client_id: absent or null keeps the device, blank moves it to the caller's own.
    other_peer = {**ALICE, "X-HC-Device-PeerID": "alice-laptop"}
    assert call(brevant, "PUT", f"/api/routes/{rid}", other_peer, {**NAS, "name": "media", "client_id": None})[0] == 403
    status, moved = call(brevant, "PUT", f"/api/routes/{rid}", other_peer, {**NAS, "name": "media", "client_id": " "})
    assert (status, moved["client_id"]) == (200, "alice-laptop")

    assert [r["id"] for r in stored(brevant)] == sorted([rid, bob_route["id"]])
    status, headers, body = brevant.request("DELETE", f"/api/routes/{rid}", other_peer)
    assert (status, body) == (204, b"")
    assert "Content-Type" not in headers
    assert call(brevant, "DELETE", f"/api/routes/{rid}", other_peer) == not_found
    assert [r["id"] for r in stored(brevant)] == [bob_route["id"]]


@pytest.mark.parametrize("method, path, who, body, want", [
    ("POST", "/api/routes", {"X-HC-User-ID": "alice"}, NAS,
     (401, {"code": "client_identity_required", "error": "Zorvane client peer identity is required"})),
    ("POST", "/api/routes", ALICE, {**NAS, "client_id": "someone-else", "port": 0},
     (403, {"code": "client_not_owned", "error": "client is not owned by the current user"})),
    ("POST", "/api/routes", ALICE, {**NAS, "enabled": True}, (400, {"code": "invalid_request", "error": "invalid JSON request"})),
    ("POST", "/api/routes", ALICE, b'{"name":"a"} {"name":"b"}',
     (400, {"code": "invalid_request", "error": "request must contain one JSON object"})),
    ("POST", "/api/routes", ALICE, {**NAS, "port": 70000},
     (400, {"code": "validation_failed", "error": "invalid route configuration", "fields": {"port": "port_invalid"}})),
    ("PATCH", "/api/routes/nope", ALICE, {}, (400, {"code": "invalid_request", "error": "enabled is required"})),
    ("PATCH", "/api/routes/nope", ALICE, {"enabled": "yes"}, (400, {"code": "invalid_request", "error": "invalid JSON request"})),
    ("PUT", "/api/routes/nope", ALICE, b"[]", (400, {"code": "invalid_request", "error": "invalid JSON request"})),
])
def test_refusals(brevant, method, path, who, body, want):
    assert call(brevant, method, path, who, body) == want


def test_concurrent_creations_of_one_name(brevant):
    def create(i):
        who = {"X-HC-User-ID": f"user-{i}", "X-HC-Device-PeerID": f"peer-{i}"}
        return call(brevant, "POST", "/api/routes", who, {**NAS, "name": "shared"})[0]
    with concurrent.futures.ThreadPoolExecutor(40) as pool:
        statuses = list(pool.map(create, range(40)))
    assert sorted(statuses) == [201] + [409] * 39
    assert [r["name"] for r in stored(brevant)] == ["shared"]


@pytest.mark.skipif(os.getuid() != 0, reason="a read-only bind mount needs root")
def test_failed_snapshot_write_changes_nothing(brevant):
    status, kept = call(brevant, "POST", "/api/routes", ALICE, NAS)
    assert status == 201
    before = open(snapshot_path(brevant), "rb").read()
    state = brevant.state_dir
    subprocess.run(["mount", "--bind", state, state], check=True)
    try:
        subprocess.run(["mount", "-o", "remount,ro,bind", state], check=True)
        failed = (500, {"code": "internal_error", "error": "persist route snapshot"})
        assert call(brevant, "POST", "/api/routes", ALICE, {**NAS, "name": "other"}) == failed
        assert call(brevant, "PUT", f"/api/routes/{kept['id']}", ALICE, {**NAS, "name": "renamed"}) == failed
        assert call(brevant, "PATCH", f"/api/routes/{kept['id']}", ALICE, {"enabled": False}) == failed
        assert call(brevant, "DELETE", f"/api/routes/{kept['id']}", ALICE) == failed
        assert call(brevant, "GET", "/api/routes", ALICE)[1]["routes"] == [{**kept, "access_url": "https://nas-fwd.home.example"}]
    finally:
        subprocess.run(["umount", state], check=True)
    assert open(snapshot_path(brevant), "rb").read() == before
    # The reply cannot say why; the process log does, once per failed write.
    causes = [m for m in brevant.log_messages() if m.startswith("persist route snapshot: ")]
    assert len(causes) == 4, brevant.log()
    assert causes[0].startswith(f"persist route snapshot: create temporary snapshot: open {state}/.route-snapshot-")
    assert causes[0].endswith(": read-only file system")


@pytest.mark.parametrize("header, value", [
    ("X-HC-User-ID", b"\xff"),
    ("X-HC-User-ID", b"caf\xc3"),
    ("X-HC-Device-PeerID", b"\xff" * 128),
])
def test_identity_that_is_not_utf8_is_refused_and_nothing_is_stored(brevant, header, value):
    """Such an identity could not be stored as JSON text and loaded again: the
    next start would refuse the file and the service would stay down."""
    who = {**ALICE, header: value}
    assert call(brevant, "POST", "/api/routes", who, NAS) == (
        400, {"code": "invalid_request", "error": "Zorvane identity headers must be valid UTF-8"})
    assert stored(brevant) == []
    brevant.stop()
    brevant.start()
    assert call(brevant, "POST", "/api/routes", ALICE, NAS)[0] == 201


def test_update_without_client_id_asks_about_the_stored_device_as_stored(brevant_factory, tmp_path):
    """A stored client ID is asked about exactly as stored, never replaced by
    the caller's own device: a blank one is no device the caller owns."""
    write_snapshot(tmp_path / "state", [stored_route(client_id="  "), stored_route(
        id="0a1b2c3d4e5f60718293a4b6", name="own", host_prefix="own", client_id=" peer-1 ")])
    b = brevant_factory()
    me = {"X-HC-User-ID": "user-1", "X-HC-Device-PeerID": "peer-1"}
    refused = (403, {"code": "client_not_owned", "error": "client is not owned by the current user"})
    for rid, name in [("0a1b2c3d4e5f60718293a4b5", "nas"), ("0a1b2c3d4e5f60718293a4b6", "own")]:
        assert call(b, "PUT", f"/api/routes/{rid}", me, {**NAS, "name": name}) == refused
    assert [r["client_id"] for r in stored(b)] == ["  ", " peer-1 "]
    # Naming the device moves the route to it.
    status, moved = call(b, "PUT", "/api/routes/0a1b2c3d4e5f60718293a4b5", me, {**NAS, "client_id": "peer-1"})
    assert (status, moved["client_id"]) == (200, "peer-1")
