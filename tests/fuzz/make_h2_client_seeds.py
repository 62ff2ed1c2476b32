#!/usr/bin/python3
"""Writes the seed corpus of the h2_client fuzz target from the hostile
HTTP/2 server's scripts (tests/integration/h2_targets.py): each script's
byte stream, as it answers a GET of its path, in the target's input format
(an options byte, then pieces of a control byte, a 16-bit length and the
bytes). Floods are cut off after a few hundred KiB.
Usage: make_h2_client_seeds.py [OUT_DIR]"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))

import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2_targets  # noqa: E402

CAP = 300 << 10
SEED_LIMIT = 20 << 10


class Recorder:
    """Stands in for the TLS socket: keeps what is sent, has nothing to read."""

    def __init__(self):
        self.pieces, self.total = [], 0

    def sendall(self, data):
        if self.total >= CAP:
            raise OSError("seed is long enough")
        self.pieces.append(bytes(data))
        self.total += len(data)

    def recv(self, _):
        return b""


class Server:
    requests, flooded = [], {}


def stream_of(path, script):
    client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    client.initiate_connection()
    client.send_headers(1, [(":method", "GET"), (":scheme", "https"), (":authority", "target.test:443"),
                            (":path", path)], end_stream=True)
    ex = h2_targets._Exchange.__new__(h2_targets._Exchange)
    ex.server, ex.tls = Server(), Recorder()
    ex.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    ex.conn.initiate_connection()
    ex.flush()
    ex.conn.receive_data(client.data_to_send())
    ex.flush()
    try:
        script(ex, 1, {":method": "GET", ":path": path})
    except (OSError, ConnectionError):
        pass
    return ex.tls.pieces


def encode(options, pieces):
    """The input for a byte stream sent in these pieces: a run of equal
    pieces (a flood's) is one piece sent again, and the whole is cut off at
    SEED_LIMIT bytes, so that seeds stay small enough to fuzz quickly."""
    parts = []
    for piece in pieces:
        for i in range(0, max(len(piece), 1), 0xFFFF):
            part = piece[i:i + 0xFFFF]
            if parts and parts[-1][0] == part and parts[-1][1] < 15:
                parts[-1][1] += 1
            else:
                parts.append([part, 0])
    out = bytes([options])
    for part, repeats in parts:
        out += bytes([repeats]) + struct.pack(">H", len(part)) + part
    return out[:SEED_LIMIT]


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus", "h2_client")
    os.makedirs(out_dir, exist_ok=True)
    h2_targets.time.sleep = lambda _: None
    scripts = dict(h2_targets.SCRIPTS, **{"/hello": h2_targets.hello})
    for path, script in sorted(scripts.items()):
        pieces = stream_of(path, script)
        name = path.strip("/") or "probe"
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(encode(0, pieces))
        # The same stream to a reader that takes the body as it comes.
        with open(os.path.join(out_dir, name + "-read"), "wb") as f:
            f.write(encode(2, pieces))
        # The same stream read in place, beside a connection that holds it.
        with open(os.path.join(out_dir, name + "-in-place"), "wb") as f:
            f.write(encode(4, pieces))


if __name__ == "__main__":
    main()
