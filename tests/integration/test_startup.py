"""Start-up: the environment, the exact log lines and exit statuses."""
import json
import os
import socket
import stat

import pytest
from conftest import stored_route, write_snapshot

LABEL_33 = "a" * 33
LABEL_32 = "a" * 32
LONG_DOMAIN_254 = "fwd." + ".".join(["b" * 62] * 4)[: 254 - 4 - 1] + "x"
assert len(LONG_DOMAIN_254) == 254


@pytest.mark.parametrize(
    "env, message",
    [
        ({"ZORVANE_APP_DOMAIN": None}, "ZORVANE_APP_DOMAIN must provide the assigned application domain"),
        ({"ZORVANE_APP_DOMAIN": ""}, "ZORVANE_APP_DOMAIN must provide the assigned application domain"),
        ({"ZORVANE_APP_DOMAIN": "my-app.home.example"}, "ZORVANE_APP_DOMAIN must provide the assigned application domain"),
        ({"ZORVANE_APP_DOMAIN": LABEL_33 + ".home.example"}, "ZORVANE_APP_DOMAIN must provide the assigned application domain"),
        # The label check runs before the scheme is read.
        ({"ZORVANE_APP_DOMAIN": "my-app.home.example", "BREVANT_PUBLIC_SCHEME": "ftp"},
         "ZORVANE_APP_DOMAIN must provide the assigned application domain"),
        ({"ZORVANE_APP_DOMAIN": "fwd"}, "initialize public URL: assigned application domain must include a box domain"),
        ({"ZORVANE_APP_DOMAIN": "fwd.home_lan.example"}, "initialize public URL: invalid box domain"),
        ({"ZORVANE_APP_DOMAIN": "fwd.home..example"}, "initialize public URL: invalid box domain"),
        ({"ZORVANE_APP_DOMAIN": "fwd.home.example."}, "initialize public URL: invalid box domain"),
        ({"ZORVANE_APP_DOMAIN": "fwd .home.example"}, "initialize public URL: missing assigned application domain"),
        ({"ZORVANE_APP_DOMAIN": LONG_DOMAIN_254}, "initialize public URL: assigned application domain is too long"),
        ({"BREVANT_PUBLIC_SCHEME": "ftp", "ZORVANE_APP_DOMAIN": "fwd.home_lan.example"},
         "initialize public URL: public URL scheme must be http or https"),
    ],
)
def test_configuration_failures_end_with_one_line_and_status_1(brevant_factory, env, message):
    b = brevant_factory(env=env, wait=False)
    assert b.wait_exit() == 1
    assert b.log_messages() == [message]


def test_state_directory_that_cannot_be_created(brevant_factory, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    b = brevant_factory(state_dir=blocker / "state", wait=False)
    assert b.wait_exit() == 1
    assert b.log_messages() == [f"initialize state: create state directory: mkdir {blocker}: not a directory"]


def test_a_state_directory_too_long_to_create_ends_with_its_line(brevant_factory, tmp_path):
    # Far more names than the system takes in a path, each one missing.
    b = brevant_factory(state_dir=str(tmp_path) + "/a" * 65000, wait=False)
    try:
        assert b.wait_exit() == 1
        [line] = b.log_messages()
        assert line.startswith(f"initialize state: create state directory: mkdir {tmp_path}/a/a/"), line[:200]
        assert line.endswith(": file name too long"), line[-200:]
    finally:
        # What was made before the path grew too long, deepest first: it is
        # too deep for a recursive removal.
        path = str(tmp_path)
        while os.path.isdir(path + "/a"):
            path += "/a"
        while path != str(tmp_path):
            os.rmdir(path)
            path = os.path.dirname(path)


def test_start_creates_state_directory_with_parents_and_logs(brevant_factory, tmp_path):
    state = tmp_path / "deep" / "er" / "state"
    old = os.umask(0o022)
    try:
        b = brevant_factory(state_dir=state)
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(state).st_mode) == 0o750 & ~0o022
    assert b.log_messages() == [
        'starting Brevant control plane on :8080 with base label "fwd"',
        "starting private data plane on 127.0.0.1:8081",
    ]


def test_domain_and_scheme_are_trimmed_and_lower_cased(brevant_factory, tmp_path):
    write_snapshot(tmp_path / "state", [stored_route()])
    b = brevant_factory(env={"ZORVANE_APP_DOMAIN": " FWD.Home.Example ", "BREVANT_PUBLIC_SCHEME": " HTTP "})
    assert b.log_messages()[0] == 'starting Brevant control plane on :8080 with base label "fwd"'
    # The public URL and every access URL are built from the cleaned values.
    status, _, body = b.request("GET", "/api/routes", {"X-HC-User-ID": "user-1", "X-HC-Device-PeerID": "peer-1"})
    listing = json.loads(body)
    assert (status, listing["public_base_url"], listing["routes"][0]["access_url"]) == (
        200, "http://fwd.home.example", "http://nas-fwd.home.example")


def test_label_of_32_characters_and_domain_of_253_bytes_start(brevant_factory):
    domain = LABEL_32 + "." + ".".join(["b" * 63, "c" * 63, "d" * 63]) + "." + "e" * (253 - 33 - 3 * 64)
    assert len(domain) == 253
    b = brevant_factory(env={"ZORVANE_APP_DOMAIN": domain})
    assert b.log_messages()[0] == f'starting Brevant control plane on :8080 with base label "{LABEL_32}"'


def test_state_directory_name_keeps_its_blanks(brevant_factory, tmp_path):
    state = tmp_path / " spaced "
    brevant_factory(state_dir=state)
    assert state.is_dir()


def test_taken_control_port_ends_with_the_bind_error(brevant_factory):
    blocker = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("::", 8080))
    blocker.listen()
    try:
        b = brevant_factory(wait=False)
        assert b.wait_exit() == 1
    finally:
        blocker.close()
    assert b.log_messages() == [
        'starting Brevant control plane on :8080 with base label "fwd"',
        "starting private data plane on 127.0.0.1:8081",
        "serve brevant: listen tcp :8080: bind: address already in use",
    ]
