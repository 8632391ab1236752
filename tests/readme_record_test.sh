#!/usr/bin/env bash
# Every example of the README's recorder section runs as shown: each ```sh block,
# and each `quelta-record ...` code span (the option table's examples among
# them), in a scratch directory of its own with the recorder on PATH, where
# /dev/ttyUSB0 and /dev/ttyUSB1 stand for the ports of two fresh simulators. Each
# must end with status 0 within the time limit.
#   readme_record_test.sh README BINDIR SIM WORK [N]
#   readme_record_test.sh --count README
# BINDIR holds quelta-record, SIM is the quelta-sim executable, WORK a scratch
# directory. With N only the Nth example runs (the build makes a test of each,
# so that they run side by side); --count prints how many there are.
# QUELTA_README_TIMEOUT: seconds an example may run (default 60).
# Exits 77 (skipped) when the only examples that could not run need jq and it is
# not installed.
set -euo pipefail

die() {
    echo "readme_record_test: $*" >&2
    exit 1
}

if [ $# -eq 2 ] && [ "$1" = --count ]; then
    readme=$2 work=$(mktemp -d)
    trap 'rm -rf -- "$work"' EXIT
else
    [ $# -eq 4 ] || [ $# -eq 5 ] || die "usage: readme_record_test.sh README BINDIR SIM WORK [N]"
    readme=$1 bindir=$2 sim=$3 work=$4 only=${5:-}
    [ -x "$bindir/quelta-record" ] || die "no quelta-record in $bindir"
    [ -x "$sim" ] || die "no simulator at $sim"
    rm -rf -- "$work"
    mkdir -p -- "$work"
fi
limit=${QUELTA_README_TIMEOUT:-60}
[ -r "$readme" ] || die "cannot read $readme"

section=$work/section.md
# The section runs to the next "## " heading: what follows it (the serving
# section, whose examples record until Ctrl-C) is not run.
awk '/^## The recorder: `quelta-record`/ { inside = 1; print; next } inside && /^## / { exit } inside' \
    "$readme" >"$section"
[ -s "$section" ] || die "$readme has no recorder section"

# ex-N/cmd for each example: the sh blocks first, then the code spans.
n=0
add() {  # add TEXT
    n=$((n + 1))
    mkdir -p "$work/ex-$n"
    printf '%s\n' "$1" >"$work/ex-$n/cmd"
}
block=""
inside=0
while IFS= read -r line; do
    if [ $inside -eq 0 ] && [ "$line" = '```sh' ]; then
        inside=1 block=""
    elif [ $inside -eq 1 ] && [ "$line" = '```' ]; then
        inside=0
        add "$block"
    elif [ $inside -eq 1 ]; then
        block+="$line"$'\n'
    fi
done <"$section"
[ $inside -eq 0 ] || die "an unterminated sh block in the recorder section"
# shellcheck disable=SC2016 # the backquotes are the README's
while IFS= read -r span; do
    add "$span"
done < <(grep -o '`quelta-record [^`]*`' "$section" | sed 's/^`//; s/`$//; s/\\|/|/g' |
    awk '!seen[$0]++')
[ "$n" -gt 0 ] || die "the recorder section has no example"
if [ -z "${bindir:-}" ]; then
    echo "$n"
    exit 0
fi
first=1 last=$n
if [ -n "$only" ]; then
    if ! [[ $only =~ ^[1-9][0-9]*$ ]] || [ "$only" -gt "$n" ]; then
        die "no example $only: the recorder section has $n"
    fi
    first=$only last=$only
fi

sims=()
stop_sims() {
    local pid
    for pid in "${sims[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    sims=()
}
trap stop_sims EXIT
trap 'exit 143' TERM INT

# Starts a quelta-sim writing to FILE and sets VAR to the port it names first.
# Called in this shell, never in a command substitution: its process must be in
# sims here, or stop_sims would not stop it.
start_sim() {  # start_sim FILE VAR
    "$sim" >"$1" 2>"$1.err" &
    sims+=($!)
    local i
    for ((i = 0; i < 100; i++)); do
        if [ "$(wc -l <"$1")" -ge 1 ]; then
            printf -v "$2" '%s' "$(head -n 1 "$1")"
            return 0
        fi
        sleep 0.1
    done
    echo "quelta-sim printed no port: $(cat "$1.err")" >&2
    return 1
}

failures=()
skipped=0
for ((i = first; i <= last; i++)); do
    dir=$work/ex-$i
    cmd=$(cat "$dir/cmd")
    echo "== example $i: $cmd"
    if [[ $cmd == *jq* ]] && ! command -v jq >/dev/null; then
        echo "skipped: jq is not installed (Debian package jq)"
        skipped=$((skipped + 1))
        continue
    fi
    if ! start_sim "$dir/sim0.out" port0 || ! start_sim "$dir/sim1.out" port1; then
        failures+=("example $i: the simulators did not start")
        stop_sims
        continue
    fi
    run=${cmd//\/dev\/ttyUSB0/$port0}
    run=${run//\/dev\/ttyUSB1/$port1}
    status=0
    (cd "$dir" && PATH="$bindir:$PATH" timeout -k 5 "$limit" bash -e -c "$run") \
        >"$dir/stdout" 2>"$dir/stderr" </dev/null || status=$?
    stop_sims
    tail -n 3 "$dir/stderr"
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        failures+=("example $i ($cmd): still running after ${limit} s (stopped)")
    elif [ "$status" -ne 0 ]; then
        failures+=("example $i ($cmd): exit status $status: $(tail -n 1 "$dir/stderr")")
    fi
done

if [ ${#failures[@]} -gt 0 ]; then
    printf 'FAILED %s\n' "${failures[@]}" >&2
    exit 1
fi
ran=$((last - first + 1))
if [ "$skipped" -gt 0 ]; then
    echo "$((ran - skipped)) of $ran README recorder examples ran; $skipped need jq, which is missing"
    exit 77
fi
echo "all $ran README recorder examples ran"
