#!/bin/sh
# Route endpoints: creation throughput (each creation rewrites and flushes
# the snapshot), listing throughput, and list latency for a user with 1,000
# routes while creations run. The caller's own device is used, so no gateway
# call is involved. Runs in a network namespace of its own.
#   usage: bench/routes.sh [seconds-per-run]
set -eu
cd "$(dirname "$0")/.."
. scripts/bench-common
enter_netns "$0" "$@"
SECONDS_EACH="${1:-10}"
work=$(mktemp -d)
brevant_pid=""
trap '[ -n "$brevant_pid" ] && kill "$brevant_pid" 2>/dev/null; rm -rf "$work"' EXIT
ZORVANE_APP_DOMAIN=fwd.localhost BREVANT_STATE_DIR="$work/state" "${BREVANT_BINARY:-build/brevant}" >/dev/null 2>&1 & brevant_pid=$!
sleep 1

cat > "$work/create.lua" <<'LUA'
local threads = 0
function setup(thread)
    threads = threads + 1
    thread:set("tid", threads)
end
local n = 0
local prefix = os.getenv("PREFIX") or "r"
request = function()
    n = n + 1
    local body = string.format('{"name":"%s%d-%d","scheme":"http","host":"192.168.1.10","port":80}', prefix, tid, n)
    return wrk.format("POST", "/api/routes", nil, body)
end
LUA


printf 'fill: 1,000 routes for user "big" ... '
/usr/bin/python3 - <<'PY'
import http.client, json
conn = http.client.HTTPConnection("127.0.0.1", 8080)
for i in range(1000):
    conn.request("POST", "/api/routes", json.dumps({"name": f"big{i}", "scheme": "http", "host": "10.0.0.1", "port": 80}),
                 {"X-HC-User-ID": "big", "X-HC-Device-PeerID": "big-peer"})
    assert conn.getresponse().read() and True
print("done")
PY

printf 'create, 1 conn   '
PREFIX=a wrk -t1 -c1 -d"${SECONDS_EACH}s" --latency -s "$work/create.lua" \
    -H "X-HC-User-ID: creator" -H "X-HC-Device-PeerID: p" http://127.0.0.1:8080 | wrk_summary
printf 'create, 8 conns  '
PREFIX=b wrk -t2 -c8 -d"${SECONDS_EACH}s" --latency -s "$work/create.lua" \
    -H "X-HC-User-ID: creator" -H "X-HC-Device-PeerID: p" http://127.0.0.1:8080 | wrk_summary
printf 'list 1,000 routes, 4 conns, idle          '
wrk -t1 -c4 -d"${SECONDS_EACH}s" --latency -H "X-HC-User-ID: big" http://127.0.0.1:8080/api/routes | wrk_summary
PREFIX=c wrk -t1 -c4 -d"$((SECONDS_EACH + 2))s" -s "$work/create.lua" \
    -H "X-HC-User-ID: creator" -H "X-HC-Device-PeerID: p" http://127.0.0.1:8080 >/dev/null & creating=$!
sleep 1
printf 'list 1,000 routes, 4 conns, while creating '
wrk -t1 -c4 -d"${SECONDS_EACH}s" --latency -H "X-HC-User-ID: big" http://127.0.0.1:8080/api/routes | wrk_summary
wait "$creating"
echo "snapshot: $(wc -c < "$work/state/route-snapshot.json") bytes"
