"""Start-up with the route snapshot file: created on first start, migrated and
rewritten on every start, and a bad file stops start-up untouched."""
import json
import os
import re
import stat

import pytest
from conftest import NAMESPACE_USER_1, snapshot_path, stored_route, temporary_files

def test_first_start_writes_an_empty_private_snapshot(brevant_factory):
    old = os.umask(0)
    try:
        b = brevant_factory()
    finally:
        os.umask(old)
    with open(snapshot_path(b), "rb") as f:
        text = f.read().decode()
    assert re.fullmatch(
        r'\{\n  "version": 2,\n  "base_label": "fwd",\n  "routes": \[\],\n'
        r'  "generated_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z"\n\}',
        text,
    ), text
    assert stat.S_IMODE(os.stat(snapshot_path(b)).st_mode) == 0o600
    assert temporary_files(b) == []


def test_start_migrates_and_rewrites_an_earlier_snapshot(brevant_factory, tmp_path):
    state = tmp_path / "state"
    state.mkdir()
    earlier = {
        "version": 1,
        "base_label": "",
        "routes": [stored_route(enabled=False, host_prefix="nas--" + NAMESPACE_USER_1, extra="dropped")],
        "generated_at": "2024-05-01T11:30:00+02:00",
    }
    (state / "route-snapshot.json").write_text(json.dumps(earlier))
    b = brevant_factory(state_dir=state)
    with open(snapshot_path(b)) as f:
        written = json.load(f)
    assert written["version"] == 2
    assert written["base_label"] == "fwd"
    assert written["routes"] == [stored_route()]

    # A second start reads what the first wrote and writes the same again.
    b.stop()
    with open(snapshot_path(b)) as f:
        first = f.read()
    b.start()
    with open(snapshot_path(b)) as f:
        second = f.read()
    generated_at = re.compile(r'"generated_at": "[^"]*"')
    assert generated_at.sub("", first) == generated_at.sub("", second)


@pytest.mark.parametrize(
    "content, message",
    [
        ("", "parse route snapshot: unexpected end of JSON input"),
        (" \n ", "parse route snapshot: unexpected end of JSON input"),
        ('{"version": 2, "routes": [', "parse route snapshot: "),
        ('{"version": 2} {"version": 2}', "parse route snapshot: invalid character after top-level value"),
        ('{"version": "2"}', "parse route snapshot: "),
        (json.dumps({"routes": [stored_route(created_at="yesterday")]}),
         'parse route snapshot: parsing time "yesterday": not an RFC 3339 timestamp'),
        ('{"base_label": "other"}', "route snapshot belongs to a different application label"),
        (json.dumps({"routes": [stored_route(host="LOCALHOST")]}),
         'invalid stored route "0a1b2c3d4e5f60718293a4b5": invalid target'),
        (json.dumps({"routes": [stored_route(), stored_route(id="ffeeddccbbaa998877665544")]}),
         'duplicate route name "nas" in route snapshot'),
    ],
)
def test_bad_snapshot_stops_start_up_and_stays_untouched(brevant_factory, tmp_path, content, message):
    state = tmp_path / "state"
    state.mkdir()
    path = state / "route-snapshot.json"
    path.write_text(content)
    before = os.stat(path)
    b = brevant_factory(state_dir=state, wait=False)
    assert b.wait_exit() == 1
    lines = b.log_messages()
    assert len(lines) == 1, lines
    assert lines[0].startswith("initialize state: " + message), lines[0]
    if not message.endswith(": "):
        assert lines[0] == "initialize state: " + message
    assert path.read_text() == content
    assert os.stat(path).st_mtime_ns == before.st_mtime_ns
    assert temporary_files(b) == []


def test_unreadable_snapshot_stops_start_up(brevant_factory, tmp_path):
    state = tmp_path / "state"
    (state / "route-snapshot.json").mkdir(parents=True)
    b = brevant_factory(state_dir=state, wait=False)
    assert b.wait_exit() == 1
    path = state / "route-snapshot.json"
    assert b.log_messages() == [f"initialize state: read route snapshot: read {path}: is a directory"]
