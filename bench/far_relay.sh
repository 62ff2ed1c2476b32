#!/bin/sh
# Round trips per forwarded request through a far relay: dante behind a
# proxy of our own that delays every piece of data by DELAY ms each way
# (bench/delay_proxy.py), one request at a time, the median of RUNS. For a
# plain http target and https targets speaking only TLS 1.2 or only TLS 1.3
# (nginx), and one speaking HTTP/2 over TLS 1.3, for the target test, and for curl through the same relay as the
# yardstick. A round trip is 2 x DELAY; the floor is one for the SOCKS
# greeting, one for the CONNECT, one for the HTTP exchange, plus two for a
# full TLS 1.2 handshake and one for a resumed one or a TLS 1.3 one.
# Then the target's CPU time per 1,000 forwarded https requests (through
# dante without the delay, RSA-2048 certificate as a home server's),
# resuming sessions and with a target that allows no resumption.
# Last, bulk: the best rate of BEST_OF downloads of a 64 MiB file through
# the far relay, forwarded and by curl, for the plain http target, the
# TLS 1.3 one (HTTP/1.1) and the HTTP/2 one: a protocol's own flow control
# (HTTP/2's windows) waits a round trip for each window's worth.
#   usage: bench/far_relay.sh [seconds-per-cpu-run]
# BREVANT_BINARY names another build of the service to measure; DELAY and
# RUNS override 25 ms and 15, BEST_OF 3.
set -eu
cd "$(dirname "$0")/.."
. scripts/bench-common
enter_netns "$0" "$@"
SECONDS_EACH="${1:-5}"
DELAY=${DELAY:-25}
RUNS=${RUNS:-15}
BEST_OF=${BEST_OF:-3}
BULK=$((64 << 20))
RTT_MS=$((2 * DELAY))
PLAIN=0a1b2c3d4e5f607182930001 TLS12=0a1b2c3d4e5f607182930002 TLS13=0a1b2c3d4e5f607182930003
TLS12_NONE=0a1b2c3d4e5f607182930004 TLS13_NONE=0a1b2c3d4e5f607182930005 H2=0a1b2c3d4e5f607182930006
make_workdir
printf 'hello from the target\n' > "$work/www/index.html"
served_file "$BULK" "$work/www/bulk"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
# Each server logs whether it resumed the session ("r") or made a new one (".").
#   tls_server PORT PROTOCOLS [DIRECTIVES] [LISTEN-FLAGS]
tls_server() {
    echo "server { listen 127.0.0.1:$1 ssl ${4:-}; ssl_protocols $2; ${3:-}
               access_log $work/access-$1.log resumed; }"
}
start_nginx_http 1 "
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    log_format resumed '\$ssl_session_reused';
    root $work/www;
    server { listen 127.0.0.1:8090; }
    $(tls_server 8443 TLSv1.2)
    $(tls_server 8444 TLSv1.3)
    $(tls_server 8445 TLSv1.2 'ssl_session_tickets off; ssl_session_cache off;')
    $(tls_server 8446 TLSv1.3 'ssl_session_tickets off; ssl_session_cache off;')
    $(tls_server 8447 TLSv1.3 '' http2)"
cat > "$work/state/route-snapshot.json" <<JSON
{"version": 2, "base_label": "far", "routes": [$(bench_route $PLAIN plain http 8090),
 $(bench_route $TLS12 tls12 https 8443), $(bench_route $TLS13 tls13 https 8444),
 $(bench_route $TLS12_NONE tls12-none https 8445), $(bench_route $TLS13_NONE tls13-none https 8446),
 $(bench_route $H2 h2 https 8447)]}
JSON
start_dante
wait_for dante listening 1081
python3 bench/delay_proxy.py 1082 1081 "$DELAY" 2>/dev/null & pids="$pids $!"
# Python may take a while to start on a busy machine.
wait_for "the delaying proxy" listening 1082

# Runs the portal naming the relay at URL, and the service, for one pass.
with_relay() {
    start_portal "$1"
    start_service far.localhost
}
stop_pass() { kill "$service" "$portal"; wait "$service" "$portal" 2>/dev/null || true; }

