"""The demo as a newcomer meets it: scripts/demo with the stand-ins, the
README's examples run word for word against it, a second demo refused while
the first keeps working, and a stop that leaves nothing behind."""
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import BUILD_DIR, ROOT, port_open

DEMO = os.path.join(ROOT, "scripts", "demo")
DEMO_PORTS = (80, 8080, 8081, 1080, 9000)

# The README's examples answer, in order, with text that holds these pieces.
EXPECTED = [
    ['{"status":"ok"}'],
    ['"peer_id":"demo-nas"', '"name":"Demo NAS"', '"current_peer_id":"demo-peer"'],
    ['"name":"nas"', '"enabled":true', '"client_id":"demo-nas"'],
    ["Hello from the demo NAS"],
    [],
    ['"ok":true', '"status_code":200'],
    ['"enabled":false'],
    ["HTTP/1.1 404"],
    ['"enabled":true'],
    ['"name":"files"', '"note":"NAS pages"', '"enabled":true', '"client_id":"demo-nas"'],
    ["Hello from the demo NAS"],
    ["HTTP/1.1 204"],
    ['"routes":[]'],
]

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the README's examples use port 80: run in scripts/in-netns")


def readme_examples():
    """The commands of the README's example block, continuation lines joined."""
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    block = text.split("<!-- demo-examples -->", 1)[1].split("```sh\n", 1)[1].split("```", 1)[0]
    commands, current = [], ""
    for line in block.splitlines():
        current += line + "\n"
        if not line.endswith("\\"):
            commands.append(current)
            current = ""
    return commands


