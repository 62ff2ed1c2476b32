#!/bin/sh
# Keep-alive throughput and latency of GET /healthz, with nginx serving a
# static file of the same size as the yardstick. Runs in a network namespace
# of its own so that the fixed ports are free.
#   usage: bench/healthz.sh [seconds]
set -eu
cd "$(dirname "$0")/.."
if [ "${IN_NETNS:-}" != 1 ]; then
    IN_NETNS=1 exec scripts/in-netns "$0" "$@"
fi
SECONDS_EACH="${1:-10}"
work=$(mktemp -d)
brevant_pid=""
trap '[ -n "$brevant_pid" ] && kill "$brevant_pid" 2>/dev/null; nginx -c "$work/nginx.conf" -s stop 2>/dev/null; rm -rf "$work"' EXIT

mkdir -p "$work/www" "$work/state"
printf '{"status":"ok"}\n' > "$work/www/healthz"
cat > "$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:8090;
        root $work/www;
        location / { default_type application/json; }
    }
}
CONF
nginx -c "$work/nginx.conf" -e "$work/nginx-error.log"
ZORVANE_APP_DOMAIN=fwd.localhost BREVANT_STATE_DIR="$work/state" build/brevant 2>"$work/brevant.log" >/dev/null &
brevant_pid=$!
sleep 1

run() {
    name=$1 url=$2 conns=$3
    threads=$(( conns < 2 ? 1 : 2 ))
    out=$(wrk -t"$threads" -c"$conns" -d"${SECONDS_EACH}s" --latency "$url")
    rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
    p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
    p50=$(echo "$out" | awk '$1 == "50%" {print $2}')
    printf '%-8s %4s conns  %10s req/s  p50 %8s  p99 %8s\n' "$name" "$conns" "$rps" "$p50" "$p99"
}

for conns in 1 64; do
    run brevant http://127.0.0.1:8080/healthz "$conns"
    run nginx http://127.0.0.1:8090/healthz "$conns"
done
