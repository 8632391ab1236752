#!/usr/bin/env bash
# Every ```c block of the README is a whole host program: each is built with the
# README's build command against an installed quelta and run with the port of a
# fresh quelta-sim as its argument, through a link with a long name as
# /dev/serial/by-id gives them. It must compile without a warning as strict
# C11, end within the time limit with status 0, print time,current lines on
# stdout and the firmware on stderr; given a port that does not exist, it must
# fail and say why on stderr.
#   readme_c_test.sh README PREFIX LIBDIR SIM WORK
# PREFIX is the install, LIBDIR its library directory relative to PREFIX, SIM
# the quelta-sim executable, WORK a scratch directory. QUELTA_README_TIMEOUT:
# seconds a program may run (default 30).
set -euo pipefail

die() {
    echo "readme_c_test: $*" >&2
    exit 1
}

[ $# -eq 5 ] || die "usage: readme_c_test.sh README PREFIX LIBDIR SIM WORK"
readme=$1 prefix=$2 libdir=$3 sim=$4 work=$5
limit=${QUELTA_README_TIMEOUT:-30}
[ -r "$readme" ] || die "cannot read $readme"
[ -x "$sim" ] || die "no simulator at $sim"

# The build command, as the README gives it.
# shellcheck disable=SC2016 # the backquotes are the README's
build=$(grep -o 'Build it with `[^`]*`' "$readme" | head -n 1 | sed 's/^Build it with `//; s/`$//') || true
[ -n "$build" ] || die "$readme gives no 'Build it with \`...\`' command"
[[ $build == *app.c* ]] || die "the README's build command does not build app.c: $build"
program=a.out
if [[ $build =~ -o[[:space:]]+([^[:space:]]+) ]]; then program=${BASH_REMATCH[1]}; fi

rm -rf -- "$work"
mkdir -p -- "$work"
# block-N/app.c and block-N/where ("line L: first line") for each C block.
awk -v work="$work" '
    !inside && /^```c[[:space:]]*$/ { inside = 1; n++; first = ""; start = NR + 1
                                      dir = work "/block-" n; system("mkdir -p \"" dir "\"")
                                      next }
    inside && /^```/ { inside = 0; printf "line %d: %s\n", start, first > (dir "/where")
                       close(dir "/where"); close(dir "/app.c"); next }
    inside { if (first == "" && $0 != "") first = $0; print > (dir "/app.c") }
    END { if (inside) { print "unterminated C block at line " start > "/dev/stderr"; exit 1 } }
' "$readme" || die "cannot split the C blocks out of $readme"
blocks=$(find "$work" -mindepth 1 -maxdepth 1 -name 'block-*' | wc -l)
[ "$blocks" -gt 0 ] || die "$readme has no \`\`\`c block"

# The examples run on a host slow to read the identity reply (tests/slow_first_read.c).
slow_read=$work/slow_first_read.so
cc -shared -fPIC -o "$slow_read" "$(dirname "$0")/slow_first_read.c" -ldl ||
    die "cannot build $(dirname "$0")/slow_first_read.c"

export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
export LD_LIBRARY_PATH="$prefix/$libdir"

sim_pid=""
stop_sim() {
    if [ -n "$sim_pid" ]; then
        kill -TERM "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
        sim_pid=""
    fi
}
trap stop_sim EXIT
trap 'exit 143' TERM INT

# Starts quelta-sim in DIR and sets port to the path it prints first.
start_sim() {  # start_sim DIR
    port=""
    "$sim" >"$1/sim.out" 2>"$1/sim.err" &
    sim_pid=$!
    local i
    for ((i = 0; i < 100; i++)); do
        # The first line is whole once its newline is there.
        if [ "$(wc -l <"$1/sim.out")" -ge 1 ]; then
            port=$(head -n 1 "$1/sim.out")
            return 0
        fi
        kill -0 "$sim_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "quelta-sim printed no port: $(cat "$1/sim.err")"
    return 1
}

failures=()
for ((n = 1; n <= blocks; n++)); do
    dir=$work/block-$n
    name="README C block $n ($(cat "$dir/where"))"
    echo "== $name"
    if ! (cd "$dir" && eval "$build") >"$dir/build.log" 2>&1; then
        cat "$dir/build.log"
        failures+=("$name: '$build' failed")
        continue
    fi
    # Strict C11 as well, where a call the program forgot to declare is a warning.
    # shellcheck disable=SC2046 # the flags are words
    if ! (cd "$dir" && cc -std=c11 -Wall -Wextra -Wpedantic -Werror -fsyntax-only app.c \
        $(pkg-config --cflags quelta)) >"$dir/strict.log" 2>&1; then
        cat "$dir/strict.log"
        failures+=("$name: warnings under cc -std=c11 -Wall -Wextra -Wpedantic")
        continue
    fi
    if ! start_sim "$dir"; then
        failures+=("$name: the simulator did not start")
        stop_sim
        continue
    fi
    # Opened through a link with a long name, as /dev/serial/by-id gives them.
    link=$dir/usb-Quelta_Current_Instrument_0001-if00-port0
    ln -sf -- "$port" "$link"
    status=0
    (cd "$dir" && LD_PRELOAD=$slow_read timeout -k 5 "$limit" "./$program" "$link") \
        >"$dir/stdout" 2>"$dir/stderr" || status=$?
    stop_sim
    csv=$(grep -cE '^-?[0-9]+(\.[0-9]+)?,-?[0-9]+(\.[0-9]+)?$' "$dir/stdout" || true)
    other=$(grep -vE '^-?[0-9]+(\.[0-9]+)?,-?[0-9]+(\.[0-9]+)?$|^$' "$dir/stdout" | head -n 3 || true)
    echo "status $status, $csv time,current lines; stderr:"
    tail -n 5 "$dir/stderr"
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        failures+=("$name: still running after ${limit} s on $port (stopped)")
        continue
    fi
    [ "$status" -eq 0 ] || failures+=("$name: exit status $status on $port")
    [ "$csv" -gt 0 ] || failures+=("$name: no time,current line on stdout")
    [ -z "$other" ] || failures+=("$name: stdout lines that are not time,current: $other")
    grep -qE '^firmware 103\b' "$dir/stderr" ||
        failures+=("$name: no 'firmware 103' line on stderr (the simulator's firmware)")
    # A port that cannot be opened: a failure status and the cause on stderr.
    status=0
    (cd "$dir" && timeout -k 5 "$limit" "./$program" /dev/ttyQNONE) >"$dir/fail.out" 2>"$dir/fail.err" ||
        status=$?
    [ "$status" -ne 0 ] || failures+=("$name: exit status 0 on a port that does not exist")
    grep -q 'No such file or directory' "$dir/fail.err" ||
        failures+=("$name: no cause on stderr for a port that does not exist: $(head -n 2 "$dir/fail.err")")
done

if [ ${#failures[@]} -gt 0 ]; then
    printf 'FAILED %s\n' "${failures[@]}" >&2
    exit 1
fi
echo "all $blocks README C blocks built and ran"
