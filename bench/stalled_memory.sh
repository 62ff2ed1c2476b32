#!/bin/sh
# Memory per connection that waits, beside nginx as a reverse proxy (one
# worker, proxy_buffering off) to the same target in the same run: clients
# that ask for 16 MiB and then read nothing, for a plain http target, a TLS
# target that speaks HTTP/1.1 and one that speaks HTTP/2 (nginx speaks
# HTTP/1.1 to it, the only protocol it proxies in); and tunnels (a protocol
# switch) idle after one 256 KiB message each way.
# A figure is the slope of RSS over open connections: RSS with FIRST of them
# open and settled, then with SECOND open and settled, the difference divided
# by SECOND - FIRST. What each event loop pays once (and what the process
# pays once for a path) falls before the first reading and so is not counted
# per connection; a wide span keeps the steps in which each loop's heap grows
# from weighing in the figure. A loop's heap reaches the size its passing
# buffers need (a download's copy buffer as it grows, a handshake's) only
# after some tens of connections: with one loop per CPU on 15 CPUs, a first
# reading at 100 connections (7 a loop) left that in the figure, an HTTP/2
# row reading 56-71 KiB where 2 loops read 44, and both 39 from 500 on.
# The service is measured with two loops (pinned to two CPUs) and with one
# loop per CPU it may use; nginx, with its one worker, beside them. The
# service and nginx are started afresh for each figure, so that none reuses
# memory another left behind.
# Runs in a network namespace of its own.
#   usage: bench/stalled_memory.sh [FIRST [SECOND]]   (500 and 1000)
# ROWS picks rows by name ("http tls-h1 tls-h2 tunnel"); BREVANT_BINARY
# names another build of the service to measure.
set -eu
cd "$(dirname "$0")/.."
. scripts/bench-common
enter_netns "$0" "$@"
FIRST="${1:-500}" SECOND="${2:-1000}"
[ "$SECOND" -gt "$FIRST" ] || { echo "SECOND ($SECOND) must exceed FIRST ($FIRST)" >&2; exit 2; }
# The first two CPUs this shell may use, for the service's two-loop run.
TWO_CPUS=$(scripts/usable-cpus first 2)
make_workdir
head -c $((16 << 20)) /dev/zero > "$work/www/file16m"
start_nginx_targets 2
# A target that switches protocols on request and then echoes what it gets.
/usr/bin/python3 - > /dev/null 2>&1 <<'PY' & pids="$pids $!"
import asyncio

async def serve(reader, writer):
    await reader.readuntil(b"\r\n\r\n")
    writer.write(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n")
    while data := await reader.read(65536):
        writer.write(data)
        await writer.drain()
    writer.close()

async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 8095, backlog=1024)
    await server.serve_forever()

asyncio.run(main())
PY
start_relay_platform

ROUTE_HTTP=0a1b2c3d4e5f60718293a4b1 ROUTE_H1=0a1b2c3d4e5f60718293a4b2
ROUTE_H2=0a1b2c3d4e5f60718293a4b3 ROUTE_ECHO=0a1b2c3d4e5f60718293a4b4
cat > "$work/state/route-snapshot.json" <<JSON
{"version": 2, "base_label": "mem", "routes": [$(bench_route $ROUTE_HTTP plain http 8090), $(bench_route $ROUTE_H1 tlsh1 https 8444),
 $(bench_route $ROUTE_H2 tlsh2 https 8443), $(bench_route $ROUTE_ECHO echo http 8095)]}