# Seconds per request on standard input, one a line -> "MEDIAN ms  ROUND-TRIPS rt".
median_rt() {
    sort -n | awk -v rtt="$RTT_MS" '{t[NR] = $1 * 1000} END {m = t[int((NR + 1) / 2)]
        printf "%7.1f ms %6.2f rt\n", m, m / rtt}'
}
# The last RUNS of RUNS + 1 timings (the first one makes the session).
after_first() { tail -n "$RUNS"; }
timed() { curl -s -o /dev/null -w '%{time_total}\n' "$@"; }
forward() { timed -H "X-Brevant-Internal: 1" -H "X-Brevant-Route-ID: $1" http://127.0.0.1:8081/; }
# The target test of 127.0.0.1:PORT; a certificate is taken as it is.
#   test_target SCHEME PORT
test_target() {
    skip=$([ "$1" = https ] && echo true || echo false)
    timed -H "X-HC-User-ID: bench" -H "X-HC-Device-PeerID: peer" \
        --data "{\"scheme\": \"$1\", \"host\": \"127.0.0.1\", \"port\": $2, \"tls_insecure_skip_verify\": $skip}" \
        http://127.0.0.1:8080/api/targets/test
}
# The share of the requests to PORT since the log was emptied that resumed a session.
resumed_share() {
    awk '{n++} $1 == "r" {r++} END {printf "%d/%d resumed", r, n}' "$work/access-$1.log"
}
clear_log() { : > "$work/access-$1.log"; }
row() { printf '%-42s %s %s\n' "$@"; }

echo "relay round trip $RTT_MS ms (dante behind a ${DELAY} ms delay each way), median of $RUNS, one at a time"
relay="--socks5 127.0.0.1:1082"
with_relay socks5://127.0.0.1:1082
# Taken in turns, so that a change in the shared machine's load falls on both.
plain_turn() {
    forward $PLAIN >> "$work/plain-brevant"
    timed $relay http://127.0.0.1:8090/ >> "$work/plain-curl"
}
repeat "$RUNS" plain_turn
row "brevant plain http" "$(median_rt < "$work/plain-brevant")"
row "curl plain http" "$(median_rt < "$work/plain-curl")"
# kept_row NAME ROUTE PORT: the route's median once its first request has made the session.
kept_row() {
    clear_log "$3"
    took=$(repeat $((RUNS + 1)) forward "$2" | after_first | median_rt)
    row "brevant https $1, session kept" "$took" "($(resumed_share "$3"))"
}
kept_row "TLS 1.2" $TLS12 8443
kept_row "TLS 1.3" $TLS13 8444
kept_row "HTTP/2, TLS 1.3" $H2 8447
row "brevant https TLS 1.2, no resumption" "$(repeat "$RUNS" forward $TLS12_NONE | median_rt)"
row "brevant target test, plain http" "$(repeat "$RUNS" test_target http 8090 | median_rt)"
clear_log 8443
took=$(repeat $((RUNS + 1)) test_target https 8443 | after_first | median_rt)
row "brevant target test, TLS 1.2, session kept" "$took" "($(resumed_share 8443))"
stop_pass

for t in "1.2 8443" "1.3 8444"; do
    set -- $t
    row "curl https TLS $1, new session" "$(repeat "$RUNS" timed $relay -k "https://127.0.0.1:$2/" | median_rt)"
    # One curl for all requests, each on a new connection: it resumes its own session.
    urls=$(repeat $((RUNS + 1)) echo "https://127.0.0.1:$2/")
    clear_log "$2"
    # shellcheck disable=SC2086
    took=$(curl -s -k $relay -H "Connection: close" -o /dev/null -w '%{time_total}\n' $urls | after_first | median_rt)
    row "curl https TLS $1, session kept" "$took" "($(resumed_share "$2"))"
done
# Over HTTP/2 one curl would carry every request on one connection; TLS 1.3
# takes one round trip whether the session is new or resumed.
row "curl https HTTP/2, TLS 1.3, new session" \
    "$(repeat "$RUNS" timed $relay -k --http2 "https://127.0.0.1:8447/" | median_rt)"

echo
echo "target CPU per 1,000 forwarded https requests (nginx worker, RSA-2048), relay without delay, 4 conns"
with_relay socks5://127.0.0.1:1081
worker=$(pgrep -P "$(cat "$work/nginx.pid")")
cpu_ms() { awk '{print ($14 + $15) * 10}' "/proc/$worker/stat"; }
cpu_row() {
    clear_log "$3"
    before=$(cpu_ms)
    count=$(wrk -t1 -c4 -d"${SECONDS_EACH}s" -H "X-Brevant-Internal: 1" -H "X-Brevant-Route-ID: $2" \
        http://127.0.0.1:8081/ | awk '/requests in/ {print $1}')
    after=$(cpu_ms)
    printf '%-42s %7.0f ms  (%s requests, %s)\n' "$1" "$(echo "($after - $before) * 1000 / $count" | bc -l)" \
        "$count" "$(resumed_share "$3")"
}
cpu_row "TLS 1.2, sessions resumed" $TLS12 8443
cpu_row "TLS 1.2, target allows no resumption" $TLS12_NONE 8445
cpu_row "TLS 1.3, sessions resumed" $TLS13 8444
cpu_row "TLS 1.3, target allows no resumption" $TLS13_NONE 8446
stop_pass

echo
echo "one $((BULK >> 20)) MiB download at a time via the far relay ($RTT_MS ms round trip), best of $BEST_OF by rate"
with_relay socks5://127.0.0.1:1082
# One download of each kind, forwarded and by curl, appended to $work/bulk-KIND-brevant and -curl.
#   bulk_run KIND ROUTE [curl options...] URL
bulk_run() {
    kind=$1 route=$2; shift 2
    curl_download "$BULK" -H "X-Brevant-Internal: 1" -H "X-Brevant-Route-ID: $route" http://127.0.0.1:8081/bulk \
        >> "$work/bulk-$kind-brevant"
    # shellcheck disable=SC2086
    curl_download "$BULK" $relay "$@" >> "$work/bulk-$kind-curl"
}
bulk_turn() {
    bulk_run plain $PLAIN http://127.0.0.1:8090/bulk
    bulk_run tls-h1 $TLS13 -k --http1.1 https://127.0.0.1:8444/bulk
    bulk_run tls-h2 $H2 -k --http2 https://127.0.0.1:8447/bulk
}
repeat "$BEST_OF" bulk_turn
# bulk_row LABEL KIND
bulk_row() {
    ours=$(best_rate < "$work/bulk-$2-brevant" | cut -d' ' -f1) curl=$(best_rate < "$work/bulk-$2-curl" | cut -d' ' -f1)
    printf '%-42s forwarded %6.1f MiB/s  curl %6.1f MiB/s  ratio %.2f\n' "$1" "$ours" "$curl" \
        "$(echo "$ours / $curl" | bc -l)"
}
bulk_row "bulk plain http" plain
bulk_row "bulk TLS HTTP/1.1 (TLS 1.3)" tls-h1
bulk_row "bulk TLS HTTP/2 (TLS 1.3)" tls-h2
stop_pass
