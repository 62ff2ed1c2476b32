"""TLS sessions toward targets: a later request through the same client
device, to the same target, with the same verification setting resumes the
session of an earlier one; nothing else does."""
import json
import os
import time

import pytest
from certificates import CertificateAuthority, self_signed
from conftest import stored_route, write_snapshot
from targets import NginxTarget
from test_forwarding import forward

CALLER = {"X-HC-User-ID": "user-1", "X-HC-Device-PeerID": "peer-1"}


class CountingTLSNginx(NginxTarget):
    """nginx speaking only the given TLS version, which logs for every
    request whether its connection resumed a session ("r") or made a new
    one (".")."""

    def __init__(self, workdir, cert, key, protocol, listen=""):
        super().__init__(workdir, {"index.html": b"secure hello\n"})
        self.log = os.path.join(self.dir, "handshakes.log")
        self._start(f"ssl {listen}", f"ssl_certificate {cert}; ssl_certificate_key {key}; ssl_protocols {protocol};"
                                     f" access_log {self.log} handshakes;",
                    "log_format handshakes '$ssl_session_reused';")

    def handshakes(self, expected):
        """The log's entries once there are `expected` of them (nginx may log
        just after the answer has left)."""
        deadline = time.time() + 5
        while True:
            with open(self.log) if os.path.exists(self.log) else open(os.devnull) as f:
                seen = [line.strip() for line in f]
            if len(seen) >= expected or time.time() > deadline:
                return seen


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    ca = CertificateAuthority(tmp_path_factory.mktemp("pki"))
    ca.server_cert = ca.issue("server", "/CN=127.0.0.1", "IP:127.0.0.1")
    return ca


def route(route_id, name, port, client="peer-1", skip_verify=False):
    return stored_route(id=route_id, name=name, host_prefix=name, client_id=client, scheme="https",
                        host="127.0.0.1", port=port, tls_insecure_skip_verify=skip_verify)


@pytest.mark.parametrize("protocol, listen", [("TLSv1.2", ""), ("TLSv1.3", ""), ("TLSv1.3", "http2")])
def test_a_session_is_resumed_by_the_same_device_port_and_setting_only(brevant_factory, tmp_path, relay_platform,
                                                                       ca, protocol, listen):
    a = CountingTLSNginx(tmp_path, *ca.server_cert, protocol, listen)
    b = CountingTLSNginx(tmp_path, *ca.server_cert, protocol, listen)
    try:
        routes = {
            "home": route("0a1b2c3d4e5f607182930001", "home", a.port),
            "other device": route("0a1b2c3d4e5f607182930002", "other", a.port, client="peer-2"),
            "other port": route("0a1b2c3d4e5f607182930003", "port", b.port),
            "unverified": route("0a1b2c3d4e5f607182930004", "unverified", a.port, skip_verify=True),
        }
        write_snapshot(tmp_path / "state", list(routes.values()))
        service = brevant_factory(platform=relay_platform, env={"SSL_CERT_FILE": ca.cert})

        def through(name):
            status, _, body = forward(service, "GET", "/", route_id=routes[name]["id"])
            assert (status, body) == (200, b"secure hello\n"), name

        for name in ["home", "home", "other device", "unverified", "home", "other port"]:
            through(name)
        # On a: home (new), home (resumed), the other device's (new), the
        # unverified route's (new), home (resumed); on b: one new.
        assert a.handshakes(5) == [".", "r", ".", ".", "r"]
        assert b.handshakes(1) == ["."]
        # Each kept its own: the other device and the unverified route resume theirs.
        for name in ["other device", "unverified", "other port"]:
            through(name)
        assert a.handshakes(7)[5:] == ["r", "r"]
        assert b.handshakes(2) == [".", "r"]
    finally:
        a.stop()
        b.stop()


def test_a_session_of_an_unverified_connection_never_passes_a_refused_certificate(brevant_factory, tmp_path,
                                                                                  relay_platform):
    target = CountingTLSNginx(tmp_path, *self_signed(), "TLSv1.2")
    try:
        checked = route("0a1b2c3d4e5f607182930001", "checked", target.port)
        trusting = route("0a1b2c3d4e5f607182930002", "trusting", target.port, skip_verify=True)
        write_snapshot(tmp_path / "state", [checked, trusting])
        service = brevant_factory(platform=relay_platform)
        probe = {"scheme": "https", "host": "127.0.0.1", "port": target.port}

        def test_target(skip):
            reply = service.request("POST", "/api/targets/test", CALLER,
                                    json.dumps(dict(probe, tls_insecure_skip_verify=skip)).encode())[2]
            return json.loads(reply).get("code", "ok")

        # A refused certificate leaves nothing to resume: the next try is refused too.
        for _ in range(2):
            assert forward(service, "GET", "/", route_id=checked["id"])[0] == 502
            assert test_target(False) == "tls_verification_failed"
        # Sessions made without verification, by the route and by the test...
        assert forward(service, "GET", "/", route_id=trusting["id"])[0] == 200
        assert test_target(True) == "ok"
        assert forward(service, "GET", "/", route_id=trusting["id"])[0] == 200
        # ...are never offered to a connection that verifies.
        assert forward(service, "GET", "/", route_id=checked["id"])[0] == 502
        assert test_target(False) == "tls_verification_failed"
        # The route's session is the test's too: same device, target and setting.
        assert target.handshakes(3) == [".", "r", "r"]
    finally:
        target.stop()
