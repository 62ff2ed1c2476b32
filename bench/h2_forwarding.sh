#!/bin/sh
# Forwarding to an https target in HTTP/2 beside HTTP/1.1: wrk through
# Brevant's data plane -> relay (microsocks) -> nginx on TLS, once to a server
# that offers h2 and once to one that offers only http/1.1, at 1 and 64 client
# connections, with wrk straight at nginx's TLS port as the yardstick; then a
# 1 GiB download over each protocol, forwarded and direct (curl). Runs in a
# network namespace of its own.
#   usage: bench/h2_forwarding.sh [seconds-per-run]
# BREVANT_BINARY names another build of the service to measure.
set -eu
cd "$(dirname "$0")/.."
. scripts/bench-common
enter_netns "$0" "$@"
SECONDS_EACH="${1:-10}"
H2_ROUTE=0a1b2c3d4e5f60718293a4b5
H1_ROUTE=0a1b2c3d4e5f60718293a4b6
make_workdir
printf 'hello from the target\n' > "$work/www/index.html"
served_file 1G "$work/www/big"
# An ECDSA key: each forwarded request makes a TLS handshake of its own.
make_bench_cert
start_nginx_http 1 "
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/www;
    add_header X-Server-Protocol \$server_protocol always;
    server { listen 127.0.0.1:8443 ssl http2; }
    server { listen 127.0.0.1:8444 ssl; }"
start_relay_platform
cat > "$work/state/route-snapshot.json" <<JSON
{"version": 2, "base_label": "fwd", "routes": [$(bench_route $H2_ROUTE h2 https 8443), $(bench_route $H1_ROUTE h1 https 8444)]}
JSON
BREVANT_PLATFORM_ROOT="$work/root" ZORVANE_APP_DOMAIN=fwd.localhost BREVANT_STATE_DIR="$work/state" \
    "${BREVANT_BINARY:-build/brevant}" >/dev/null 2>"$work/brevant.log" & pids="$pids $!"
sleep 1
# The protocol each route reaches nginx in, as nginx says it.
for pair in "h2 $H2_ROUTE" "h1 $H1_ROUTE"; do
    set -- $pair
    seen=$(curl -sf -o /dev/null -D - -H "X-Brevant-Internal: 1" -H "X-Brevant-Route-ID: $2" http://127.0.0.1:8081/ |
        awk -F': ' 'tolower($1) == "x-server-protocol" {print $2}' | tr -d '\r') ||
        { echo "the $1 route does not forward:" >&2; cat "$work/brevant.log" >&2; exit 1; }
    echo "$1 route: nginx spoken to in $seen"
done

forwarded() { wrk_run "$1" "$2" -H "X-Brevant-Internal: 1" -H "X-Brevant-Route-ID: $3" http://127.0.0.1:8081/; }
echo "-- requests for a 22-byte page (nginx direct: wrk keeps its TLS connections; forwarded: a TLS handshake each)"
for conns in 1 64; do
    wrk_run "nginx-direct-tls" "$conns" https://127.0.0.1:8444/
    forwarded "brevant-h2" "$conns" "$H2_ROUTE"
    forwarded "brevant-h1" "$conns" "$H1_ROUTE"
done | tee "$work/rates"
# "NAME CONNS conns RATE req/s ..." -> RATE
rate() { awk -v name="$1" -v conns="$2" '$1 == name && $2 == conns {print $4}' "$work/rates"; }
for conns in 1 64; do
    h2=$(rate brevant-h2 "$conns") h1=$(rate brevant-h1 "$conns") direct=$(rate nginx-direct-tls "$conns")
    printf '%3s conns: h2/h1 %.2f   h2/direct %.3f   h1/direct %.3f\n' "$conns" \
        "$(echo "$h2 / $h1" | bc -l)" "$(echo "$h2 / $direct" | bc -l)" "$(echo "$h1 / $direct" | bc -l)"
done

echo "-- one 1 GiB download (curl), MiB/s"
speed() {
    curl -sf -o /dev/null -w '%{speed_download}' -k -H "X-Brevant-Internal: 1" "$@" | awk '{printf "%.0f", $1 / 1048576}'
}
for proto in h2 h1; do
    if [ $proto = h2 ]; then port=8443 flag=--http2 route=$H2_ROUTE; else port=8444 flag=--http1.1 route=$H1_ROUTE; fi
    direct=$(speed $flag "https://127.0.0.1:$port/big")
    ours=$(speed -H "X-Brevant-Route-ID: $route" http://127.0.0.1:8081/big)
    printf '%s  direct %6s MiB/s   forwarded %6s MiB/s   ratio %.2f\n' $proto "$direct" "$ours" \
        "$(echo "$ours / $direct" | bc -l)"
done
