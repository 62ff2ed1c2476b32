#!/bin/sh
# Device-list throughput and latency (GET /api/clients) against the devbox
# gateway stand-in, over the platform's unix socket with mutual TLS and over
# plain TCP (ZVNAPP_API_GATEWAY_ADDRESS). Every request dials a gateway
# connection of its own, as the service does. After each run it reports
# Brevant's open descriptors and resident memory, which must not grow with
# the number of requests served. Runs in a network namespace of its own so
# that the fixed ports are free.
#   usage: bench/clients.sh [seconds]
set -eu
cd "$(dirname "$0")/.."
. scripts/bench-common
enter_netns "$0" "$@"
SECONDS_EACH="${1:-10}"
work=$(mktemp -d)
gateway_pid="" brevant_pid=""
trap 'for p in $brevant_pid $gateway_pid; do kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT

devbox/make-certs "$work"
mkdir -p "$work/zvnapp/run/sys" "$work/state"
cat > "$work/devices.json" <<JSON
{"user-1": {"devices": [
  {"avoid_use_this_peer_id": "peer-nas", "name": "NAS", "model": "X1", "is_online": true},
  {"avoid_use_this_peer_id": " peer-tv ", "remark_name": "Living room", "model": "T9"},
  {"avoid_use_this_peer_id": "peer-phone", "name": "Phone", "is_mobile": true},
  {"avoid_use_this_peer_id": "peer-laptop", "name": "Laptop", "is_wifi": true},
  {"avoid_use_this_peer_id": "peer-box", "model": "B2"}
]}}
JSON
build/devbox-gateway --devices "$work/devices.json" --socket "$work/zvnapp/run/sys/zvn-apis.socket" \
    --cert "$work/gateway/server.crt" --key "$work/gateway/server.key" \
    --client-ca "$work/zvnapp/run/certs/box.crt" --tcp 127.0.0.1:9400 >/dev/null 2>&1 &
gateway_pid=$!
sleep 1

# usage TRANSPORT WHEN
usage() {
    fds=$(ls "/proc/$brevant_pid/fd" | wc -l)
    rss=$(awk '/VmRSS/ {print $2 " " $3}' "/proc/$brevant_pid/status")
    printf '%-9s %-6s the runs: %s open descriptors, resident %s\n' "$1" "$2" "$fds" "$rss"
}


for transport in unix-tls tcp; do
    address=""
    [ "$transport" = tcp ] && address=127.0.0.1:9400
    BREVANT_PLATFORM_ROOT="$work" ZVNAPP_API_GATEWAY_ADDRESS="$address" ZORVANE_APP_DOMAIN=fwd.localhost \
        BREVANT_STATE_DIR="$work/state" "${BREVANT_BINARY:-build/brevant}" 2>"$work/brevant.log" >/dev/null &
    brevant_pid=$!
    sleep 1
    curl -sf -H 'X-HC-User-ID: user-1' http://127.0.0.1:8080/api/clients >/dev/null
    usage "$transport" before
    for conns in 1 16; do
        wrk_run "$transport" "$conns" -H 'X-HC-User-ID: user-1' http://127.0.0.1:8080/api/clients
    done
    usage "$transport" after
    kill "$brevant_pid"
    wait "$brevant_pid" 2>/dev/null || true
    brevant_pid=""
done
