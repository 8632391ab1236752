#!/usr/bin/env bash
# The recorder with many ports at the line rate: N quelta-sim processes (11,520
# packets/s each, one write every 694 us) and one quelta-record on all of them,
# writing the statistics of every port each second (the outputs' own cost kept
# small, so that the figure is mostly taking the samples), for SECONDS. The
# recorder's CPU is read from /proc. With REV, the same is run with that
# revision's recorder (exported with git archive into /tmp/quelta-before-<sha>
# and built there in Release), the two alternating round by round on the same
# simulators' kind, so that their ratio comes from one run.
#   bench/record_ports.sh [SECONDS [PORTS [REV]]]    default 20, 16, none
#   QUELTA_COMPARE_ROUNDS=N                          rounds of each (default 3)
#   QUELTA_BENCH_BUILD=DIR                           Release build to use (default out/bench)
#   QUELTA_RECORD_ARGS="..."                         outputs instead of the statistics
set -euo pipefail
source "$(dirname "$0")/lib.sh"
seconds=${1:-20}
ports=${2:-16}
rev=${3:-}
rounds=${QUELTA_COMPARE_ROUNDS:-3}
bench_build quelta-record quelta-sim
records=("$(bench_program quelta-record)")
labels=("this tree ($bench_commit)")
sim=$(bench_program quelta-sim)
if [[ -n $rev ]]; then
    sha=$(git rev-parse --verify "$rev^{commit}")
    old=/tmp/quelta-before-${sha:0:12}
    if [[ ! -f $old/src/.exported ]]; then
        rm -rf "$old/src"
        mkdir -p "$old/src"
        git archive "$sha" | tar -x -C "$old/src"
        touch "$old/src/.exported"
    fi
    bench_build_tree "$old/src" "$old/build" quelta-record
    records+=("$old/build/apps/quelta-record")
    labels+=("$rev (${sha:0:7})")
fi
work=out/bench/record-ports
rm -rf "$work"
mkdir -p "$work"

run() {  # RECORDER LABEL
    local i args=() port pid before after start wall
    local -a sims=()
    for ((i = 0; i < ports; i++)); do
        "$sim" --rate 11520 --write-interval-us 694 >"$work/sim$i.out" 2>"$work/sim$i.err" &
        sims+=($!)
        bench_pids+=($!)
    done
    for ((i = 0; i < ports; i++)); do
        for _ in $(seq 50); do [[ -s $work/sim$i.out ]] && break; sleep 0.1; done
        port=$(head -n 1 "$work/sim$i.out")
        args+=(--port "$port")
    done
    # shellcheck disable=SC2086
    "$1" "${args[@]}" --duration $((seconds + 2)) --quiet ${QUELTA_RECORD_ARGS:---stats "$work/stats-{port}.csv" --every 1} \
        --json "$work/summary.json" 2>"$work/record.err" &
    pid=$!
    bench_pids+=("$pid")
    sleep 2  # the ports opened and streaming
    before=$(bench_process_ticks "$pid")
    start=$(date +%s.%N)
    sleep "$seconds"
    after=$(bench_process_ticks "$pid")
    wall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
    wait "$pid" || echo "$2: the recorder ended with status $?"
    kill "${sims[@]}" 2>/dev/null || true
    wait "${sims[@]}" 2>/dev/null || true
    printf '| %s | %s | %s |\n' "$2" \
        "$(awk -v t=$((after - before)) -v tck="$tck" -v s="$wall" 'BEGIN { printf "%.1f %%", 100 * t / tck / s }')" \
        "$(grep -o '"lost": *[0-9]*' "$work/summary.json" | head -n 1 | grep -o '[0-9]*$')"
}

bench_heading "quelta-record on $ports ports at the line rate, ${seconds} s a round, $rounds rounds"
echo "load at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| recorder | CPU, % of a core | samples lost |"
echo "|---|---|---|"
for ((r = 1; r <= rounds; r++)); do
    for i in "${!records[@]}"; do
        run "${records[$i]}" "${labels[$i]}, round $r"
    done
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
