"""The Debian package as a packager and an administrator meet it: what it
lays down, what lintian and systemd-analyze say of it, and the packaged
service started as its unit starts it, against the platform's stand-ins and
a real relay."""
import glob
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The integration suite's stand-ins, relay and service runner.
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
import conftest as integration  # noqa: E402
from conftest import DATA_PORT, brevant_factory, platform, relay_platform  # noqa: E402,F401
from targets import RecordingTarget  # noqa: E402

PACKAGE_DIR = os.environ.get("BREVANT_PACKAGE_DIR", os.path.join(ROOT, "build-package"))
UNIT = "lib/systemd/system/brevant.service"
ENVIRONMENT_FILE = "etc/default/brevant"
APP_DOMAIN = "fwd.home.example"

# Every file and directory of the package, with its mode; all belong to root.
LAYOUT = {
    "etc/": 0o755,
    "etc/default/": 0o755,
    ENVIRONMENT_FILE: 0o644,
    "lib/": 0o755,
    "lib/systemd/": 0o755,
    "lib/systemd/system/": 0o755,
    UNIT: 0o644,
    "usr/": 0o755,
    "usr/bin/": 0o755,
    "usr/bin/brevant": 0o755,
    "usr/share/": 0o755,
    "usr/share/doc/": 0o755,
    "usr/share/doc/brevant/": 0o755,
    "usr/share/doc/brevant/README.md": 0o644,
    "usr/share/doc/brevant/changelog.gz": 0o644,
    "usr/share/doc/brevant/copyright": 0o644,
    "usr/share/man/": 0o755,
    "usr/share/man/man8/": 0o755,
    "usr/share/man/man8/brevant.8.gz": 0o644,
}


@pytest.fixture(scope="module")
def deb():
    found = glob.glob(os.path.join(PACKAGE_DIR, "brevant_*.deb"))
    assert len(found) == 1, f"expected one package in {PACKAGE_DIR} (make package), found {found}"
    return found[0]


@pytest.fixture
def scratch_root(deb, tmp_path):
    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", deb, str(root)], check=True)
    return root


def members(deb, part):
    """The members of the package's data (--fsys-tarfile) or control
    (--ctrl-tarfile) archive."""
    tar = subprocess.run(["dpkg-deb", part, deb], check=True, stdout=subprocess.PIPE).stdout
    with tarfile.open(fileobj=io.BytesIO(tar)) as archive:
        return archive.getmembers()


def control_field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], check=True, stdout=subprocess.PIPE,
                          text=True).stdout.strip()


def test_package_lays_down_its_files_with_their_modes(deb):
    entries = {m.name.removeprefix("./"): m for m in members(deb, "--fsys-tarfile") if m.name != "./"}
    laid = {name + ("/" if m.isdir() else ""): m.mode for name, m in entries.items()}
    assert laid == LAYOUT
    assert {(m.uid, m.gid, m.uname, m.gname) for m in entries.values()} == {(0, 0, "root", "root")}
    assert all(m.isfile() or m.isdir() for m in entries.values())


def test_package_has_no_maintainer_scripts_and_keeps_the_environment_file(deb):
    control = {m.name.removeprefix("./"): m for m in members(deb, "--ctrl-tarfile") if m.isfile()}
    assert sorted(control) == ["conffiles", "control", "md5sums"]
    conffiles = subprocess.run(["dpkg-deb", "--info", deb, "conffiles"], check=True, stdout=subprocess.PIPE,
                               text=True).stdout
    assert conffiles.split() == ["/" + ENVIRONMENT_FILE]


def test_package_depends_on_the_package_of_every_library_the_binary_links(scratch_root, deb):
    dynamic = subprocess.run(["readelf", "-d", str(scratch_root / "usr/bin/brevant")], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic)
    assert needed
    depends = {d.split()[0] for d in control_field(deb, "Depends").split(", ")}
    for library in needed:
        owner = subprocess.run(["dpkg", "-S", f"*/{library}"], check=True, stdout=subprocess.PIPE,
                               text=True).stdout.split(":")[0]
        assert owner in depends, f"{library} comes from {owner}, which Depends does not name: {sorted(depends)}"


def test_version_is_the_projects(deb):
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        version = re.search(r"project\(brevant VERSION (\S+)", f.read()).group(1)
    assert control_field(deb, "Version") == version
    assert os.path.basename(deb) == f"brevant_{version}_{control_field(deb, 'Architecture')}.deb"


def test_lintian_reports_no_error_and_no_warning(deb):
    run = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-level", ">=warning", deb],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    tags = [line for line in run.stdout.splitlines() if re.match(r"[EW]: ", line)]
    assert run.returncode == 0 and not tags, run.stdout


