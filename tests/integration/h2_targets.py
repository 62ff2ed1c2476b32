"""HTTP/2 targets over TLS: nginx with http2 and gzip, nghttpd for trailers,
and a scripted HTTP/2 server that answers normally or breaks the protocol
in one chosen way, according to the request's path."""
import os
import socket
import ssl
import struct
import subprocess
import threading
import time
import zlib

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import hpack

from conftest import free_port, wait_for_port
from targets import NginxTarget

# Four times the memory bound the tests hold the service to: enough to show
# the body is streamed, not held.
BIG_FILE_SIZE = 256 << 20


class H2Nginx(NginxTarget):
    """nginx on TLS, offering HTTP/2 and HTTP/1.1 by ALPN (or HTTP/1.1 only
    with http2=False), with gzip on, and the same site on a plain port.
    Every answer names the protocol nginx spoke in "X-Server-Protocol", and
    the request's "Accept-Encoding" in "X-Asked-Encoding"; /proto says the
    protocol in its body too. /big is a 1 GiB file, sent without gzip.
    With a backend port, /upload and /sse are passed to it (an HTTP/1.1
    server); with an echo port, /ws is passed to a WebSocket server."""

    def __init__(self, workdir, cert, key, http2=True, backend_port=None, echo_port=None):
        super().__init__(workdir, {"index.html": b"secure hello\n"})
        self.plain_port = free_port()
        # Sparse: much to send, nothing to write.
        with open(os.path.join(self.dir, "www", "big"), "wb") as f:
            f.truncate(BIG_FILE_SIZE)
        locations = ""
        if backend_port:
            locations += f"""
        location /upload {{ client_max_body_size 0; proxy_pass http://127.0.0.1:{backend_port}; }}
        location /sse {{ proxy_pass http://127.0.0.1:{backend_port}; proxy_buffering off; }}"""
        if echo_port:
            locations += f"""
        location /ws {{
            proxy_pass http://127.0.0.1:{echo_port};
            proxy_http_version 1.1;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection upgrade;
            proxy_read_timeout 120s;
        }}"""
        temp = "\n".join(f"    {kind}_temp_path {self.dir}/{kind}-temp;"
                         for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        self._start("ssl http2" if http2 else "ssl", server=f"""listen 127.0.0.1:{self.plain_port};
        ssl_certificate {cert};
        ssl_certificate_key {key};
        add_header X-Server-Protocol $server_protocol always;
        add_header X-Asked-Encoding $http_accept_encoding always;
        location = /proto {{ default_type text/plain; return 200 "$server_protocol\\n"; }}
        location = /big {{ gzip off; }}{locations}""", http=f"""{temp}
    default_type application/octet-stream;
    gzip on;
    gzip_types text/plain;
    gzip_min_length 1;""")
        wait_for_port(self.plain_port, self.proc)


class Nghttpd:
    """nghttpd serving a directory over HTTP/2 on TLS, with the trailer
    "x-checksum: abc" after every answer's body."""

    def __init__(self, workdir, cert, key):
        self.port = free_port()
        self.dir = os.path.join(str(workdir), f"nghttpd-{self.port}")
        os.makedirs(self.dir)
        with open(os.path.join(self.dir, "index.html"), "w") as f:
            f.write("hello with trailers\n")
        self.proc = subprocess.Popen(["nghttpd", "-a", "127.0.0.1", "-d", self.dir, "--trailer=x-checksum: abc",
                                      str(self.port), key, cert],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port, self.proc)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


# Frame types and flags, for frames written by hand.
DATA, HEADERS, RST_STREAM, GOAWAY, CONTINUATION = 0x0, 0x1, 0x3, 0x7, 0x9
END_STREAM, END_HEADERS = 0x1, 0x4
MAX_FRAME = 16384


def frame(kind, flags, stream_id, payload=b""):
    """One HTTP/2 frame as bytes, whatever it says."""
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream_id) + payload


def literal(fields):
    """A header block of literal fields that the peer is asked never to
    index, so that the same bytes can be sent any number of times. Without
    Huffman coding, which takes minutes for a field of megabytes."""
    return hpack.Encoder().encode([hpack.NeverIndexedHeaderTuple(n, v) for n, v in fields], huffman=False)


