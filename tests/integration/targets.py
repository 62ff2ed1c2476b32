"""Small targets on the loopback network for forwarded requests to reach."""
import asyncio
import hashlib
import http.server
import os
import pwd
import subprocess
import socket
import ssl
import threading
import time
import zlib

import websockets

from certificates import self_signed
from conftest import free_port, read_head, wait_for_port


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _record(self, body=b""):
        self.server.requests.append({
            "method": self.command,
            "path": self.path,
            "headers": list(self.headers.items()),
            "body": body,
        })

    def _reply(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def do_GET(self):
        path = self.path.split("?")[0]
        mode = self.server.mode
        if path == "/" and mode == "redirect":
            self._record()
            return self._reply(302, b"", [("Location", "/elsewhere")])
        if path == "/" and mode == "head-refused":
            self._record()
            if self.command == "HEAD":
                return self._reply(405, b"", [("Allow", "GET")])
            if self.headers.get("Range") == "bytes=0-0":
                return self._reply(206, b"h", [("Content-Range", "bytes 0-0/18")])
        if path == "/status/500":
            self._record()
            return self._reply(500, b"boom\n", [("Content-Type", "text/plain"), ("X-Target", "yes")])
        if path == "/sse":
            self._record()
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.end_headers()
            for i in range(3):
                self.wfile.write(f"data: event {i}\n\n".encode())
                self.wfile.flush()
                time.sleep(self.server.event_gap)
            return
        if path.startswith("/download/"):
            self._record()
            size = int(path.rsplit("/", 1)[1])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = bytes(range(256)) * 256
            sent = 0
            while sent < size:
                piece = chunk[: min(len(chunk), size - sent)]
                self.wfile.write(piece)
                sent += len(piece)
            return
        if path.startswith("/slow-download"):
            self._record()
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 20))
            self.end_headers()
            for _ in range(1 << 10):
                self.wfile.write(b"x" * 1024)
                self.wfile.flush()
                time.sleep(0.1)
            return
        self._record()
        self._reply(200, b"hello from target\n", [("Content-Type", "text/plain")])

    do_HEAD = do_GET
    do_DELETE = do_GET

    def do_POST(self):
        body = self._body()
        self._record(body)
        self._reply(200, hashlib.sha256(body).hexdigest().encode(), [("Content-Type", "text/plain")])

    do_PUT = do_POST


class RecordingTarget:
    """An HTTP server that records what it receives."""

    def __init__(self, event_gap=1.0, mode=""):
        self.port = free_port()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), _Handler)
        self.server.daemon_threads = True
        self.server.requests = []
        self.server.event_gap = event_gap
        self.server.mode = mode
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def requests(self):
        return self.server.requests

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class SilentTarget:
    """Accepts connections and never answers."""

    def __init__(self):
        self.port = free_port()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", self.port))
        self.sock.listen(64)
        self.conns = []
        self.stopped = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)

    def stop(self):
        self.stopped = True
        self.sock.close()
        for c in self.conns:
            c.close()


class SwitchingEchoTarget:
    """Answers any request with a switch to the "echo" protocol, before it
    reads any body, then sends back every byte it gets, each connection on a
    thread of its own: `switched` is set once it has answered. Once the
    other side has ended its direction, it sends `farewell` and closes;
    `ended` is set then. With `tls`, it speaks TLS (TLS 1.2 or
    1.3, as `tls` says) with a certificate that nothing trusts."""

    def __init__(self, tls=None, farewell=b""):
        self.port = free_port()
        self.farewell = farewell
        self.sock = socket.create_server(("127.0.0.1", self.port), backlog=256)
        self.conns = []
        self.switched, self.ended = threading.Event(), threading.Event()
        self.context = None
        if tls:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(*self_signed())
            self.context.minimum_version = self.context.maximum_version = tls
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    def _echo(self, conn):
        try:
            if self.context:
                conn = self.context.wrap_socket(conn, server_side=True)
            _, _, data = read_head(conn).partition(b"\r\n\r\n")
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n")
            self.switched.set()
            conn.sendall(data)
            while data := conn.recv(65536):
                conn.sendall(data)
            self.ended.set()
            conn.sendall(self.farewell)
            conn.close()
        except OSError:
            pass

    def stop(self):
        self.sock.close()
        for c in self.conns:
            c.close()