def test_unit_verifies(scratch_root):
    # The targets that the unit is ordered against, as every Debian system has them.
    for target in ("sysinit.target", "basic.target", "shutdown.target", "network.target", "multi-user.target"):
        shutil.copy(f"/lib/systemd/system/{target}", scratch_root / "lib/systemd/system")
    # The manual page is lintian's to check; man would look on this machine.
    run = subprocess.run(["systemd-analyze", "verify", "--man=no", f"--root={scratch_root}", "/" + UNIT],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert run.returncode == 0 and not run.stdout, run.stdout


def test_unit_exposure_is_at_most_2(scratch_root):
    run = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", str(scratch_root / UNIT)],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    found = re.search(r"Overall exposure level for brevant\.service: ([0-9.]+) (\S+)", run.stdout)
    assert found, run.stdout
    assert float(found.group(1)) <= 2.0, run.stdout


def service_settings(root):
    """The [Service] settings of the packaged unit: each name with its values
    in order."""
    settings, section = {}, None
    with open(root / UNIT) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[Service]" and "=" in line and not line.startswith("#"):
                name, value = line.split("=", 1)
                settings.setdefault(name, []).append(value)
    return settings


def read_environment_file(path):
    """NAME=VALUE lines, as systemd reads this file's simple form."""
    found = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                name, value = line.split("=", 1)
                found[name] = value
    return found


def set_app_domain(root, domain):
    """What the administrator does after installing: fill in the required setting."""
    path = root / ENVIRONMENT_FILE
    text = path.read_text()
    assert "\nZORVANE_APP_DOMAIN=\n" in text
    path.write_text(text.replace("\nZORVANE_APP_DOMAIN=\n", f"\nZORVANE_APP_DOMAIN={domain}\n"))


def as_the_unit(root, platform, brevant_factory, monkeypatch):
    """The packaged binary, to be started with the environment its unit gives it:
    the unit's environment file and Environment= lines, the state directory
    that StateDirectory= makes (below the scratch root's var/lib, as %S), and
    the stand-ins' platform paths (BREVANT_PLATFORM_ROOT; the platform's own
    are not on this machine)."""
    settings = service_settings(root)
    state_base = root / "var/lib"
    environment_file = settings["EnvironmentFile"][0]
    env = {}
    for assignment in settings.get("Environment", []):
        name, value = assignment.split("=", 1)
        env[name] = value.replace("%S", str(state_base))
    # The environment file's settings take precedence over Environment=.
    env.update(read_environment_file(root / environment_file.lstrip("/")))
    env["BREVANT_PLATFORM_ROOT"] = platform.root
    state_dir = state_base / settings["StateDirectory"][0]
    os.makedirs(state_dir, mode=int(settings["StateDirectoryMode"][0], 8))
    assert env["BREVANT_STATE_DIR"] == str(state_dir)
    monkeypatch.setattr(integration, "BINARY", str(root / settings["ExecStart"][0].lstrip("/")))
    return brevant_factory(env=env, state_dir=state_dir, start=False)


@pytest.fixture
def target():
    t = RecordingTarget()
    yield t
    t.stop()


IDENTITY = {"X-HC-User-ID": "user-1", "X-HC-Device-PeerID": "peer-1"}


def test_packaged_service_forwards_a_request_through_a_real_relay(scratch_root, relay_platform, target,
                                                                  brevant_factory, monkeypatch):
    relay_platform.start_gateway({"user-1": [{"avoid_use_this_peer_id": "peer-1", "name": "NAS"}]})
    set_app_domain(scratch_root, APP_DOMAIN)
    service = as_the_unit(scratch_root, relay_platform, brevant_factory, monkeypatch).start()

    status, _, body = service.request("GET", "/api/clients", IDENTITY)
    assert status == 200, body
    assert [c["peer_id"] for c in json.loads(body)["clients"]] == ["peer-1"]

    status, _, body = service.request("POST", "/api/routes", IDENTITY, json.dumps(
        {"name": "nas", "scheme": "http", "host": "127.0.0.1", "port": target.port}))
    assert status == 201, body
    route = json.loads(body)
    assert route["client_id"] == "peer-1"

    status, _, body = service.request("GET", "/hello?x=1", {"X-Brevant-Internal": "1",
                                                            "X-Brevant-Route-ID": route["id"],
                                                            "Host": f"nas-{APP_DOMAIN}"}, port=DATA_PORT)
    assert status == 200, body
    assert [(r["method"], r["path"]) for r in target.requests] == [("GET", "/hello?x=1")]
    assert relay_platform.portal_calls()

    snapshot = os.path.join(service.state_dir, "route-snapshot.json")
    with open(snapshot) as f:
        assert [r["id"] for r in json.load(f)["routes"]] == [route["id"]]
    assert os.stat(snapshot).st_mode & 0o777 == 0o600


def test_packaged_service_refuses_to_start_until_the_app_domain_is_set(scratch_root, platform, brevant_factory,
                                                                        monkeypatch):
    service = as_the_unit(scratch_root, platform, brevant_factory, monkeypatch).start(wait=False)
    assert service.wait_exit() == 1
    assert service.log_messages() == ["ZORVANE_APP_DOMAIN must provide the assigned application domain"]