class _Exchange:
    """One client connection of an H2Server."""

    def __init__(self, server, tls):
        self.server, self.tls = server, tls
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.flush()
        self.heads, self.bodies, self.ended = {}, {}, []

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.tls.sendall(data)

    def send_raw(self, *frames):
        self.tls.sendall(b"".join(frames))

    def pump(self):
        """Reads from the client once and handles what came: False when it has gone."""
        data = self.tls.recv(65536)
        if not data:
            return False
        for event in self.conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                self.heads[event.stream_id] = event.headers
                self.bodies[event.stream_id] = bytearray()
            elif isinstance(event, h2.events.DataReceived):
                self.bodies[event.stream_id] += event.data
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                self.ended.append(event.stream_id)
        self.flush()
        return True

    def run(self):
        while self.pump():
            while self.ended:
                stream_id = self.ended.pop(0)
                headers = self.heads.pop(stream_id)
                body = bytes(self.bodies.pop(stream_id))
                self.server.requests.append((headers, body))
                path = dict(headers)[":path"].split("?")[0]
                if SCRIPTS.get(path, hello)(self, stream_id, dict(headers)) is CLOSE:
                    return

    def send_data(self, stream_id, data, end_stream=False):
        """Sends within the client's flow-control windows, reading its
        window updates when they are spent."""
        view = memoryview(data)
        while True:
            room = min(self.conn.local_flow_control_window(stream_id), self.conn.max_outbound_frame_size, len(view))
            if room == 0 and len(view) > 0:
                if not self.pump():
                    raise ConnectionError("client left")
                continue
            self.conn.send_data(stream_id, view[:room].tobytes(), end_stream=end_stream and room == len(view))
            self.flush()
            view = view[room:]
            if not view:
                return

    def answer(self, stream_id, status, fields=(), body=b""):
        self.conn.send_headers(stream_id, [(":status", str(status)), *fields], end_stream=not body)
        self.flush()
        if body:
            self.send_data(stream_id, body, end_stream=True)

    def flood(self, stream_id, path, first_block, filler):
        """HEADERS without their end, then CONTINUATION frames of `filler`
        until the client hangs up (or far past any sane limit)."""
        self.send_raw(frame(HEADERS, 0, stream_id, first_block))
        continuation = frame(CONTINUATION, 0, stream_id, filler)
        try:
            while self.server.flooded.get(path, 0) < FLOOD_CAP:
                self.send_raw(continuation)
                self.server.flooded[path] = self.server.flooded.get(path, 0) + len(continuation)
        except OSError:
            pass
        return CLOSE


CLOSE = object()  # a script's answer: end the connection now
FLOOD_CAP = 512 << 20
BODY_START = b"x" * 16384


def hello(ex, stream_id, head):
    ex.answer(stream_id, 200, [("content-type", "text/plain")], b"hello over h2\n")


def probe(ex, stream_id, head):
    """Refuses HEAD, as some targets do; answers a one-byte range."""
    if head[":method"] == "HEAD":
        return ex.answer(stream_id, 405, [("allow", "GET")])
    if head.get("range") == "bytes=0-0":
        return ex.answer(stream_id, 206, [("content-range", "bytes 0-0/14")], b"h")
    return hello(ex, stream_id, head)


def early_hints(ex, stream_id, head):
    ex.conn.send_headers(stream_id, [(":status", "103"), ("link", "</app.css>; rel=preload")])
    ex.flush()
    time.sleep(1)
    ex.answer(stream_id, 200, [("content-type", "text/plain")], b"final answer\n")


def informational_flood(count):
    """`count` empty 103 answers in one write, then the final answer."""
    def script(ex, stream_id, head):
        hint = frame(HEADERS, END_HEADERS, stream_id, literal([(":status", "103")]))
        try:
            ex.send_raw(hint * count, frame(HEADERS, END_HEADERS, stream_id, literal([(":status", "200")])),
                        frame(DATA, END_STREAM, stream_id, b"after the flood\n"))
        except OSError:
            return CLOSE
    return script


def windows(ex, stream_id, head):
    """Says how much the client lets it send ahead: on the stream, as the
    client's settings set it, and on the connection."""
    ex.answer(stream_id, 200, [("content-type", "text/plain")],
              f"stream {ex.conn.local_flow_control_window(stream_id)} "
              f"connection {ex.conn.outbound_flow_control_window}\n".encode())


def trailers(ex, stream_id, head):
    """An answer of unknown length with a trailer after its body."""
    ex.conn.send_headers(stream_id, [(":status", "200"), ("content-type", "text/plain"), ("trailer", "x-checksum")])
    ex.send_data(stream_id, b"hello with trailers\n")
    ex.conn.send_headers(stream_id, [("x-checksum", "abc")], end_stream=True)
    ex.flush()


def gzip_bomb(ex, stream_id, head):
    """A gzip stream of zeros that does not end (a kilobyte per megabyte)."""
    ex.conn.send_headers(stream_id, [(":status", "200"), ("content-type", "application/octet-stream"),
                                     ("content-encoding", "gzip")])
    ex.flush()
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(1 << 20)
    try:
        for _ in range(64 << 10):  # 64 GiB once decoded
            ex.send_data(stream_id, packer.compress(zeros) + packer.flush(zlib.Z_SYNC_FLUSH))
    except (OSError, ConnectionError, h2.exceptions.H2Error):
        pass
    return CLOSE


