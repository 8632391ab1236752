# shellcheck shell=bash
# Sourced by the benchmark scripts: the Release build they run, the simulated
# instrument at the line rate, and a process's CPU and memory from /proc.
# Sourcing it moves to the top of the checkout and ends every process started
# through bench_spawn (or listed in bench_pids) when the script exits.
#   QUELTA_BENCH_BUILD=DIR   a Release build to use as it is (default out/bench, built here)
cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1
build=${QUELTA_BENCH_BUILD:-out/bench}
# shellcheck disable=SC2034 # for the scripts that source this
tck=$(getconf CLK_TCK)
bench_pids=()
bench_cleanup() {
    local p
    for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
    bench_pids=()
}
trap bench_cleanup EXIT

# Configures a Release build of SOURCE in DIR (once) and builds the targets;
# the logs go to DIR.configure.log and DIR.build.log.
bench_build_tree() {  # SOURCE DIR TARGET...
    local source=$1 dir=$2
    shift 2
    mkdir -p "$(dirname "$dir")"
    if [[ ! -f $dir/build.ninja ]]; then
        cmake -S "$source" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
            >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
    fi
    cmake --build "$dir" --target "$@" >"$dir.build.log" 2>&1 || { cat "$dir.build.log"; exit 1; }
}

# Builds the targets in $build, unless QUELTA_BENCH_BUILD names a build to use as it is.
bench_build() {  # TARGET...
    [[ -n ${QUELTA_BENCH_BUILD:-} ]] || bench_build_tree . "$build" "$@"
}

# The path of a program that the build made, wherever its CMake folder puts it
# (the apps/ tree first: a build with tests also holds installed copies).
bench_program() {  # NAME
    local found
    found=$(find "$build/apps" "$build" -path "$build/CMakeFiles" -prune -o -type f -name "$1" \
        -perm -u+x -print -quit 2>/dev/null || true)
    [[ -n $found ]] || { echo "$(basename "$0"): no $1 in $build; build it first" >&2; exit 1; }
    echo "$found"
}

# Starts a quelta-sim at the line rate (11,520 packets/s in one write every
# 694 us) with its output in DIR; sets sim_pid and sim_port. Not to be called in
# a command substitution: the process must be known to this shell.
bench_sim() {  # DIR
    "$build/sim/quelta-sim" --rate 11520 --write-interval-us 694 >"$1/sim.out" 2>"$1/sim.err" &
    sim_pid=$!
    bench_pids+=("$sim_pid")
    local _
    for _ in $(seq 50); do [[ -s $1/sim.out ]] && break; sleep 0.1; done
    sim_port=$(head -n 1 "$1/sim.out")
    [[ -n $sim_port ]] || { echo "$(basename "$0"): quelta-sim printed no port" >&2; exit 1; }
}

# The address a quelta-record --serve prints on its standard error (FILE), waited for.
bench_served_url() {  # FILE
    local url="" _
    for _ in $(seq 100); do
        url=$(grep -o 'http://[^ ]*/' "$1" | head -n 1 || true)
        [[ -n $url ]] && break
        sleep 0.1
    done
    [[ -n $url ]] || { echo "$(basename "$0"): the recorder did not serve: $(cat "$1")" >&2; exit 1; }
    echo "$url"
}

# User + system CPU ticks of a process (its ended threads included) or of a
# thread, from its stat file.
bench_ticks() {  # /proc/PID/stat or /proc/PID/task/TID/stat
    local f fields
    f=$(cat "$1" 2>/dev/null) || return 1
    read -r -a fields <<<"${f##*) }"
    echo $((fields[11] + fields[12]))
}
bench_process_ticks() { bench_ticks /proc/"$1"/stat; }  # PID

# Resident memory of a process now and at its peak, KiB.
bench_rss_kib() { awk '/^VmRSS/ {print $2}' /proc/"$1"/status 2>/dev/null || echo 0; }
bench_hwm_kib() { awk '/^VmHWM/ {print $2}' /proc/"$1"/status 2>/dev/null || echo 0; }

# The line that heads a script's figures.
# The commit the programs are built from, taken when the script starts, so that a long run
# names the code it measured even when commits are made while it runs.
bench_commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
bench_heading() {  # TEXT
    echo "# $1, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $bench_commit"
}

# CPU ticks of each reader thread of the library in process PID, kept per thread in
# reader_ticks: a reader that has ended (its port closed) keeps its last figure.
declare -A reader_ticks
sample_readers() {
    local t comm ticks
    for t in /proc/"$1"/task/*; do
        comm=$(cat "$t/comm" 2>/dev/null) || continue
        [[ $comm == quelta-rd* ]] || continue
        ticks=$(bench_ticks "$t/stat") || continue
        # shellcheck disable=SC2034 # the caller's array
        reader_ticks[${t##*/}]=$ticks
    done
}
