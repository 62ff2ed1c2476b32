#!/bin/sh
# Serving rate of the console's script module (about a megabyte, from
# memory), with nginx serving the same file from disk as the yardstick; then
# the time from navigation to the first drawn list of 1,000 routes in
# headless Chromium. Runs in a network namespace of its own.
#   usage: bench/console.sh [seconds]
set -eu
cd "$(dirname "$0")/.."
. scripts/bench-common
enter_netns "$0" "$@"
SECONDS_EACH="${1:-10}"
work=$(mktemp -d)
brevant_pid=""
trap '[ -n "$brevant_pid" ] && kill "$brevant_pid" 2>/dev/null; nginx -c "$work/nginx.conf" -s stop 2>/dev/null; rm -rf "$work"' EXIT

script=$(sed -n 's|.*src="/assets/\([^"]*\.js\)".*|\1|p' web/dist/index.html)
style=$(sed -n 's|.*href="/assets/\([^"]*\.css\)".*|\1|p' web/dist/index.html)
echo "script module $script: $(wc -c < "web/dist/assets/$script") bytes; style sheet $style: $(wc -c < "web/dist/assets/$style") bytes"

mkdir -p "$work/www/assets" "$work/state"
cp "web/dist/assets/$script" "$work/www/assets/"
start_nginx 'types { text/javascript js; }'
ZORVANE_APP_DOMAIN=fwd.localhost BREVANT_STATE_DIR="$work/state" "${BREVANT_BINARY:-build/brevant}" 2>"$work/brevant.log" >/dev/null &
brevant_pid=$!
sleep 1

wrk_run brevant 64 "http://127.0.0.1:8080/assets/$script" | tee "$work/brevant.txt"
wrk_run nginx 64 "http://127.0.0.1:8090/assets/$script" | tee "$work/nginx.txt"
awk 'FNR == 1 { rate[FILENAME] = $4 } END {
    for (f in rate) if (f ~ /brevant/) b = rate[f]; else n = rate[f]
    if (n > 0) printf "brevant/nginx serving rate of the script module: %.2f\n", b / n }' "$work/brevant.txt" "$work/nginx.txt"

kill "$brevant_pid"; wait "$brevant_pid" 2>/dev/null || true; brevant_pid=""
# The first drawn list of 1,000 routes, through the stand-ins and the ingress.
/usr/bin/python3 web/e2e/stack.py -c playwright.bench.config.ts