def session_processes(sid):
    """PIDs of the live processes in the session sid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the name: state, ppid, pgrp, session.
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append(int(entry))
    return found


def run_demo(demo_dir, *args):
    env = dict(os.environ, BREVANT_DEMO_DIR=str(demo_dir), BUILD_DIR=BUILD_DIR)
    return subprocess.run([DEMO, *args], env=env, capture_output=True, text=True, timeout=30)


class Demo:
    def __init__(self, demo_dir, out_path):
        self.dir = demo_dir
        self.out_path = out_path
        env = dict(os.environ, BREVANT_DEMO_DIR=str(demo_dir), BUILD_DIR=BUILD_DIR)
        self.out = open(out_path, "w")
        # As from a terminal: a test run started in the background inherits
        # an ignored SIGINT, which the demo's shell could then not trap.
        self.proc = subprocess.Popen([DEMO], env=env, stdout=self.out, stderr=subprocess.STDOUT,
                                     start_new_session=True,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        deadline = time.time() + 30
        while "Ctrl-C stops every process" not in self.output():
            assert self.proc.poll() is None, "the demo ended:\n" + self.output()
            assert time.time() < deadline, "no banner:\n" + self.output()
            time.sleep(0.05)

    def output(self):
        with open(self.out_path) as f:
            return f.read()

    def log(self, name):
        with open(os.path.join(self.dir, "logs", name + ".log")) as f:
            return f.read()

    def stop(self, sig=signal.SIGTERM, whole_group=False):
        """Sends sig to the demo, or to its whole process group as Ctrl-C in
        a terminal does; returns the exit status."""
        if whole_group:
            os.killpg(self.proc.pid, sig)
        else:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=20)
        finally:
            if self.proc.poll() is None:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
            self.out.close()


@pytest.fixture
def demo(tmp_path):
    # A short directory: the stand-ins' unix socket paths must fit 107 bytes.
    d = Demo(pathlib.Path(tempfile.mkdtemp(prefix="demo-")), tmp_path / "demo-output.txt")
    yield d
    if d.proc.poll() is None:
        d.stop()
    leftovers = session_processes(d.proc.pid)
    for pid in leftovers:
        os.kill(pid, signal.SIGKILL)
    assert not leftovers, "the demo left processes behind"
    shutil.rmtree(d.dir, ignore_errors=True)


def curl(url, *args):
    return subprocess.run(["curl", "-s", *args, url], capture_output=True, text=True, timeout=30).stdout


def test_readme_examples_answer_as_described(demo):
    commands = readme_examples()
    assert len(commands) == len(EXPECTED), "the README's examples and this test's expectations differ in number"
    # One shell, so that a variable set by one example serves the next;
    # the ID the examples took is shown at the end.
    script = "".join(f"echo @@example@@\n{c}echo\n" for c in commands) + 'echo "@@id@@$id"\n'
    result = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=120)
    output, _, taken = result.stdout.partition("@@id@@")
    answers = output.split("@@example@@\n")[1:]
    assert len(answers) == len(commands), result.stdout + result.stderr
    for command, answer, pieces in zip(commands, answers, EXPECTED):
        for piece in pieces:
            assert piece in answer, f"{command}answered:\n{answer}\n{result.stderr}\n{demo.output()}"
    created, renamed = json.loads(answers[2]), json.loads(answers[9])
    assert taken.strip() == created["id"], "the ID example took another ID"
    assert renamed["id"] == created["id"] and renamed["created_at"] == created["created_at"]
    # The gateway's certificate carries the name Brevant reaches it by.
    gateway_log = demo.log("gateway")
    assert "ListEndDevices" in gateway_log and "No match found" not in gateway_log, gateway_log
    assert "starting Brevant control plane" in demo.log("brevant")


def test_second_demo_is_refused_and_the_first_keeps_working(demo, tmp_path):
    snapshot = os.path.join(demo.dir, "state", "route-snapshot.json")
    created = curl("http://fwd.localhost/api/routes", "-X", "POST", "-d",
                   '{"name":"nas","scheme":"http","host":"127.0.0.1","port":9000,"client_id":"demo-nas"}')
    assert '"name":"nas"' in created
    sockets = os.path.join(demo.dir, "platform", "zvnapp", "run", "sys")
    before = {name: os.stat(os.path.join(sockets, name)).st_ino for name in os.listdir(sockets)}
    assert len(before) == 2

    same_state = run_demo(demo.dir)
    assert same_state.returncode == 1
    assert f"already running on {demo.dir} (pid {demo.proc.pid})" in same_state.stderr
    elsewhere = tmp_path / "other-demo"
    other = run_demo(elsewhere)
    assert other.returncode == 1
    assert "port(s) " + " ".join(map(str, DEMO_PORTS)) + " already in use" in other.stderr
    assert not elsewhere.exists(), "a refused demo made its directory"
    reset = run_demo(demo.dir, "reset")
    assert reset.returncode == 1 and "already running" in reset.stderr

    assert {name: os.stat(os.path.join(sockets, name)).st_ino for name in os.listdir(sockets)} == before
    assert os.path.exists(snapshot)
    assert '"peer_id":"demo-nas"' in curl("http://fwd.localhost/api/clients")
    assert "Hello from the demo NAS" in curl("http://nas-fwd.localhost/")
    assert "route_name_conflict" in curl("http://fwd.localhost/api/routes", "-X", "POST", "-d",
                                         '{"name":"nas","scheme":"http","host":"127.0.0.1","port":9000}')


@pytest.mark.parametrize("sig, whole_group", [(signal.SIGTERM, False), (signal.SIGINT, True)], ids=["kill", "ctrl-c"])
def test_stop_ends_every_process_and_reset_empties_the_state(demo, sig, whole_group):
    assert all(port_open("127.0.0.1", p) for p in DEMO_PORTS)
    assert demo.stop(sig, whole_group) == 0, demo.output()
    assert session_processes(demo.proc.pid) == []
    assert not any(port_open("127.0.0.1", p) for p in DEMO_PORTS)
    assert "demo: stopped" in demo.output()

    assert run_demo(demo.dir, "check").returncode == 0
    reset = run_demo(demo.dir, "reset")
    assert reset.returncode == 0, reset.stderr
    assert not demo.dir.exists()
