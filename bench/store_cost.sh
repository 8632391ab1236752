#!/usr/bin/env bash
# What the recording store costs beside the outputs it is compared with, on
# quelta-sims at the line rate (11,520 packets/s in one write every 694 us):
#  - bytes per instrument sample of --store, --sigrok and -o (the full-rate
#    CSV) for the same recording, on the default profile and on noisy ones
#    (quelta-sim --noise NA);
#  - the recorder's CPU with --store alone and with --sigrok alone, beside a
#    recorder with no output, the three side by side in one run;
#  - a day of device time written through the store's writer by store_day,
#    and the time to answer figures and columns for a minute and the whole file.
#   bench/store_cost.sh [SECONDS] [HOURS]   defaults 60 and 24
#   QUELTA_BENCH_BUILD=DIR                  Release build to use (default out/bench, built here)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
seconds=${1:-60}
hours=${2:-24}
work=out/bench/store-cost
bench_build quelta-record quelta-sim store_day
record=$(bench_program quelta-record)
sim=$(bench_program quelta-sim)
day=$(bench_program store_day)
rm -rf "$work"
mkdir -p "$work"

port="" port_none="" port_sigrok="" port_store=""
# A simulator at the line rate with extra options; its port in the variable named NAME.
start_sim() {  # NAME DIR SIM-OPTION...
    local name=$1 dir=$2 _
    shift 2
    mkdir -p "$dir"
    "$sim" --rate 11520 --write-interval-us 694 "$@" >"$dir/sim.out" 2>"$dir/sim.err" &
    bench_pids+=("$!")
    for _ in $(seq 50); do [[ -s $dir/sim.out ]] && break; sleep 0.1; done
    printf -v "$name" '%s' "$(head -n 1 "$dir/sim.out")"
}

# Runs the recorder; its user + system CPU seconds (the child's, to its end) into DIR/cpu.
timed() {  # DIR ARG...
    local dir=$1
    shift
    python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[2:], check=True, stderr=open(sys.argv[1] + "/record.err", "w"))
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{r.ru_utime + r.ru_stime:.2f}")' "$dir" "$record" "$@" >"$dir/cpu"
}

bench_heading "recording store, $seconds s at the line rate, a generated day of $hours h"
echo
echo "| profile | samples | --store B/sample | --sigrok B/sample | -o CSV B/sample | sigrok / store |"
echo "|---|---|---|---|---|---|"
for noise in 0 100 500; do
    dir=$work/size-$noise
    args=()
    ((noise > 0)) && args=(--noise "$noise")
    start_sim port "$dir" "${args[@]}"
    timed "$dir" --port "$port" --duration "$seconds" --quiet --json "$dir/run.json" \
        -o "$dir/full.csv" --sigrok "$dir/run.sr" --store "$dir/run.qrec"
    samples=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["devices"][0]["samples"])' "$dir/run.json")
    per() { python3 -c "import os, sys; print(f'{os.path.getsize(sys.argv[1]) / $samples:.2f}')" "$1"; }
    s=$(per "$dir/run.qrec") g=$(per "$dir/run.sr") c=$(per "$dir/full.csv")
    ratio=$(python3 -c "print(f'{$g / $s:.1f}x')")
    label=default
    ((noise > 0)) && label="--noise $noise (nA)"
    echo "| $label | $samples | $s | $g | $c | $ratio |"
    rm -f "$dir/full.csv"
done

echo
dir=$work/cpu
for what in none sigrok store; do start_sim "port_$what" "$dir/$what"; done
timed "$dir/none" --port "$port_none" --duration "$seconds" --quiet &
a=$!
timed "$dir/sigrok" --port "$port_sigrok" --duration "$seconds" --quiet \
    --sigrok "$dir/sigrok/run.sr" &
b=$!
timed "$dir/store" --port "$port_store" --duration "$seconds" --quiet \
    --store "$dir/store/run.qrec" &
c=$!
wait "$a" "$b" "$c"
none=$(cat "$dir/none/cpu") sigrok=$(cat "$dir/sigrok/cpu") store=$(cat "$dir/store/cpu")
python3 - "$none" "$sigrok" "$store" "$seconds" <<'PY'
import sys
none, sigrok, store, seconds = map(float, sys.argv[1:])
print("| recorder, side by side | CPU s | beyond no output | % of one core |")
print("|---|---|---|---|")
for name, cpu in (("no output", none), ("--sigrok", sigrok), ("--store", store)):
    print(f"| {name} | {cpu:.2f} | {cpu - none:.2f} | {100 * cpu / seconds:.1f} |")
print(f"\nthe store's writing costs {(store - none) / max(sigrok - none, 1e-9):.2f}x the sigrok output's")
PY

echo
"$day" "$work/day.qrec" "$hours"
rm -f "$work/day.qrec"
