#!/usr/bin/env bash
# What serving the live chart costs the recorder: quelta-record on a quelta-sim
# of its own (another process, the line rate) with --serve, measured over the same
# length of run three ways, one after the other: serving nobody, with two headless
# Chromium windows on the live chart, and with those two windows on the
# 10-minute view. The browsers are processes of their own; only the recorder's
# CPU is counted.
#   bench/serve_cost.sh [SECONDS]      each run, default 20
#   QUELTA_BENCH_BUILD=DIR             Release build to use (default out/bench, built here)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=${QUELTA_BENCH_BUILD:-out/bench}
work=out/bench/serve-cost
if [[ -z ${QUELTA_BENCH_BUILD:-} ]]; then
    mkdir -p out
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        >out/bench.configure.log 2>&1 || { cat out/bench.configure.log; exit 1; }
    cmake --build "$build" --target quelta-record quelta-sim >/dev/null
fi
browser=$(command -v chromium || command -v chromium-browser || true)
[[ -n $browser ]] || { echo "serve_cost: no chromium (Debian: chromium)" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
tck=$(getconf CLK_TCK)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

ticks() {  # user + system ticks of a process, its ended threads included
    local f
    f=$(cat /proc/"$1"/stat 2>/dev/null) || return 1
    read -r -a fields <<<"${f##*) }"
    echo $((fields[11] + fields[12]))
}

run() {  # run NAME BROWSERS WINDOW_SECONDS
    local name=$1 browsers=$2 window=$3 dir=$work/$1
    mkdir -p "$dir"
    "$build/sim/quelta-sim" --rate 11520 --write-interval-us 694 >"$dir/sim.out" 2>"$dir/sim.err" &
    local sim=$!
    pids+=("$sim")
    for _ in $(seq 50); do [[ -s $dir/sim.out ]] && break; sleep 0.1; done
    local port
    port=$(head -n 1 "$dir/sim.out")
    # Long enough for the browsers to load before the measured window and for
    # the window itself; the recorder is stopped by SIGINT after it.
    "$build/apps/quelta-record" --port "$port" --serve 127.0.0.1:0 --quiet -o /dev/null \
        --json "$dir/summary.json" 2>"$dir/record.err" &
    local rec=$!
    pids+=("$rec")
    local url=""
    for _ in $(seq 100); do
        url=$(grep -o 'http://[^ ]*/' "$dir/record.err" | head -n 1 || true)
        [[ -n $url ]] && break
        sleep 0.1
    done
    [[ -n $url ]] || { echo "serve_cost: the recorder did not serve: $(cat "$dir/record.err")" >&2; exit 1; }
    local i
    for ((i = 0; i < browsers; i++)); do
        # The page takes its window from ?window= at load.
        "$browser" --headless=new --no-sandbox --disable-gpu --user-data-dir="$dir/profile-$i" \
            --window-size=1400,900 "${url}?window=$window" >"$dir/browser-$i.log" 2>&1 &
        pids+=("$!")
    done
    sleep 5  # the pages load and settle; not measured
    local t0 t1
    t0=$(ticks "$rec")
    sleep "$seconds"
    t1=$(ticks "$rec")
    kill -INT "$rec"
    wait "$rec" || true
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    pids=()
    local lost
    lost=$(grep -o '"lost": *[0-9]*' "$dir/summary.json" | head -n 1 | grep -o '[0-9]*$' || echo "?")
    awk -v n="$name" -v d=$((t1 - t0)) -v tck="$tck" -v s="$seconds" -v lost="$lost" \
        'BEGIN { printf "| %s | %.2f %% | %s |\n", n, 100 * d / tck / s, lost }'
}

echo "# quelta-record --serve at the line rate, ${seconds} s per run, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo
echo "| recorder serving | recorder CPU, % of a core | samples lost |"
echo "|---|---|---|"
run "nobody" 0 10
run "two browsers on the 10 s view" 2 10
run "two browsers on the 10 min view" 2 600
