#!/bin/sh
# Forwarding cost: wrk straight at nginx, through nginx's own proxy_pass, and
# through Brevant's data plane -> relay (microsocks) -> nginx; then one large
# download direct and forwarded, and how much Brevant's memory grows with
# 1,000 concurrent slow downloads over its idle, warmed state (its absolute
# and peak RSS beside). Runs in a network namespace of its own.
#   usage: bench/forwarding.sh [seconds-per-run]
set -eu
cd "$(dirname "$0")/.."
. scripts/bench-common
enter_netns "$0" "$@"
SECONDS_EACH="${1:-10}"
ROUTE_ID=0a1b2c3d4e5f60718293a4b5
make_workdir
printf 'hello from the target\n' > "$work/www/index.html"
head -c $((1 << 30)) /dev/zero > "$work/www/big"
start_nginx_http 1 "
    server {
        listen 127.0.0.1:8090;
        root $work/www;
        location /slow { alias $work/www/big; limit_rate 8k; }
    }
    server {
        listen 127.0.0.1:8091;
        location / { proxy_pass http://127.0.0.1:8090; }
    }"
start_relay_platform
cat > "$work/state/route-snapshot.json" <<JSON
{"version": 2, "base_label": "fwd", "routes": [{"id": "$ROUTE_ID", "owner_uid": "bench",
 "namespace": "u-$(printf bench | sha256sum | cut -c1-12)", "name": "nas", "host_prefix": "nas", "enabled": true,
 "client_id": "peer", "scheme": "http", "host": "127.0.0.1", "port": 8090, "created_at": "2026-01-01T00:00:00Z"}]}
JSON
# Starts the service afresh (stopping the one before) and waits until it answers.
start_brevant() {
    [ -z "${brevant_pid:-}" ] || { kill "$brevant_pid"; wait "$brevant_pid" 2>/dev/null || true; }
    BREVANT_PLATFORM_ROOT="$work/root" ZORVANE_APP_DOMAIN=fwd.localhost BREVANT_STATE_DIR="$work/state" \
        "${BREVANT_BINARY:-build/brevant}" >/dev/null 2>"$work/brevant.log" & brevant_pid=$!; pids="$pids $brevant_pid"
    for _ in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:8081/ && break; sleep 0.1; done
}
start_brevant


echo "-- requests for a 22-byte page"
for conns in 1 64; do
    wrk_run "nginx direct" "$conns" http://127.0.0.1:8090/
    wrk_run "nginx proxy_pass" "$conns" http://127.0.0.1:8091/
    wrk_run "brevant->relay->nginx" "$conns" \
        -H "X-Brevant-Internal: 1" -H "X-Brevant-Route-ID: $ROUTE_ID" http://127.0.0.1:8081/
done

echo "-- one forwarded request at a time, beside the floor (a fresh lookup, relay dial and exchange by a minimal client)"
floor=$(BREVANT_PLATFORM_ROOT="$work/root" build/bench-forward_floor peer 127.0.0.1:8090 / 1000)
ours=$(wrk -t1 -c1 -d"${SECONDS_EACH}s" -H "X-Brevant-Internal: 1" -H "X-Brevant-Route-ID: $ROUTE_ID" \
    http://127.0.0.1:8081/ | awk '/Requests\/sec/ {print $2}')
echo "$floor" | awk -v ours="$ours" '{floor_ms = $3; our_ms = 1000 / ours
    printf "floor     %8.0f req/s  %.3f ms (lookup %.3f ms)\nbrevant   %8.0f req/s  %.3f ms  = %.2f x the floor'"'"'s rate\n", $1, floor_ms, $(NF - 1), ours, our_ms, floor_ms / our_ms}'

echo "-- one 1 GiB download"
for pair in "direct http://127.0.0.1:8090/big" "forwarded http://127.0.0.1:8081/big"; do
    set -- $pair
    speed=$(curl -s -o /dev/null -w '%{speed_download}' -H "X-Brevant-Internal: 1" -H "X-Brevant-Route-ID: $ROUTE_ID" "$2")
    printf '%-10s %8.0f MiB/s\n' "$1" "$(echo "$speed / 1048576" | bc -l)"
done

echo "-- 1,000 concurrent slow downloads"
# On a service started afresh, so that what the runs above left in its heaps
# is not reused: the growth counts from the idle service once every loop has
# served a forwarded request and its RSS has settled.
start_brevant
/usr/bin/python3 - "$ROUTE_ID" "$brevant_pid" "$(scripts/usable-cpus)" <<'PY'
import socket, sys
sys.path.insert(0, "bench")
from process_memory import settled, status
route, pid, loops = sys.argv[1], sys.argv[2], int(sys.argv[3])

def read_head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise SystemExit("a download closed before its answer's head")
        data += chunk
    status = data.split(b"\r\n", 1)[0]
    if b" 200 " not in status:
        raise SystemExit(f"a download was answered {status!r}")

def request(path):
    s = socket.create_connection(("127.0.0.1", 8081))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nX-Brevant-Internal: 1\r\nX-Brevant-Route-ID: {route}\r\n\r\n".encode())
    return s

# Connections go to the loops in turn: one request each, one after another,
# has every loop serve once.
for _ in range(loops):
    s = request("/")
    s.settimeout(10)
    read_head(s)
    s.close()
idle = settled(pid)
socks = [request("/slow") for _ in range(1000)]
# Every download under way, its head read, then the client reads no more.
for s in socks:
    s.settimeout(30)
    read_head(s)
# The bodies trickle in, so RSS keeps moving a little.
busy = settled(pid, 256)
st = status(pid)
print(f"open downloads: {len(socks)}  growth {busy - idle} kB over the idle service ({loops} loops, RSS {idle} kB)"
      f"  RSS {st['VmRSS'].strip()}  peak {st['VmHWM'].strip()}")
PY