def endless(ex, stream_id, head):
    """A body of zeros without end, sent as fast as the client's windows let it."""
    ex.conn.send_headers(stream_id, [(":status", "200"), ("content-type", "application/octet-stream")])
    ex.flush()
    zeros = bytes(1 << 20)
    try:
        while True:
            ex.send_data(stream_id, zeros)
    except (OSError, ConnectionError, h2.exceptions.H2Error):
        pass
    return CLOSE


def corrupt_gzip(ex, stream_id, head):
    packer = zlib.compressobj(6, zlib.DEFLATED, 31)
    good = packer.compress(b"all is well\n" * 10000) + packer.flush(zlib.Z_SYNC_FLUSH)
    ex.answer(stream_id, 200, [("content-type", "text/plain"), ("content-encoding", "gzip")],
              good + b"\xff this is not deflate" * 100)


def body_start(ex, stream_id, fields=(("content-length", "100000"),)):
    ex.conn.send_headers(stream_id, [(":status", "200"), ("content-type", "application/octet-stream"), *fields])
    ex.flush()
    ex.send_data(stream_id, BODY_START)


# Failures before the answer's headers.

def rst_before_headers(ex, stream_id, head):
    ex.conn.reset_stream(stream_id, h2.errors.ErrorCodes.INTERNAL_ERROR)
    ex.flush()


def goaway_before_headers(ex, stream_id, head):
    ex.conn.close_connection(h2.errors.ErrorCodes.NO_ERROR, last_stream_id=0)
    ex.flush()
    return CLOSE


def frame_on_stream_zero(ex, stream_id, head):
    ex.send_raw(frame(DATA, 0, 0, b"x"))


def bad_hpack(ex, stream_id, head):
    ex.send_raw(frame(HEADERS, END_HEADERS, stream_id, b"\xff\xff\xff\xff\xff\x7f"))


def oversized_frame(ex, stream_id, head):
    ex.send_raw(frame(HEADERS, END_HEADERS, stream_id, literal([(":status", "200"), ("x-pad", "a" * 60000)])))


def no_status(ex, stream_id, head):
    ex.send_raw(frame(HEADERS, END_HEADERS | END_STREAM, stream_id, literal([("content-type", "text/plain")])))


def status(value):
    """A final answer whose status is three digits but no final status."""
    def script(ex, stream_id, head):
        ex.send_raw(frame(HEADERS, END_HEADERS | END_STREAM, stream_id, literal([(":status", value)])))
    return script


def uppercase_name(ex, stream_id, head):
    ex.send_raw(frame(HEADERS, END_HEADERS | END_STREAM, stream_id, literal([(":status", "200"), ("X-Bad", "1")])))


def huge_header(ex, stream_id, head):
    """One field of 2 MiB, well formed, in HEADERS and CONTINUATION frames."""
    block = literal([(":status", "200"), ("x-huge", "a" * (2 << 20))])
    pieces = [block[i:i + MAX_FRAME] for i in range(0, len(block), MAX_FRAME)]
    frames = [frame(HEADERS, 0, stream_id, pieces[0])]
    frames += [frame(CONTINUATION, 0, stream_id, p) for p in pieces[1:-1]]
    frames.append(frame(CONTINUATION, END_HEADERS, stream_id, pieces[-1]))
    try:
        ex.send_raw(*frames, frame(DATA, END_STREAM, stream_id, b"x"))
    except OSError:
        return CLOSE


def indexed_block(references):
    """A well-formed header block: a 4000-byte field put in the decoder's
    table, then one-byte references to it, 4 KB each once decoded."""
    def script(ex, stream_id, head):
        block = hpack.Encoder().encode([(":status", "200"), ("x-big", "a" * 4000)]) + b"\xbe" * references
        ex.send_raw(frame(HEADERS, END_HEADERS, stream_id, block), frame(DATA, END_STREAM, stream_id, b"ok\n"))
    return script


def endless_headers(ex, stream_id, head):
    filler = literal([("x-filler", "a" * 8000)] * 2)
    return ex.flood(stream_id, head[":path"], literal([(":status", "200")]), filler)


def indexed_header_flood(ex, stream_id, head):
    """A 4000-byte field put in the decoder's table, then one-byte
    references to it: each CONTINUATION frame decodes to 64 MiB."""
    first = hpack.Encoder().encode([(":status", "200"), ("x-big", "a" * 4000)])
    return ex.flood(stream_id, head[":path"], first, b"\xbe" * MAX_FRAME)


# Failures after the answer's status.

def rst_mid_body(ex, stream_id, head):
    body_start(ex, stream_id)
    ex.conn.reset_stream(stream_id, h2.errors.ErrorCodes.INTERNAL_ERROR)
    ex.flush()