JSON
write_proxy_conf 4096 "
    proxy_read_timeout 1h;
    proxy_send_timeout 1h;
    server { listen 127.0.0.1:9081; location / { proxy_pass http://127.0.0.1:8090; } }
    server { listen 127.0.0.1:9082; location / { proxy_pass https://127.0.0.1:8444; } }
    server { listen 127.0.0.1:9083; location / { proxy_pass https://127.0.0.1:8443; } }
    server {
        listen 127.0.0.1:9085;
        location / {
            proxy_pass http://127.0.0.1:8095;
            proxy_http_version 1.1;
            proxy_set_header Upgrade \$http_upgrade;
            proxy_set_header Connection upgrade;
        }
    }"

# start_brevant [CPUS]: starts the service afresh, on the CPUs listed (as
# taskset takes them) or on all this shell may use, and sets $loops to the
# number of event loops it runs (one per CPU it may use).
start_brevant() {
    [ -z "${brevant_pid:-}" ] || { kill "$brevant_pid"; wait "$brevant_pid" 2>/dev/null || true; }
    pin=""
    [ -z "${1:-}" ] || pin="taskset -c $1"
    loops=$($pin scripts/usable-cpus)
    BREVANT_PLATFORM_ROOT="$work/root" ZORVANE_APP_DOMAIN=mem.localhost BREVANT_STATE_DIR="$work/state" \
        $pin "${BREVANT_BINARY:-build/brevant}" >/dev/null 2>"$work/brevant.log" & brevant_pid=$!
    pids="$pids $brevant_pid"
    for _ in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:8081/ && break; sleep 0.1; done
}
# Starts nginx as the proxy afresh; $proxy_worker is its one worker's PID,
# whose memory counts.
start_proxy() {
    [ -z "${proxy_pid:-}" ] || { kill "$proxy_pid"; wait "$proxy_pid" 2>/dev/null || true; }
    nginx -c "$work/proxy.conf" -e "$work/proxy-error.log" -g 'daemon off;' & proxy_pid=$!
    pids="$pids $proxy_pid"
    proxy_worker=""
    for _ in $(seq 50); do
        proxy_worker=$(pgrep -P "$proxy_pid" || true)
        [ -n "$proxy_worker" ] && curl -s -o /dev/null http://127.0.0.1:9081/ && break
        sleep 0.1
    done
}

# measure NAME PID LOOPS PORT ROUTE PATH: one line,
# "NAME KIB KiB per connection  loops LOOPS  RSS ...".
measure() {
    /usr/bin/python3 - "$@" "$FIRST" "$SECOND" <<'PY'
import socket, sys
sys.path.insert(0, "bench")
from process_memory import settled
name, pid, loops, port, route, path = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
first, second = int(sys.argv[7]), int(sys.argv[8])
if second <= max(first, loops):
    raise SystemExit(f"{name}: SECOND ({second}) must exceed the {max(first, loops)} connections of the first reading")
tunnel = path == "/tunnel"
head = f"GET {path} HTTP/1.1\r\nHost: x\r\nX-Brevant-Internal: 1\r\nX-Brevant-Route-ID: {route}\r\n"
head += "Connection: Upgrade\r\nUpgrade: echo\r\n\r\n" if tunnel else "\r\n"
message = bytes(256 << 10)

def read_head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise SystemExit(f"{name}: closed before the answer's head")
        data += chunk
    return data.split(b"\r\n\r\n", 1)

def open_one():
    s = socket.socket()
    # The clients' own buffers stay small: what counts is the proxy's memory.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
    s.connect(("127.0.0.1", port))
    s.sendall(head.encode())
    # Every connection has its answer under way, or the figure would measure
    # failed requests.
    status, rest = read_head(s)
    first_line = status.split(b"\r\n")[0]
    if (b" 101 " if tunnel else b" 200 ") not in first_line:
        raise SystemExit(f"{name}: answered {first_line!r}")
    if tunnel:
        s.sendall(message)
        got = len(rest)
        while got < len(message):
            got += len(s.recv(1 << 20))
    return s

# Connections go to the loops in turn, so the first reading comes after every
# loop has served some (at least one each, whatever FIRST is): what a loop
# pays once is then in both readings and drops out of the slope.
socks = [open_one() for _ in range(max(first, loops))]
at_first = settled(pid)
socks += [open_one() for _ in range(second - len(socks))]
at_second = settled(pid)
count = second - max(first, loops)
print(f"{name} {(at_second - at_first) / count:.1f} KiB per connection  {'workers' if name.startswith('nginx') else 'loops'} {loops}  "
      f"RSS {at_first} KiB at {max(first, loops)}, {at_second} KiB at {second} connections")
for s in socks:
    s.close()
PY
}

row() {  # row NAME NGINX-PORT ROUTE PATH
    case " ${ROWS:-http tls-h1 tls-h2 tunnel} " in *" $1 "*) ;; *) return 0 ;; esac
    for cpus in "$TWO_CPUS" ""; do
        start_brevant "$cpus"
        measure "brevant@$([ -n "$cpus" ] && echo 2 || echo all)-$1" "$brevant_pid" "$loops" 8081 "$3" "$4" ||
            { cat "$work/brevant.log" >&2; exit 1; }
    done
    start_proxy
    measure "nginx-$1" "$proxy_worker" 1 "$2" "$3" "$4"
}
row http 9081 $ROUTE_HTTP /file16m
row tls-h1 9082 $ROUTE_H1 /file16m
row tls-h2 9083 $ROUTE_H2 /file16m
row tunnel 9085 $ROUTE_ECHO /tunnel
