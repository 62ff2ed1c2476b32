#!/bin/sh
# A forwarded request at one connection through two kinds of relay: one that
# copies in small pieces with Nagle's algorithm on (microsocks), whose small
# segments wait for the service's acknowledgement, and one that sends what
# it reads at once (dante), as the yardstick. For an https target and a
# plain http one; the target sends files as web servers do, the header
# apart from the body (sendfile), so that the body's first segment waits at
# microsocks for the header's acknowledgement. Runs in a network namespace
# of its own.
#   usage: bench/relay_kinds.sh [seconds-per-run]
# BREVANT_BINARY names another build of the service to measure.
set -eu
cd "$(dirname "$0")/.."
. scripts/bench-common
enter_netns "$0" "$@"
SECONDS_EACH="${1:-5}"
HTTPS_ROUTE=0a1b2c3d4e5f60718293a4b5
HTTP_ROUTE=0a1b2c3d4e5f60718293a4b6
make_workdir
printf 'hello from the target\n' > "$work/www/index.html"
make_bench_cert
start_nginx_http 1 "
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    sendfile on;
    root $work/www;
    server { listen 127.0.0.1:8090; listen 127.0.0.1:8443 ssl http2; }"
cat > "$work/state/route-snapshot.json" <<JSON
{"version": 2, "base_label": "relay", "routes": [$(bench_route $HTTPS_ROUTE https https 8443), $(bench_route $HTTP_ROUTE http http 8090)]}
JSON
microsocks -i 127.0.0.1 -p 1080 >/dev/null 2>&1 & pids="$pids $!"
start_dante

# Runs the portal naming the relay at URL, and the service, for one pass.
with_relay() {
    build/devbox-portal --socket "$work/root/zvnapp/run/sys/portal-server.socket" --url "$1" >/dev/null 2>&1 &
    portal=$!
    BREVANT_PLATFORM_ROOT="$work/root" ZORVANE_APP_DOMAIN=relay.localhost BREVANT_STATE_DIR="$work/state" \
        "${BREVANT_BINARY:-build/brevant}" >/dev/null 2>"$work/brevant.log" &
    service=$!
    pids="$pids $portal $service"
    sleep 1
}
stop_pass() { kill "$service" "$portal"; wait "$service" "$portal" 2>/dev/null || true; }

for relay in "microsocks socks5://127.0.0.1:1080" "dante socks5://127.0.0.1:1081"; do
    set -- $relay
    with_relay "$2"
    for target in "https $HTTPS_ROUTE" "http $HTTP_ROUTE"; do
        set -- $1 $target
        printf '%-11s %-6s' "$1" "$2"
        wrk -t1 -c1 -d"${SECONDS_EACH}s" --latency -H "X-Brevant-Internal: 1" -H "X-Brevant-Route-ID: $3" \
            http://127.0.0.1:8081/ | wrk_summary
    done
    stop_pass
done
