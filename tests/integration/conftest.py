"""Helpers that run the real brevant binary and talk HTTP to it."""
import atexit
import contextlib
import functools
import http.client
import json
import os
import pwd
import sys
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.environ.get("BREVANT_BINARY", os.path.join(ROOT, "build", "brevant"))
# The stand-ins come from the same build as the service.
BUILD_DIR = os.path.dirname(BINARY)
# Set by `make sanitize-test`: the binaries run under AddressSanitizer.
SANITIZED = os.environ.get("BREVANT_SANITIZED") == "1"
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
CONTROL_PORT = 8080
DATA_PORT = 8081


def stop_process(proc):
    """Ends the process. A sanitizer build is asked to check for leaks
    first: it does so on SIGTERM and then ends."""
    if proc.poll() is None:
        if SANITIZED:
            proc.terminate()
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
        if proc.poll() is None:
            proc.kill()
    proc.wait()


def port_open(host, port):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


class Brevant:
    """One brevant process with its own state directory."""

    def __init__(self, state_dir, log_dir, env=None):
        self.state_dir = str(state_dir)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "ZORVANE_APP_DOMAIN": "fwd.home.example",
            "BREVANT_STATE_DIR": self.state_dir,
        }
        self.env.update({k: os.environ[k] for k in SANITIZER_OPTIONS if k in os.environ})
        self.env.update(env or {})
        self.env = {k: v for k, v in self.env.items() if v is not None}
        self.proc = None
        self._stderr_path = os.path.join(str(log_dir), f"brevant-stderr-{id(self)}.log")

    def start(self, wait=True):
        self._stderr = open(self._stderr_path, "wb")
        self.proc = subprocess.Popen([BINARY], env=self.env, stdout=subprocess.DEVNULL, stderr=self._stderr)
        if wait:
            deadline = time.time() + 10
            while not (port_open("127.0.0.1", CONTROL_PORT) and port_open("127.0.0.1", DATA_PORT)):
                if self.proc.poll() is not None:
                    raise AssertionError("brevant exited early:\n" + self.log())
                if time.time() > deadline:
                    raise AssertionError("brevant did not start listening:\n" + self.log())
                time.sleep(0.02)
        return self

    def wait_exit(self, timeout=10):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc:
            stop_process(self.proc)
        # The fixed ports must be free again before the next test starts one.
        deadline = time.time() + 5
        while port_open("127.0.0.1", CONTROL_PORT) and time.time() < deadline:
            time.sleep(0.02)

    def log(self):
        with open(self._stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log_messages(self):
        """Log lines without their date and time."""
        return [line[20:] for line in self.log().splitlines()]

    def open_fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def settled_fds(self, limit, timeout=5, steady=0.5):
        """The count of open descriptors once it has stayed at or below
        `limit` for `steady` seconds, or the count when `timeout` passes.
        Work that ends after its client left can close one descriptor and
        open another, so one low reading proves nothing."""
        deadline = time.time() + timeout
        low_since = None
        while time.time() < deadline:
            count = self.open_fds()
            if count > limit:
                low_since = None
            elif low_since is None:
                low_since = time.time()
            elif time.time() - low_since >= steady:
                return count
            time.sleep(0.05)
        return self.open_fds()

    def steady_fds(self, steady=0.5, timeout=10):
        """The count of open descriptors once it has not changed for `steady`
        seconds: a baseline taken after the connections of earlier requests
        have closed, however long they take."""
        deadline = time.time() + timeout
        count, since = self.open_fds(), time.time()
        while time.time() - since < steady and time.time() < deadline:
            time.sleep(0.05)
            now = self.open_fds()
            if now != count:
                count, since = now, time.time()
        return count

    def fd_targets(self):
        """What each open descriptor refers to, for messages."""
        base = f"/proc/{self.proc.pid}/fd"
        found = []
        for fd in os.listdir(base):
            try:
                found.append(os.readlink(os.path.join(base, fd)))
            except OSError:
                pass
        return sorted(found)

    def request(self, method, path, headers=None, body=None, port=CONTROL_PORT, timeout=10):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.headers, resp.read()
        finally:
            conn.close()

    def raw(self, data, port=CONTROL_PORT, timeout=5):
        """Sends bytes as they are and returns everything read until the server closes."""
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(data)
            chunks = []
            while True:
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    break
                if not chunk:
                    break
                chunks.append(chunk)
            return b"".join(chunks)


def read_head(s):
    """Reads from the socket until a message head has ended (or the peer
    closed): everything read so far."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


_ports_given = set()


def free_port():
    """A port that is free now and that no earlier call gave: the system may
    hand out a port it has just freed again, and two ports of one target
    would then clash."""
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _ports_given:
            _ports_given.add(port)
            return port


def wait_for_port(port, proc=None, timeout=10):
    deadline = time.time() + timeout
    while not port_open("127.0.0.1", port):
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"process for port {port} exited")
        if time.time() > deadline:
            raise AssertionError(f"nothing listens on port {port}")
        time.sleep(0.02)


def wait_until(condition, timeout=5):
    """Polls until condition() holds or timeout passes: whether it held."""
    deadline = time.time() + timeout
    while not condition():
        if time.time() >= deadline:
            return False
        time.sleep(0.01)
    return True


def wait_for_path(path, timeout=10):
    deadline = time.time() + timeout
    while not os.path.exists(path):
        if time.time() > deadline:
            raise AssertionError(f"{path} did not appear")
        time.sleep(0.02)


class FreezableDisk:
    """A mounted file system that can be frozen: every write to it then waits
    until it is thawed, as on a disk that stops answering."""

    def __init__(self, directory):
        self.directory = str(directory)

    def freeze(self):
        subprocess.run(["fsfreeze", "--freeze", self.directory], check=True)

    def thaw(self):
        subprocess.run(["fsfreeze", "--unfreeze", self.directory], stderr=subprocess.DEVNULL)


def unmount(directory):
    deadline = time.time() + 5
    while subprocess.run(["umount", str(directory)], stderr=subprocess.DEVNULL).returncode != 0:
        if time.time() > deadline:
            raise AssertionError(f"{directory} stays mounted")
        time.sleep(0.1)


@contextlib.contextmanager
def mounted_image(image, directory, options="loop"):
    """The ext4 image mounted at directory, unmounted on the way out."""
    os.makedirs(directory, exist_ok=True)
    subprocess.run(["mount", "-o", options, str(image), str(directory)], check=True)
    try:
        yield directory
    finally:
        unmount(directory)


def make_image(image):
    subprocess.run(["truncate", "-s", "32M", str(image)], check=True)
    subprocess.run(["mkfs.ext4", "-q", str(image)], check=True)


@contextlib.contextmanager
def freezable_disk(directory, tmp_path, options="loop"):
    """A small ext4 image of its own mounted at directory; thawed and
    unmounted on the way out."""
    image = tmp_path / "state.img"
    make_image(image)
    with mounted_image(image, directory, options):
        disk = FreezableDisk(directory)
        try:
            yield disk
        finally:
            disk.thaw()


@functools.cache
def _made_certs(authority):
    """One set of certificate files per authority name, made once per run."""
    directory = tempfile.mkdtemp(prefix=f"certs-{authority}-")
    atexit.register(shutil.rmtree, directory, ignore_errors=True)
    subprocess.run([os.path.join(ROOT, "devbox", "make-certs"), directory], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return directory


def make_certs(root, authority="platform"):
    """The platform's certificate files below root, and the gateway's in
    root/gateway. Roots given the same authority share one CA; another name
    gives a CA that trusts none of the others."""
    shutil.copytree(_made_certs(authority), root, dirs_exist_ok=True)


class Platform:
    """The platform's stand-ins below one root directory: the portal (which
    names one relay for every device), a real SOCKS5 server as that relay, and
    the API gateway (which lists each user's devices)."""

    def __init__(self, root):
        self.root = str(root)
        self.procs = []
        self.relay_port = None
        self.gateway_port = None
        self.gateway_log = os.path.join(self.root, "gateway.log")
        self.portal_log = os.path.join(self.root, "portal.log")
        self._starting = []

    def start_relay(self, wait=True):
        """A relay; with wait=False, ready() waits for it, so that what
        starts next starts side by side."""
        self.relay_port = free_port()
        proc = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(self.relay_port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        self._starting.append(lambda: wait_for_port(self.relay_port, proc))
        return self.ready() if wait else self

    def start_dante_relay(self):
        """dante as the relay: unlike microsocks, it passes a half-close on
        and keeps the other direction open."""
        self.relay_port = free_port()
        conf = os.path.join(self.root, "danted.conf")
        with open(os.path.join(ROOT, "scripts", "danted.conf.in")) as template, open(conf, "w") as f:
            f.write(template.read().replace("@PORT@", str(self.relay_port))
                    .replace("@USER@", pwd.getpwuid(os.getuid()).pw_name))
        proc = subprocess.Popen(["danted", "-f", conf, "-N", "1"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        wait_for_port(self.relay_port, proc)
        return self

    def start_far_relay(self, delay_ms):
        """A relay that looks far away: bench/delay_proxy.py in front of it
        delays every piece of data by delay_ms each way."""
        self.start_relay()
        port = free_port()
        proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "bench", "delay_proxy.py"), str(port),
                                 str(self.relay_port), str(delay_ms)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        wait_for_port(port, proc)
        self.relay_port = port
        return self

    def start_portal(self, *answers, wait=True):
        answers = answers or ("--url", f"socks5://127.0.0.1:{self.relay_port}")
        socket_path = os.path.join(self.root, "zvnapp/run/sys/portal-server.socket")
        os.makedirs(os.path.dirname(socket_path), exist_ok=True)
        proc = subprocess.Popen([os.path.join(BUILD_DIR, "devbox-portal"), "--socket", socket_path, *answers],
                                stdout=open(self.portal_log, "ab"), stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        self._starting.append(lambda: wait_for_path(socket_path))
        return self.ready() if wait else self

    def ready(self):
        """Waits for everything started without waiting."""
        while self._starting:
            self._starting.pop(0)()
        return self

    def start_gateway(self, devices, tcp=False, mode=None, certs_from=None):
        """The gateway on the platform's unix socket with mutual TLS, and with
        tcp=True also on plain TCP at self.gateway_port. devices maps user IDs
        to device objects as the gateway sends them; mode "--stall" or
        "--garbage" changes its answer; certs_from is another root whose
        gateway certificate it presents."""
        if not os.path.exists(os.path.join(self.root, "zvnapp/run/certs/box.crt")):
            make_certs(self.root)
        self.write_devices(devices)
        socket_path = os.path.join(self.root, "zvnapp/run/sys/zvn-apis.socket")
        os.makedirs(os.path.dirname(socket_path), exist_ok=True)
        if os.path.exists(socket_path):
            os.unlink(socket_path)
        certs = os.path.join(str(certs_from or self.root), "gateway")
        args = [os.path.join(BUILD_DIR, "devbox-gateway"), "--devices", self.devices_file,
                "--socket", socket_path, "--cert", os.path.join(certs, "server.crt"),
                "--key", os.path.join(certs, "server.key"),
                "--client-ca", os.path.join(self.root, "zvnapp/run/certs/box.crt")]
        if tcp:
            self.gateway_port = free_port()
            args += ["--tcp", f"127.0.0.1:{self.gateway_port}"]
        if mode:
            args.append(mode)
        proc = subprocess.Popen(args, stdout=open(self.gateway_log, "ab"), stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        wait_for_path(socket_path)
        if tcp:
            wait_for_port(self.gateway_port, proc)
        return self

    @property
    def devices_file(self):
        return os.path.join(self.root, "gateway", "devices.json")

    def write_devices(self, devices):
        """Read by the gateway on every call."""
        os.makedirs(os.path.dirname(self.devices_file), exist_ok=True)
        with open(self.devices_file, "w") as f:
            json.dump({uid: {"devices": list(ds)} for uid, ds in devices.items()}, f)

    def gateway_calls(self, event="ListEndDevices"):
        """The gateway's calls so far ("ListEndDevices uid=... caller=..."
        lines), or with event="cancelled" those whose caller gave up."""
        with open(self.gateway_log) as f:
            return [line.strip() for line in f if line.startswith(event + " ")]

    def portal_calls(self):
        """The portal's calls so far, a "RemoteSocks ..." line each."""
        with open(self.portal_log) as f:
            return [line.strip() for line in f if line.startswith("RemoteSocks ")]

    def stop(self):
        for proc in self.procs:
            stop_process(proc)


@pytest.fixture
def platform(tmp_path):
    p = Platform(tmp_path / "platform")
    os.makedirs(p.root, exist_ok=True)
    yield p
    p.stop()


@pytest.fixture
def relay_platform(platform):
    """A platform whose portal names a working relay."""
    return platform.start_relay(wait=False).start_portal(wait=False).ready()


@pytest.fixture
def brevant_factory(tmp_path):
    started = []

    def make(env=None, state_dir=None, start=True, wait=True, platform=None):
        env = dict(env or {})
        if platform is not None:
            env["BREVANT_PLATFORM_ROOT"] = platform.root
        b = Brevant(state_dir or tmp_path / "state", tmp_path, env)
        started.append(b)
        if start:
            b.start(wait=wait)
        return b

    yield make
    for b in started:
        b.stop()


@pytest.fixture
def brevant(brevant_factory):
    return brevant_factory()


@pytest.fixture(scope="module")
def shared_brevant(tmp_path_factory):
    """One service for a file whose cases all only read: none of them
    changes what another sees, so none needs a fresh one. The ports are
    fixed, so every case of such a file must use this one."""
    directory = tmp_path_factory.mktemp("shared")
    b = Brevant(directory / "state", directory)
    b.start()
    yield b
    b.stop()


NAMESPACE_USER_1 = "u-c6c289e49e9c"  # the namespace of user ID "user-1"


def snapshot_path(b):
    return os.path.join(b.state_dir, "route-snapshot.json")


def temporary_files(b):
    return [n for n in os.listdir(b.state_dir) if n.startswith(".route-snapshot-")]


def stored_route(**overrides):
    """A route as the snapshot file holds it, owned by user-1."""
    r = {
        "id": "0a1b2c3d4e5f60718293a4b5",
        "owner_uid": "user-1",
        "namespace": NAMESPACE_USER_1,
        "name": "nas",
        "host_prefix": "nas",
        "enabled": True,
        "client_id": "peer-1",
        "scheme": "http",
        "host": "192.168.1.10",
        "port": 5000,
        "created_at": "2024-05-01T09:30:00.25Z",
    }
    r.update(overrides)
    return r


def write_snapshot(state_dir, routes, base_label="fwd"):
    os.makedirs(state_dir, exist_ok=True)
    with open(os.path.join(state_dir, "route-snapshot.json"), "w") as f:
        json.dump({"version": 2, "base_label": base_label, "routes": routes}, f)
