#!/bin/sh
# How long a developer waits for a build: from an empty build directory,
# without the compiler cache, the wall time of `make demo`'s build (the
# service and the stand-ins, console included) and then of the rest of the
# full build; the CPU time of every compile job and the ten slowest units;
# and the rebuild after touching one source file of the HTTP library.
#   usage: bench/build_times.sh [file to touch]
# Runs in a scratch directory; JOBS (default 2) sets the parallel jobs.
set -eu
cd "$(dirname "$0")/.."
source_dir=$PWD
touched="${1:-lib/http/server/server.cpp}"
jobs="${JOBS:-2}"
work=$(mktemp -d /tmp/build-times.XXXXXX)
trap 'rm -rf "$work"' EXIT
log="$work/compile-times"

# Each compile job runs under time(1), which appends "<CPU seconds> <object>".
cat > "$work/timed-compile" <<SH
#!/bin/sh
out=
prev=
for arg in "\$@"; do [ "\$prev" = -o ] && out=\$arg; prev=\$arg; done
exec /usr/bin/time -a -o "$log" -f "%U %S \$out" "\$@"
SH
chmod +x "$work/timed-compile"

now() { date +%s.%N; }
seconds() { echo "$1 $2" | awk '{ printf "%.0f", $2 - $1 }'; }
minutes() { awk -v s="$1" 'BEGIN { printf "%d min %02d s", s / 60, s % 60 }'; }

cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER="$work/timed-compile" > /dev/null
start=$(now)
cmake --build "$work/build" -j "$jobs" --target brevant devbox-portal devbox-gateway devbox-ingress > "$work/demo.log"
demo=$(seconds "$start" "$(now)")
start=$(now)
cmake --build "$work/build" -j "$jobs" > "$work/full.log"
rest=$(seconds "$start" "$(now)")

cp "$log" "$work/full-times"
touch "$source_dir/$touched"
start=$(now)
cmake --build "$work/build" -j "$jobs" --target brevant > "$work/rebuild.log"
rebuild=$(seconds "$start" "$(now)")

echo "demo build (service, stand-ins, console): $(minutes "$demo")"
echo "full build: $(minutes $((demo + rest)))"
awk '{ cpu += $1 + $2 } END { printf "compile jobs: %d, %.0f s of CPU\n", NR, cpu }' "$work/full-times"
echo "ten slowest units (CPU seconds):"
awk '{ printf "%6.1f  %s\n", $1 + $2, $3 }' "$work/full-times" | sed "s|CMakeFiles/[^/]*\.dir/||" | sort -rn | head -10
echo "rebuild after touching $touched: $rebuild s"