def rst_with_the_body(ex, stream_id, head):
    """The status, part of the body and the reset in one write, so that
    the client reads them together."""
    ex.conn.send_headers(stream_id, [(":status", "200"), ("content-type", "application/octet-stream"),
                                     ("content-length", "100000")])
    ex.conn.send_data(stream_id, BODY_START)
    ex.conn.reset_stream(stream_id, h2.errors.ErrorCodes.INTERNAL_ERROR)
    ex.flush()


def rst_mid_unsized_body(ex, stream_id, head):
    body_start(ex, stream_id, fields=())
    ex.conn.reset_stream(stream_id, h2.errors.ErrorCodes.CANCEL)
    ex.flush()


def goaway_mid_body(ex, stream_id, head):
    body_start(ex, stream_id)
    ex.conn.close_connection(h2.errors.ErrorCodes.INTERNAL_ERROR, last_stream_id=stream_id)
    ex.flush()
    time.sleep(0.2)
    return CLOSE


def close_mid_body(ex, stream_id, head):
    body_start(ex, stream_id)
    time.sleep(0.2)
    return CLOSE


def close_with_the_body(ex, stream_id, head):
    """Ends the connection right behind the body's start, so that the
    client may read both at once. The end is an orderly one, and what the
    client still sends is read: a socket closed with bytes unread is reset,
    and the reset throws away what it had not yet sent, the answer too."""
    body_start(ex, stream_id)
    ex.tls.shutdown(socket.SHUT_WR)  # the TLS layer is dropped: the client sees the connection cut
    ex.tls.settimeout(30)
    try:
        while ex.tls.recv(65536):
            pass
    except OSError:
        pass
    return CLOSE


def short_body(ex, stream_id, head):
    """Ends the stream 50,000 bytes short of its declared length."""
    body_start(ex, stream_id)
    ex.send_data(stream_id, b"y" * (50000 - len(BODY_START)), end_stream=True)


def frame_on_stream_zero_mid_body(ex, stream_id, head):
    body_start(ex, stream_id)
    ex.send_raw(frame(DATA, 0, 0, b"x"))


SCRIPTS = {
    "/": probe,
    "/early-hints": early_hints,
    "/windows": windows,
    "/informational-flood": informational_flood(500),
    # Far past the number taken, so that a client that takes them all takes minutes.
    "/informational-flood-past-the-limit": informational_flood(120000),
    "/trailers": trailers,
    "/gzip-bomb": gzip_bomb,
    "/endless": endless,
    "/corrupt-gzip": corrupt_gzip,
    "/rst-before-headers": rst_before_headers,
    "/goaway-before-headers": goaway_before_headers,
    "/frame-on-stream-zero": frame_on_stream_zero,
    "/bad-hpack": bad_hpack,
    "/oversized-frame": oversized_frame,
    "/no-status": no_status,
    "/status-099": status("099"),
    "/status-600": status("600"),
    "/uppercase-name": uppercase_name,
    "/huge-header": huge_header,
    "/header-block-within-limit": indexed_block(49),  # 200 KB
    "/header-block-over-limit": indexed_block(3000),  # 12 MB
    "/endless-headers": endless_headers,
    "/indexed-header-flood": indexed_header_flood,
    "/rst-mid-body": rst_mid_body,
    "/rst-mid-unsized-body": rst_mid_unsized_body,
    "/rst-with-the-body": rst_with_the_body,
    "/goaway-mid-body": goaway_mid_body,
    "/close-mid-body": close_mid_body,
    "/close-with-the-body": close_with_the_body,
    "/short-body": short_body,
    "/frame-on-stream-zero-mid-body": frame_on_stream_zero_mid_body,
}


class H2Server:
    """An HTTP/2 server over TLS that offers only "h2" by ALPN. The path
    picks its answer (SCRIPTS; any other path is a plain 200). It keeps
    every request it read, and how many bytes each header flood got out
    before the client hung up."""

    def __init__(self, cert, key):
        self.port = free_port()
        self.requests = []  # (header pairs, body)
        self.flooded = {}   # path -> bytes sent
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.ctx.set_alpn_protocols(["h2"])
        self.sock = socket.create_server(("127.0.0.1", self.port), backlog=64)
        self.connections = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                raw, _ = self.sock.accept()
            except OSError:
                return
            self.connections.append(raw)
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw):
        try:
            with self.ctx.wrap_socket(raw, server_side=True) as tls:
                _Exchange(self, tls).run()
        except (OSError, ConnectionError, h2.exceptions.H2Error):
            pass
        finally:
            raw.close()

    def stop(self):
        self.sock.close()
        for raw in self.connections:
            try:
                raw.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
