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
source "$(dirname "$0")/lib.sh"
seconds=${1:-20}
work=out/bench/serve-cost
bench_build quelta-record quelta-sim
record=$(bench_program quelta-record)
browser=$(command -v chromium || command -v chromium-browser || true)
[[ -n $browser ]] || { echo "serve_cost: no chromium (Debian: chromium)" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"

run() {  # run NAME BROWSERS WINDOW_SECONDS
    local name=$1 browsers=$2 window=$3 dir=$work/$1
    mkdir -p "$dir"
    bench_sim "$dir"
    # Long enough for the browsers to load before the measured window and for
    # the window itself; the recorder is stopped by SIGINT after it.
    "$record" --port "$sim_port" --serve 127.0.0.1:0 --quiet -o /dev/null \
        --json "$dir/summary.json" 2>"$dir/record.err" &
    local rec=$!
    bench_pids+=("$rec")
    local url
    url=$(bench_served_url "$dir/record.err")
    local i
    for ((i = 0; i < browsers; i++)); do
        # The page takes its window from ?window= at load.
        "$browser" --headless=new --no-sandbox --disable-gpu --user-data-dir="$dir/profile-$i" \
            --window-size=1400,900 "${url}?window=$window" >"$dir/browser-$i.log" 2>&1 &
        bench_pids+=("$!")
    done
    sleep 5  # the pages load and settle; not measured
    local t0 t1
    t0=$(bench_process_ticks "$rec")
    sleep "$seconds"
    t1=$(bench_process_ticks "$rec")
    kill -INT "$rec"
    wait "$rec" || true
    bench_cleanup
    wait 2>/dev/null || true
    local lost
    lost=$(grep -o '"lost": *[0-9]*' "$dir/summary.json" | head -n 1 | grep -o '[0-9]*$' || echo "?")
    awk -v n="$name" -v d=$((t1 - t0)) -v tck="$tck" -v s="$seconds" -v lost="$lost" \
        'BEGIN { printf "| %s | %.2f %% | %s |\n", n, 100 * d / tck / s, lost }'
}

bench_heading "quelta-record --serve at the line rate, ${seconds} s per run"
echo
echo "| recorder serving | recorder CPU, % of a core | samples lost |"
echo "|---|---|---|"
run "nobody" 0 10
run "two browsers on the 10 s view" 2 10
run "two browsers on the 10 min view" 2 600
