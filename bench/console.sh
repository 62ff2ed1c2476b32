#!/bin/sh
# The console's cost to a person and to the service, in one run:
#  - the serving rate of the script module (about a megabyte, from memory),
#    plain and gzip-encoded, with nginx as the yardstick (the same file from
#    disk, and a copy compressed ahead with gzip_static);
#  - in headless Chromium through the stand-ins and the ingress: bytes on the
#    wire for a first and a second open, and the time from navigation to the
#    first drawn list of 1,000 routes against an empty list, at 1280 and at
#    375 px.
# Runs in a network namespace of its own.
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
gzip -9 -n -k "$work/www/assets/$script"
start_nginx 'types { text/javascript js; } gzip_static on;'
ZORVANE_APP_DOMAIN=fwd.localhost BREVANT_STATE_DIR="$work/state" "${BREVANT_BINARY:-build/brevant}" 2>"$work/brevant.log" >/dev/null &
brevant_pid=$!
sleep 1

gz="Accept-Encoding: gzip"
for server in brevant:8080 nginx:8090; do
    printf '%s gzip reply: %s bytes\n' "${server%:*}" \
        "$(curl -s -H "$gz" -o /dev/null -w '%{size_download}' "http://127.0.0.1:${server#*:}/assets/$script")"
done
wrk_run brevant 64 "http://127.0.0.1:8080/assets/$script" | tee "$work/plain-brevant.txt"
wrk_run nginx 64 "http://127.0.0.1:8090/assets/$script" | tee "$work/plain-nginx.txt"
wrk_run "brevant gzip" 64 -H "$gz" "http://127.0.0.1:8080/assets/$script" | tee "$work/gzip-brevant.txt"
wrk_run "nginx gzip_static" 64 -H "$gz" "http://127.0.0.1:8090/assets/$script" | tee "$work/gzip-nginx.txt"
for kind in plain gzip; do
    awk -v kind="$kind" 'FNR == 1 { for (i = 2; i <= NF; i++) if ($i == "req/s") rate[FILENAME] = $(i - 1) } END {
        for (f in rate) if (f ~ /brevant/) b = rate[f]; else n = rate[f]
        if (n > 0) printf "brevant/nginx serving rate of the script module, %s: %.2f\n", kind, b / n }' \
        "$work/$kind-brevant.txt" "$work/$kind-nginx.txt"
done

kill "$brevant_pid"; wait "$brevant_pid" 2>/dev/null || true; brevant_pid=""
# Bytes on the wire and the first drawn list, through the stand-ins and the ingress.
/usr/bin/python3 web/e2e/stack.py -c playwright.bench.config.ts 2>&1 | grep -E '^(bytes on the wire|first drawn list)|passed|failed'
