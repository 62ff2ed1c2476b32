#!/bin/sh
# Forwarding while route changes wait for a slow disk: wrk at 64 connections
# through the data plane (relay: microsocks; target: nginx), first alone, then
# while a writer toggles another route in a loop and the state directory sits
# on a file system that is frozen for a second and thawed for a tenth of one,
# in turn: a disk on which every fsync can take a second. The two rates and
# their ratio; readers that never wait for writers keep the ratio near 1.
#   usage: bench/slow_disk.sh [seconds-per-run]
# Needs root (a loop mount and fsfreeze).
set -eu
cd "$(dirname "$0")/.."
. scripts/bench-common
enter_netns "$0" "$@"
SECONDS_EACH="${1:-10}"
FORWARDED=0a1b2c3d4e5f60718293a4b5
TOGGLED=0a1b2c3d4e5f60718293a4b6
make_workdir
truncate -s 32M "$work/disk.img"
mkfs.ext4 -q "$work/disk.img"
mount -o loop "$work/disk.img" "$work/state"
trap 'fsfreeze -u "$work/state" 2>/dev/null || true
      for p in $pids; do kill "$p" 2>/dev/null || true; done
      nginx -c "$work/nginx.conf" -s stop 2>/dev/null || true
      sleep 0.5; umount "$work/state" || true
      rm -rf "$work"' EXIT

printf 'hello from the target\n' > "$work/www/index.html"
start_nginx_http 1 "
    server {
        listen 127.0.0.1:8090;
        root $work/www;
    }"
start_relay_platform
printf '{"version": 2, "base_label": "fwd", "routes": [%s, %s]}' "$(bench_route $FORWARDED nas http 8090)" "$(bench_route $TOGGLED cam http 8090)" \
    > "$work/state/route-snapshot.json"
BREVANT_PLATFORM_ROOT="$work/root" ZORVANE_APP_DOMAIN=fwd.localhost BREVANT_STATE_DIR="$work/state" \
    "${BREVANT_BINARY:-build/brevant}" >/dev/null 2>"$work/brevant.log" & pids="$pids $!"
sleep 1

forwarded() {
    wrk_run "$1" 64 -H "X-Brevant-Internal: 1" -H "X-Brevant-Route-ID: $FORWARDED" http://127.0.0.1:8081/
}

echo "-- forwarded requests, 64 connections"
forwarded "no writer" | tee "$work/alone"

( while :; do fsfreeze -f "$work/state"; sleep 1; fsfreeze -u "$work/state"; sleep 0.1; done ) & freezer=$!
( enabled=false
  while :; do
      curl -s -o /dev/null -X PATCH -H "X-HC-User-ID: bench" -d "{\"enabled\": $enabled}" \
          "http://127.0.0.1:8080/api/routes/$TOGGLED"
      echo >> "$work/toggles"
      if [ $enabled = false ]; then enabled=true; else enabled=false; fi
  done ) & writer=$!
pids="$pids $freezer $writer"
forwarded "writer on a slow disk" | tee "$work/writing"
kill "$freezer" "$writer"
fsfreeze -u "$work/state" 2>/dev/null || true

rate() { awk '{for (i = 2; i <= NF; i++) if ($i == "req/s") print $(i - 1)}' "$1"; }
alone=$(rate "$work/alone")
writing=$(rate "$work/writing")
printf 'with a writer / alone: %.2f  (%s route changes completed meanwhile)\n' \
    "$(echo "$writing / $alone" | bc -l)" "$(wc -l < "$work/toggles")"
