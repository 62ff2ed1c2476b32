#!/usr/bin/env python3
"""Runs the browser tests against the real service: starts the platform's
stand-ins (gateway, portal, a real SOCKS5 relay), build/brevant, the demo
ingress that signs a test user in, and a small web server on the "device's"
network; then runs Playwright with their addresses in the environment, and
stops everything. The service uses fixed ports: run it inside a network
namespace of its own (scripts/in-netns).

With --shards N it runs N such stacks side by side instead, each in a
namespace of its own with its share of the tests, and prints each one's
report when all have finished. The tests spend most of their time waiting
on the page, so two stacks take little more than half the time of one."""
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

from conftest import Brevant, Platform, free_port, wait_for_port  # noqa: E402

USER = "e2e-user"
DEVICES = {
    USER: [
        {"avoid_use_this_peer_id": "e2e-pc", "name": "Test PC", "model": "devbox", "is_online": True},
        {"avoid_use_this_peer_id": "e2e-nas", "remark_name": "Test NAS", "model": "X1", "is_online": False},
    ],
}


class NotFound(http.server.BaseHTTPRequestHandler):
    """A target on the device's network that answers 404 to everything."""

    def do_GET(self):
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def main():
    # The console's flows, not the disk, are under test here: the state lives
    # in memory when the machine offers it, where a snapshot's fsync is free.
    memory = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    work = tempfile.mkdtemp(prefix="brevant-e2e-", dir=memory)
    platform = Platform(os.path.join(work, "platform"))
    os.makedirs(platform.root)
    platform.start_relay().start_portal().start_gateway(DEVICES)

    target = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NotFound)
    threading.Thread(target=target.serve_forever, daemon=True).start()

    state = os.path.join(work, "state")
    service = Brevant(state, work, {"ZORVANE_APP_DOMAIN": "fwd.localhost", "BREVANT_PUBLIC_SCHEME": "http",
                                    "BREVANT_PLATFORM_ROOT": platform.root})
    ingress = None
    try:
        service.start()
        ingress_port = free_port()
        ingress = subprocess.Popen([os.path.join(ROOT, "build", "devbox-ingress"), "--listen",
                                    f"127.0.0.1:{ingress_port}", "--app-host", "fwd.localhost", "--state-dir", state,
                                    "--user", USER, "--device", "e2e-device", "--peer", "e2e-pc"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(ingress_port, ingress)
        env = dict(os.environ,
                   CONSOLE_URL=f"http://fwd.localhost:{ingress_port}",
                   SERVICE_URL="http://127.0.0.1:8080",
                   DEVICES_FILE=platform.devices_file,
                   NOT_FOUND_PORT=str(target.server_address[1]))
        code = subprocess.call(["npx", "playwright", "test", *sys.argv[1:]], cwd=os.path.dirname(HERE), env=env,
                               start_new_session=True)
        if service.proc.poll() is not None:
            print(f"brevant exited during the tests with status {service.proc.returncode}:\n{service.log()}")
            return 1
        return code
    finally:
        if ingress and ingress.poll() is None:
            ingress.kill()
            ingress.wait()
        service.stop()
        target.shutdown()
        platform.stop()
        shutil.rmtree(work, ignore_errors=True)


def run_shards(count, args):
    """Runs the tests in `count` stacks side by side, each in a network
    namespace of its own; returns the first failure's status, or 0."""
    runs = []
    for index in range(1, count + 1):
        report = tempfile.TemporaryFile()
        command = [os.path.join(ROOT, "scripts", "in-netns"), sys.executable, os.path.abspath(__file__),
                   f"--shard={index}/{count}", *args]
        # Each run empties its own output folder only.
        env = dict(os.environ, E2E_OUTPUT_DIR=f"test-results/share-{index}")
        runs.append((subprocess.Popen(command, stdout=report, stderr=subprocess.STDOUT, env=env), report))
    status = 0
    for index, (run, report) in enumerate(runs, 1):
        code = run.wait()
        report.seek(0)
        print(f"== browser tests, share {index} of {count}: {'passed' if code == 0 else f'failed ({code})'}")
        sys.stdout.flush()
        sys.stdout.buffer.write(report.read())
        status = status or code
    return status


if __name__ == "__main__":
    arguments = sys.argv[1:]
    shards = [a for a in arguments if a.startswith("--shards=")]
    if shards:
        rest = [a for a in arguments if a not in shards]
        sys.exit(run_shards(int(shards[-1].split("=", 1)[1]), rest))
    sys.exit(main())
