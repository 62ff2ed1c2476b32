#!/bin/sh
# Large downloads on a fast link: one 1 GiB file (sparse, served by nginx)
# fetched with curl through Brevant's data plane -> relay (dante) -> nginx,
# for a plain http target, a TLS target that speaks only HTTP/1.1 and a TLS
# target that speaks HTTP/2, beside curl through the same relay to the same
# target in the same protocol; and, for the two HTTP/1.1 targets, nginx as a
# reverse proxy to it (one worker, proxy_buffering off, in an nginx of its
# own so that its CPU is not the target's): once through the same relay, as
# the service goes (build/bench-relay_connect.so, from `make benches`, takes
# its connections through dante), and once straight to the target, which
# shows what the relay's hop costs a proxy. Of BEST_OF runs, taken in turns,
# a rate is the best, and a CPU time per GiB moved (the service's, curl's
# own, the nginx proxy worker's) is the median: on a shared machine one
# run's CPU may be a fifth above another's, and the best-rate run's figure
# swung with it. cpu-ratio is the service's over nginx's through the relay,
# which does the same job, and for HTTP/2 (which nginx does not proxy) over
# the service's own for TLS HTTP/1.1.
# Runs in a network namespace of its own.
#   usage: bench/bulk_download.sh
# BREVANT_BINARY names another build of the service to measure; BEST_OF
# overrides 5. CONGESTION_CONTROL names TCP's congestion control for the
# namespace (one the machine allows outside its first namespace), instead of
# the machine's own. A paced one, such as bbr, sends what outruns its rate
# from a timer, and the proxies' CPU figures move with it; Debian's own,
# cubic, paces nothing.
set -eu
cd "$(dirname "$0")/.."
. scripts/bench-common
enter_netns "$0" "$@"
[ -z "${CONGESTION_CONTROL:-}" ] || sysctl -qw net.ipv4.tcp_congestion_control="$CONGESTION_CONTROL"
BEST_OF=${BEST_OF:-5}
SIZE=$((1 << 30))
PLAIN=0a1b2c3d4e5f607182930101 TLS_H1=0a1b2c3d4e5f607182930102 TLS_H2=0a1b2c3d4e5f607182930103
make_workdir
served_file "$SIZE" "$work/www/big"
start_nginx_targets 1
cat > "$work/state/route-snapshot.json" <<JSON
{"version": 2, "base_label": "bulk", "routes": [$(bench_route $PLAIN plain http 8090),
 $(bench_route $TLS_H1 tlsh1 https 8444), $(bench_route $TLS_H2 tlsh2 https 8443)]}
JSON
start_dante
wait_for dante listening 1081
start_download_proxy relayed 9081 127.0.0.1:1081
relayed=$!
start_download_proxy direct 9181
direct=$!
start_portal socks5://127.0.0.1:1081
start_service bulk.localhost
wait_for "the nginx proxy through the relay" proxy_up "$relayed" 9082
wait_for "the nginx proxy to the target" proxy_up "$direct" 9182
relayed_worker=$(pgrep -P "$relayed")
grep -q bench-relay_connect "/proc/$relayed_worker/maps" || { echo "nginx did not load $relay_connect" >&2; exit 1; }
direct_worker=$(pgrep -P "$direct")
pin_download_paths "$service" "$relayed_worker" "$direct_worker"

# Fails unless ROUTE reaches nginx in PROTOCOL, the one its row is named for.
#   check_protocol ROUTE PROTOCOL
check_protocol() {
    seen=$(curl -sfI -H "X-Brevant-Internal: 1" -H "X-Brevant-Route-ID: $1" http://127.0.0.1:8081/big |
        awk -F': ' 'tolower($1) == "x-server-protocol" {print $2}' | tr -d '\r') || seen="no answer"
    [ "$seen" = "$2" ] || { echo "route $1 reaches nginx in $seen, not $2" >&2; cat "$work/brevant.log" >&2; exit 1; }
}
check_protocol $PLAIN HTTP/1.1
check_protocol $TLS_H1 HTTP/1.1
check_protocol $TLS_H2 HTTP/2.0

