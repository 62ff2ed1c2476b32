#!/bin/sh
# Keep-alive throughput and latency of GET /healthz, with nginx serving a
# static file of the same size as the yardstick. Runs in a network namespace
# of its own so that the fixed ports are free.
#   usage: bench/healthz.sh [seconds]
set -eu
cd "$(dirname "$0")/.."
. scripts/bench-common
enter_netns "$0" "$@"
SECONDS_EACH="${1:-10}"
work=$(mktemp -d)
brevant_pid=""
trap '[ -n "$brevant_pid" ] && kill "$brevant_pid" 2>/dev/null; nginx -c "$work/nginx.conf" -s stop 2>/dev/null; rm -rf "$work"' EXIT

mkdir -p "$work/www" "$work/state"
printf '{"status":"ok"}\n' > "$work/www/healthz"
start_nginx 'location / { default_type application/json; }'
ZORVANE_APP_DOMAIN=fwd.localhost BREVANT_STATE_DIR="$work/state" "${BREVANT_BINARY:-build/brevant}" 2>"$work/brevant.log" >/dev/null &
brevant_pid=$!
sleep 1


for conns in 1 64; do
    wrk_run brevant "$conns" http://127.0.0.1:8080/healthz
    wrk_run nginx "$conns" http://127.0.0.1:8090/healthz
done
