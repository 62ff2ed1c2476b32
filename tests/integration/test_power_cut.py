"""Every acknowledged route change survives a power cut. The state directory
is an ext4 image whose journal commits only once a minute, unless something
is flushed; a copy of the image's backing file taken right after an answer
is what the device would hold had the power gone at that instant. Each copy
is mounted (its journal replays) and served by a fresh process."""
import json
import os
import shutil

import pytest
from conftest import make_image, mounted_image

USER = {"X-HC-User-ID": "user-1", "X-HC-Device-PeerID": "peer-1"}
NAS = {"name": "nas", "scheme": "http", "host": "192.168.1.10", "port": 5000}


def call(b, method, path, body=None):
    status, _, reply = b.request(method, path, USER, None if body is None else json.dumps(body).encode())
    return status, (json.loads(reply) if reply else None)


def listed(b):
    status, body = call(b, "GET", "/api/routes")
    assert status == 200, body
    return {r["id"]: (r["name"], r["port"], r["enabled"]) for r in body["routes"]}


@pytest.mark.skipif(os.getuid() != 0, reason="mounting a file system needs root")
def test_every_acknowledged_change_survives_a_power_cut(brevant_factory, tmp_path):
    image, state = tmp_path / "state.img", tmp_path / "state"
    make_image(image)
    cuts = []

    def cut(name, expected):
        copy = tmp_path / f"cut-{name}.img"
        shutil.copyfile(image, copy)
        cuts.append((name, copy, expected))

    with mounted_image(image, state, "loop,commit=60"):
        b = brevant_factory(state_dir=state)
        status, created = call(b, "POST", "/api/routes", NAS)
        assert status == 201, created
        rid = created["id"]
        cut("create", {rid: ("nas", 5000, True)})
        assert call(b, "PUT", f"/api/routes/{rid}", {**NAS, "name": "files", "port": 5001})[0] == 200
        cut("update", {rid: ("files", 5001, True)})
        assert call(b, "PATCH", f"/api/routes/{rid}", {"enabled": False})[0] == 200
        cut("switch off", {rid: ("files", 5001, False)})
        assert call(b, "DELETE", f"/api/routes/{rid}")[0] == 204
        cut("delete", {})
        for i in range(5):
            assert call(b, "POST", "/api/routes", {**NAS, "name": f"cam{i}", "port": 6000 + i})[0] == 201
        cut("five creates", listed(b))
        assert len(cuts[-1][2]) == 5
        b.stop()

    for name, copy, expected in cuts:
        with mounted_image(copy, tmp_path / "after"):
            fresh = brevant_factory(state_dir=tmp_path / "after")
            assert listed(fresh) == expected, f"after a cut right after the {name}"
            fresh.stop()