# "RATE CPU" -> "RATE S/GIB"
per_gib() { awk -v size="$SIZE" '{printf "%s %.2f\n", $1, $2 * 1073741824 / size}'; }
# One download with curl, with the CPU that process PID spent over it.
#   cpu_of PID [curl options...] URL
cpu_of() {
    pid=$1; shift
    before=$(cpu_seconds "$pid")
    rate=$(curl_download "$SIZE" "$@")
    after=$(cpu_seconds "$pid")
    echo "${rate%% *} $(echo "$after - $before" | bc -l)" | per_gib
}
# One run of each path to a target, each figure appended to $work/KIND-PATH.
#   kind_run KIND ROUTE PROXY-PORT|- [curl options...] URL
kind_run() {
    kind=$1 route=$2 port=$3; shift 3
    cpu_of "$service" -H "X-Brevant-Internal: 1" -H "X-Brevant-Route-ID: $route" http://127.0.0.1:8081/big \
        >> "$work/$kind-forwarded"
    curl_download "$SIZE" --socks5 127.0.0.1:1081 "$@" | per_gib >> "$work/$kind-curl"
    [ "$port" = - ] || cpu_of "$relayed_worker" "http://127.0.0.1:$port/big" >> "$work/$kind-relayed"
    [ "$port" = - ] || cpu_of "$direct_worker" "http://127.0.0.1:$((port + 100))/big" >> "$work/$kind-direct"
}
# Taken in turns, so that a change in the shared machine's load falls on every path.
turn() {
    kind_run plain $PLAIN 9081 --http1.1 http://127.0.0.1:8090/big
    kind_run tls-h1 $TLS_H1 9082 -k --http1.1 https://127.0.0.1:8444/big
    kind_run tls-h2 $TLS_H2 - -k --http2 https://127.0.0.1:8443/big
}
# "RATE S/GIB" of one path: its best rate and its median CPU.
summary() { echo "$(best_rate < "$work/$1" | cut -d' ' -f1) $(cut -d' ' -f2 "$work/$1" | median)"; }
ratio() { echo "$1 / $2" | bc -l; }
# report LABEL KIND: the figures of one target in one line.
report() {
    kind=$2
    # The forwarded rate and CPU, then curl's.
    # shellcheck disable=SC2046
    set -- "$1" $(summary "$kind-forwarded") $(summary "$kind-curl")
    printf '%-14s forwarded %5.0f MiB/s  curl %5.0f MiB/s  ratio %.2f  service %.2f s/GiB  curl %.2f s/GiB' \
        "$1" "$2" "$4" "$(ratio "$2" "$4")" "$3" "$5"
    ours=$3
    if [ "$kind" = tls-h2 ]; then
        printf '  h1-service %.2f s/GiB  cpu-ratio %.2f\n' "$h1_cpu" "$(ratio "$ours" "$h1_cpu")"
    else
        # shellcheck disable=SC2046
        set -- $(summary "$kind-relayed") $(summary "$kind-direct")
        printf '  nginx-relayed %.2f s/GiB  cpu-ratio %.2f  (at %.0f MiB/s; nginx-direct %.2f s/GiB at %.0f MiB/s)\n' \
            "$2" "$(ratio "$ours" "$2")" "$1" "$4" "$3"
    fi
    [ "$kind" != tls-h1 ] || h1_cpu=$ours
}

echo "one $((SIZE >> 20)) MiB download at a time via dante (no delay), $BEST_OF runs: the best rate;" \
    "CPU seconds per GiB, the median; congestion control $(sysctl -n net.ipv4.tcp_congestion_control); $pinned"
repeat "$BEST_OF" turn
report "plain http" plain
report "TLS HTTP/1.1" tls-h1
report "TLS HTTP/2" tls-h2
