#!/bin/sh
# Latency of GET /api/routes for a user with 1,000 routes, one request at a
# time, beside nginx serving the very same reply bytes as a static file: the
# yardstick for "as fast as handing out bytes that are already encoded".
# Twice: with the user's 1,000 routes alone in the service, and among 10,000
# routes of ten users. The routes come from a snapshot file written before
# start-up, so the runs need no creations. Runs in a network namespace of its
# own.
#   usage: bench/route_list.sh [seconds-per-run]
#   BREVANT_BINARY=path/to/brevant measures another build.
set -eu
cd "$(dirname "$0")/.."
. scripts/bench-common
enter_netns "$0" "$@"
SECONDS_EACH="${1:-10}"
BREVANT_BINARY="${BREVANT_BINARY:-build/brevant}"
work=$(mktemp -d)
brevant_pid=""
trap '[ -n "$brevant_pid" ] && kill "$brevant_pid" 2>/dev/null; nginx -c "$work/nginx.conf" -s stop 2>/dev/null; rm -rf "$work"' EXIT

mkdir -p "$work/www"
start_nginx 'location / { default_type application/json; }'

# A snapshot of TOTAL routes in which every USERS-th route is user "big"'s.
#   write_snapshot FILE TOTAL USERS
write_snapshot() {
    /usr/bin/python3 - "$@" <<'PY'
import hashlib, json, sys
path, total, users = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
routes = []
for i in range(total):
    uid = "big" if i % users == 0 else f"user-{i % users}"
    name = f"route-{i}"
    routes.append({
        "id": hashlib.sha256(name.encode()).hexdigest()[:24],
        "owner_uid": uid,
        "namespace": "u-" + hashlib.sha256(uid.encode()).hexdigest()[:12],
        "name": name,
        **({"note": "media server <hall> & cupboard"} if i % 3 == 0 else {}),
        "host_prefix": name,
        "enabled": i % 7 != 0,
        "client_id": f"peer-{i % users}",
        "scheme": "http",
        "host": f"192.168.{i // 250 % 256}.{i % 250 + 1}",
        "port": 8000 + i % 1000,
        "created_at": f"2026-01-01T00:{i // 600 % 60:02}:{i // 10 % 60:02}.{i:09}Z",
    })
with open(path, "w") as f:
    json.dump({"version": 2, "base_label": "fwd", "routes": routes, "generated_at": "2026-01-01T00:00:00Z"}, f)
PY
}

# p50 of wrk --latency output, in milliseconds.
p50_ms() {
    awk '$1 == "50%" { v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
                       printf "%.3f\n", unit == "us" ? v / 1000 : unit == "s" ? v * 1000 : v }'
}

# Number of requests wrk completed.
requests_done() { awk '/requests in/ { print $1 }'; }

# CPU time the process has used so far (user and system), in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

#   measure TOTAL USERS
measure() {
    state="$work/state-$1"
    mkdir -p "$state"
    write_snapshot "$state/route-snapshot.json" "$1" "$2"
    ZORVANE_APP_DOMAIN=fwd.localhost BREVANT_STATE_DIR="$state" "$BREVANT_BINARY" 2>"$work/brevant.log" >/dev/null &
    brevant_pid=$!
    sleep 1
    curl -sf -H "X-HC-User-ID: big" -o "$work/www/routes.json" http://127.0.0.1:8080/api/routes
    ticks_before=$(cpu_ticks "$brevant_pid")
    wrk -t1 -c1 -d"${SECONDS_EACH}s" --latency -H "X-HC-User-ID: big" \
        http://127.0.0.1:8080/api/routes > "$work/wrk.txt"
    ticks=$(( $(cpu_ticks "$brevant_pid") - ticks_before ))
    brevant_p50=$(p50_ms < "$work/wrk.txt")
    # The service's own CPU time per reply: steadier than latency on a busy machine.
    cpu_ms=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v n="$(requests_done < "$work/wrk.txt")" \
        'BEGIN { printf "%.3f", t * 1000 / hz / n }')
    nginx_p50=$(wrk -t1 -c1 -d"${SECONDS_EACH}s" --latency http://127.0.0.1:8090/routes.json | p50_ms)
    kill "$brevant_pid"
    wait "$brevant_pid" 2>/dev/null || true
    brevant_pid=""
    printf 'GET /api/routes, 1,000 of %5s routes (%s bytes), 1 conn: p50 %s ms (CPU %s ms); nginx, same bytes: p50 %s ms; %s x\n' \
        "$1" "$(wc -c < "$work/www/routes.json")" "$brevant_p50" "$cpu_ms" "$nginx_p50" \
        "$(awk -v a="$brevant_p50" -v b="$nginx_p50" 'BEGIN { printf "%.1f", a / b }')"
}

measure 1000 1
measure 10000 10