class NginxTarget:
    """nginx on the loopback address, serving `files` (names below www/ to
    their bytes); a kind of target says how it listens and what else its
    configuration holds."""

    def __init__(self, workdir, files):
        self.port = free_port()
        self.dir = os.path.join(str(workdir), f"nginx-{self.port}")
        for name, data in files.items():
            path = os.path.join(self.dir, "www", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)

    def _start(self, listen_options="", server="", http=""):
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            # Workers run as the test's user, so that they can read its files.
            f.write(f"""
user {pwd.getpwuid(os.getuid()).pw_name};
worker_processes 1;
daemon off;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 256; }}
http {{
    access_log off;
    {http}
    server {{
        listen 127.0.0.1:{self.port} {listen_options};
        root {self.dir}/www;
        {server}
    }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-e", os.path.join(self.dir, "error.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port, self.proc)

    def stop(self):
        # A killed master would leave its worker behind.
        self.proc.terminate()
        self.proc.wait()


class TLSNginx(NginxTarget):
    """nginx serving https on the loopback address, with the given certificate
    and key files or else a self-signed certificate."""

    def __init__(self, workdir, cert=None, key=None):
        super().__init__(workdir, {"index.html": b"secure hello\n"})
        if cert is None:
            cert, key = self_signed()
        self._start("ssl", f"ssl_certificate {cert}; ssl_certificate_key {key};")


class ScriptedTarget:
    """Answers every request with fixed bytes, or with what a function of the
    connection writes, then closes the connection."""

    def __init__(self, answer):
        self.answer = answer
        self.port = free_port()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", self.port))
        self.sock.listen(16)
        self.received = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                self.received.append(read_head(conn))
                if callable(self.answer):
                    self.answer(conn)
                else:
                    conn.sendall(self.answer)
                time.sleep(0.2)

    def stop(self):
        self.sock.close()


class EchoServer:
    """A WebSocket echo server on its own event loop thread."""

    def __init__(self):
        self.port = free_port()
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()

        async def echo(ws, path):
            async for message in ws:
                await ws.send(message)

        async def main():
            self.server = await websockets.serve(echo, "127.0.0.1", self.port)
            ready.set()
            await self.server.wait_closed()

        self.thread = threading.Thread(target=lambda: self.loop.run_until_complete(main()), daemon=True)
        self.thread.start()
        ready.wait(5)

    def stop(self):
        self.loop.call_soon_threadsafe(self.server.close)
        self.thread.join(5)


class GzipNginx(NginxTarget):
    """nginx serving plain http on the loopback address: "/" and the files
    below it compressed on the fly for clients that accept gzip, and
    "/static/" from files kept compressed ("<name>.gz", sent with their
    length). `files` maps names below www/ to their bytes."""

    def __init__(self, workdir, files):
        super().__init__(workdir, files)
        self._start(server="gzip on; gzip_min_length 1; gzip_types text/plain; "
                           "location /static/ { gzip off; gzip_static on; }",
                    http="types { text/html html; text/plain txt; }")


def gzip_bomb(conn):
    """An answer for ScriptedTarget: a gzip body that never ends, one small
    compressed block of zeros sent again and again, each expanding a
    thousandfold, until the connection breaks."""
    # A full flush leaves the compressor as it started, so the same bytes
    # can follow themselves any number of times.
    deflater = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = deflater.compress(bytes(1 << 20)) + deflater.flush(zlib.Z_FULL_FLUSH)
    chunk = b"%x\r\n%s\r\n" % (len(block), block)
    try:
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"a\r\n\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\r\n")
        while True:
            conn.sendall(chunk * 16)
    except OSError:
        return
