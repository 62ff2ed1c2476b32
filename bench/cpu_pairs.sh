#!/bin/sh
# The service's CPU per byte of a plain http download, finely: PAIRS
# downloads of SIZE_MIB MiB through dante, each by the service and then by
# nginx as a proxy through the same relay (as in bench/bulk_download.sh),
# taken in turns. Each pair gives the ratio of the two proxies' CPU (all
# their threads, from schedstat); printed is the median ratio and a
# bootstrap 95 % interval of it. Runs of a few large downloads cannot tell a
# few per cent apart: one binary's median over 25 pairs of 1 GiB read
# anywhere from 0.94 to 1.12 of nginx's, while 300 pairs of 256 MiB place it
# within about a point.
# Runs in a network namespace of its own.
#   usage: bench/cpu_pairs.sh
# PAIRS overrides 300, SIZE_MIB 256; BREVANT_BINARY names another build of
# the service to measure. CONGESTION_CONTROL as in bench/bulk_download.sh.
set -eu
cd "$(dirname "$0")/.."
. scripts/bench-common
enter_netns "$0" "$@"
[ -z "${CONGESTION_CONTROL:-}" ] || sysctl -qw net.ipv4.tcp_congestion_control="$CONGESTION_CONTROL"
PAIRS=${PAIRS:-300}
SIZE=$((${SIZE_MIB:-256} << 20))
PLAIN=0a1b2c3d4e5f607182930101
make_workdir
served_file "$SIZE" "$work/www/big"
start_nginx_targets 1
cat > "$work/state/route-snapshot.json" <<JSON
{"version": 2, "base_label": "pairs", "routes": [$(bench_route $PLAIN plain http 8090)]}
JSON
start_dante
wait_for dante listening 1081
start_download_proxy relayed 9081 127.0.0.1:1081
relayed=$!
start_portal socks5://127.0.0.1:1081
start_service pairs.localhost
wait_for "the nginx proxy through the relay" proxy_up "$relayed" 9082
worker=$(pgrep -P "$relayed")
pin_download_paths "$service" "$worker"

# The CPU seconds that process PID spends over one download with curl.
#   cpu_over PID [curl options...] URL
cpu_over() {
    pid=$1; shift
    before=$(cpu_seconds "$pid")
    curl_download "$SIZE" "$@" > /dev/null
    echo "$(cpu_seconds "$pid") - $before" | bc -l
}
pair() {
    ours=$(cpu_over "$service" -H "X-Brevant-Internal: 1" -H "X-Brevant-Route-ID: $PLAIN" http://127.0.0.1:8081/big)
    echo "$ours $(cpu_over "$worker" http://127.0.0.1:9081/big)" >> "$work/pairs"
}
repeat "$PAIRS" pair
echo "$PAIRS pairs of $((SIZE >> 20)) MiB plain downloads via dante; congestion control" \
    "$(sysctl -n net.ipv4.tcp_congestion_control); $pinned"
python3 - "$work/pairs" "$SIZE" <<'PY'
import random, statistics, sys
pairs = [tuple(map(float, line.split())) for line in open(sys.argv[1])]
gib = int(sys.argv[2]) / (1 << 30)
ratios = [ours / nginx for ours, nginx in pairs]
# Fixed, so that a run's interval does not move with the draw.
random.seed(1)
medians = sorted(statistics.median(random.choices(ratios, k=len(ratios))) for _ in range(2000))
print(f"plain http  service {statistics.median(o for o, _ in pairs) / gib:.3f} s/GiB"
      f"  nginx-relayed {statistics.median(n for _, n in pairs) / gib:.3f} s/GiB"
      f"  cpu-ratio {statistics.median(ratios):.3f}  interval {medians[50]:.3f}-{medians[1949]:.3f}")
PY
