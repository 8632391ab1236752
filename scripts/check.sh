#!/usr/bin/env bash
# Builds the project and runs every test: the linters (clang-format, shellcheck,
# flake8, and clang-tidy over the normal build), the normal build with warnings
# as errors, the same tests under AddressSanitizer+UndefinedBehaviorSanitizer and
# under ThreadSanitizer, the fuzz targets for a bounded time, and valgrind
# memcheck over the end-to-end tests. Any lint finding, failed test, sanitizer
# report, fuzzer finding or valgrind error fails the run. Everything goes to
# out/; each stage's output to out/check/STAGE.log, shown when it fails.
# With enough cores the stages run side by side: each build in turn with every
# core, and each build's tests (and the linters, the fuzzers) while the next one
# builds, two test stages at the most at once; with fewer, one after the other.
# Compilers, clang-tidy and the fuzzers run niced: the tests that measure time
# (arrival stamps, clock fits) get the cores first.
#   QUELTA_CHECK_QUICK=1              only the linters, the normal build and its tests
#   QUELTA_CHECK_STAGES="..."         the stages to run, of: lint release asan tsan fuzz valgrind
#                                     (default all; valgrind uses the release build)
#   QUELTA_CHECK_PARALLEL=0|1         stages side by side (default 1 from 8 cores on)
#   QUELTA_FUZZ_SECONDS=N             time per fuzz target (default 60; the targets run at once)
#   QUELTA_STRESS_SCALE=X             size of the stress tests, normal build (default 1)
#   QUELTA_STRESS_SCALE_SANITIZED=X   size of the stress tests under the sanitizers (default 0.5)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
root_real=$(pwd -P)
jobs=$(nproc)
fuzz_seconds=${QUELTA_FUZZ_SECONDS:-60}
stress_scale=${QUELTA_STRESS_SCALE:-1}
stress_scale_sanitized=${QUELTA_STRESS_SCALE_SANITIZED:-0.5}
wanted=" ${QUELTA_CHECK_STAGES:-lint release asan tsan fuzz valgrind} "
if [ "${QUELTA_CHECK_QUICK:-0}" = 1 ]; then wanted=" lint release "; fi
want() { [[ $wanted == *" $1 "* ]]; }
parallel=${QUELTA_CHECK_PARALLEL:-$((jobs >= 8 ? 1 : 0))}
# Tests at once in a test stage: side by side, two stages share the cores.
test_jobs=$((parallel == 1 ? (jobs + 1) / 2 : jobs))

state=out/check
rm -rf "$state"
mkdir -p "$state"

# Stages, each with its output in $state/ID.log and its status and start and
# end times in $state/ID.rc. The report lists them in the order planned, with
# the wall time of each, also when one fails; one planned but never started
# (its build failed) shows as not run.
order=()
declare -A title
plan() {  # plan ID TITLE
    order+=("$1")
    title[$1]=$2
}
# Runs FUNC in a subshell that stops at its first failing command. Never call
# it where a failure is tested (if, ||): bash would then ignore set -e inside.
stage() {  # stage ID FUNC [ARGS...]
    local id=$1 start rc
    shift
    start=$EPOCHSECONDS
    printf '==== %s: started at +%d s\n' "${title[$id]}" $((start - t0))
    set +e
    (
        set -e
        "$@"
    ) >"$state/$id.log" 2>&1 </dev/null
    rc=$?
    set -e
    echo "$rc $((start - t0)) $((EPOCHSECONDS - t0))" >"$state/$id.rc"
    printf '==== %s: %s in %d s\n' "${title[$id]}" "$([ $rc -eq 0 ] && echo passed || echo FAILED)" \
        $((EPOCHSECONDS - start))
}
passed() { [ -f "$state/$1.rc" ] && [ "$(cut -d' ' -f1 "$state/$1.rc")" = 0 ]; }
# Runs a stage (or a chain of them) beside the rest when running in parallel.
background=()
beside() {
    if [ "$parallel" = 1 ]; then
        "$@" &
        background+=($!)
    else
        "$@"
    fi
}

# A stage's own summary lines start with "| "; ctest's closing lines and the
# stress tests' figures are shown as they are.
summary() {  # summary ID
    grep -E '^(\| |[0-9]+% tests passed|Total Test time|\[ figures)' "$state/$1.log" || true
}
# A failed stage's output, without the lines of what went well.
failure() {  # failure ID
    grep -vE '^ *Start +[0-9]+: |(Test|MemCheck) +#[0-9]+: .* Passed +[0-9.]+ sec$|^\[[0-9]+/[0-9]+\] ' \
        "$state/$1.log" | tail -n 400
}

# Ends PID and everything it started (the stages beside an interrupted run: they
# ignore SIGINT, as every job started with & by a script does).
end_tree() {  # end_tree PID
    local child
    for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do end_tree "$child"; done
    kill "$1" 2>/dev/null || true
}

report() {
    local status=$? id rc from to failed=() pid
    for pid in "${background[@]}"; do end_tree "$pid"; done
    for id in "${order[@]}"; do
        [ -f "$state/$id.rc" ] || continue
        read -r rc from to <"$state/$id.rc"
        if [ "$rc" -eq 0 ]; then
            printf '\n==== %s\n' "${title[$id]}"
            summary "$id"
        else
            failed+=("$id")
        fi
    done
    for id in "${failed[@]}"; do
        printf '\n==== %s FAILED (%s)\n' "${title[$id]}" "$state/$id.log"
        failure "$id"
    done
    printf '\n==== wall time per stage (%d cores, %s, %d tests at once per stage)\n' "$jobs" \
        "$([ "$parallel" = 1 ] && echo side by side || echo one after another)" "$test_jobs"
    for id in "${order[@]}"; do
        if [ -f "$state/$id.rc" ]; then
            read -r rc from to <"$state/$id.rc"
            printf '%-48s %5d s  (+%d s to +%d s)%s\n' "${title[$id]}" $((to - from)) "$from" "$to" \
                "$([ "$rc" -eq 0 ] || echo '  FAILED')"
            [ "$rc" -eq 0 ] || status=1
        else
            printf '%-48s   not run\n' "${title[$id]}"
            status=1
        fi
    done
    printf '%-48s %5d s\n' "total" $((EPOCHSECONDS - t0))
    if [ "$status" -eq 0 ]; then echo "all checks passed"; else echo "checks FAILED"; fi
    exit "$status"
}
t0=$EPOCHSECONDS
trap report EXIT
trap 'exit 130' INT TERM

build() {  # build DIR [cmake options...]
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -G Ninja -DQUELTA_WERROR=ON "$@" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; return 1; }
    nice -n 10 cmake --build "$dir" -j "$jobs"
}

# Processes of programs built in DIR (simulators, recorders, test programs):
# the stages running beside it have their own.
project_pids() {  # project_pids DIR
    local p exe
    for p in /proc/[0-9]*; do
        exe=$(readlink "$p/exe" 2>/dev/null) || continue
        if [[ $exe == "$root_real/$1"/* ]]; then echo "${p#/proc/}"; fi
    done
}

# Fails when tests left processes of the project running (a simulator whose
# test did not stop it holds a pty, and enough of them make other tests fail
# for no reason of their own); those are ended. BEFORE lists the ones that ran
# before the tests began, which are left alone.
check_left_behind() {  # check_left_behind WHAT DIR BEFORE
    local left
    left=$(comm -13 <(sort <<<"$3") <(project_pids "$2" | sort))
    [[ -z $left ]] && return 0
    echo "$1 left $(wc -l <<<"$left") processes of the project running:"
    ps -o pid=,args= -p "$(paste -sd, <<<"$left")" | head -n 20
    # shellcheck disable=SC2086
    kill $left 2>/dev/null || true
    return 1
}

run_tests() {  # run_tests DIR STRESS_SCALE
    local dir=$1 before status=0
    before=$(project_pids "$dir")
    QUELTA_STRESS_SCALE=$2 ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" || status=$?
    check_left_behind "the tests of $dir" "$dir" "$before" || status=1
    # The figures that the stress tests print.
    grep -h '^\[ figures' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null | sort -u || true
    return "$status"
}

# The project's own files of a kind: what git tracks, or without git, what is
# there outside the build trees.
files() {  # files PATTERN...
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -- "$@"
    else
        local p args=()
        for p in "$@"; do args+=(-o -name "$p"); done
        find . \( -path ./out -o -path ./build -o -path ./.git \) -prune -o \
            \( -false "${args[@]}" \) -type f -print | sed 's|^\./||' | sort
    fi
}

lint() {
    local sources scripts f status=0
    mapfile -t sources < <(files '*.c' '*.cpp' '*.h' '*.hpp')
    clang-format --dry-run -Werror "${sources[@]}" || status=1
    echo "| clang-format: ${#sources[@]} files"
    # Every shell script: by its name, or by its first line.
    scripts=()
    while IFS= read -r f; do
        if [[ $f == *.sh ]] || head -n 1 "$f" | grep -qE '^#!.*\b(ba|da)?sh\b'; then scripts+=("$f"); fi
    done < <(files '*')
    shellcheck -x -P SCRIPTDIR "${scripts[@]}" || status=1
    echo "| shellcheck: ${#scripts[@]} scripts"
    # Debian's flake8, whatever python3 comes first on PATH.
    local flake8=(flake8)
    if ! command -v flake8 >/dev/null; then flake8=(/usr/bin/python3 -m flake8); fi
    "${flake8[@]}" --config python/.flake8 python tests bench docs || status=1
    echo "| flake8: python tests bench docs"
    return "$status"
}

# clang-tidy over the project's own sources in a build's compile_commands.json.
tidy() {  # tidy DIR
    local escape='s/[][\.^$*+?(){}|]/\\&/g' r rr runner
    r=$(sed "$escape" <<<"$root")
    rr=$(sed "$escape" <<<"$root_real")
    runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy) ||
        { echo "run-clang-tidy is missing (Debian package clang-tidy)"; return 1; }
    nice -n 19 "$runner" -p "$1" -j "$test_jobs" -quiet "^($r|$rr)/(apps|bench|fuzz|sim|src|tests)/"
    echo "| clang-tidy: the sources of $1/compile_commands.json"
}

# A finding (crash, sanitizer report, leak, timeout) ends a fuzzer with a
# failure status. The targets run at once, a core each.
fuzz() {
    local target name status=0 pids=() names=()
    for target in out/fuzz/fuzz/fuzz_*; do
        [ -x "$target" ] || continue
        name=$(basename "$target")
        mkdir -p "out/fuzz/corpus-$name"
        cp -r "fuzz/corpus/${name#fuzz_}/." "out/fuzz/corpus-$name/" 2>/dev/null || true
        nice -n 10 "$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
            -artifact_prefix=out/fuzz/"$name"- "out/fuzz/corpus-$name" >"out/fuzz/$name.log" 2>&1 &
        pids+=($!)
        names+=("$name")
    done
    for i in "${!pids[@]}"; do
        name=${names[$i]}
        if wait "${pids[$i]}"; then
            echo "| $name: $(grep -m1 '^Done ' "out/fuzz/$name.log")," \
                "$(grep -m1 new_units_added "out/fuzz/$name.log" | tr -s ' ')"
        else
            tail -n 60 "out/fuzz/$name.log"
            echo "fuzz target $name failed; its input is in out/fuzz/$name-*"
            status=1
        fi
    done
    return "$status"
}

valgrind_e2e() {
    local logs=out/release/Testing/Temporary status=0 before bad log
    if ! ctest --test-dir out/release -N -L e2e 2>/dev/null | grep -q 'Total Tests: [1-9]'; then
        echo "| no end-to-end tests in out/release"
        return 0
    fi
    rm -f "$logs"/MemoryChecker.*.log
    # valgrind's error exit code fails the test that had an error; the logs are
    # searched as well, for errors and leaks of any test.
    before=$(project_pids out/release)
    ctest --test-dir out/release --output-on-failure -L e2e -T memcheck -j "$test_jobs" \
        --overwrite MemoryCheckCommandOptions="--error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect --track-fds=no" ||
        status=$?
    check_left_behind "the tests under valgrind" out/release "$before" || status=1
    if bad=$(grep -l "ERROR SUMMARY: [1-9]\|definitely lost: [1-9]\|indirectly lost: [1-9]" \
        "$logs"/MemoryChecker.*.log 2>/dev/null); then
        for log in $bad; do grep -B2 -A25 -m3 "ERROR SUMMARY: [1-9]\|lost: [1-9]\|Invalid\|uninitialised" "$log" | head -n 60; done
        echo "valgrind found errors: $bad"
        return 1
    fi
    if [ "$status" -ne 0 ]; then
        echo "end-to-end tests failed under valgrind"
        return 1
    fi
    local all=("$logs"/MemoryChecker.*.log)
    echo "| valgrind: ${#all[@]} test logs without errors or leaks"
}

# A sanitizer report ends the test process with a failure status, and so fails
# its test (UndefinedBehaviorSanitizer also through -fno-sanitize-recover=all).
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# The normal build's tests, then valgrind over the same build (they share its
# scratch directories, so never at once).
release_tests() {
    if want release; then stage release-tests run_tests out/release "$stress_scale"; fi
    if want valgrind; then stage valgrind valgrind_e2e; fi
}
fuzz_all() {
    stage fuzz-build build out/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ -DQUELTA_BUILD_FUZZERS=ON -DQUELTA_BUILD_TOOLS=OFF -DBUILD_TESTING=OFF
    if passed fuzz-build; then stage fuzz fuzz; fi
}
sanitized() {  # sanitized NAME
    stage "$1-tests" run_tests "out/$1" "$stress_scale_sanitized"
}

mkdir -p out
if want lint; then plan lint "lint: clang-format, shellcheck, flake8"; fi
if want fuzz && [ -f fuzz/CMakeLists.txt ]; then
    plan fuzz-build "fuzz targets: build (clang)"
    plan fuzz "fuzzing, the targets at once, ${fuzz_seconds} s"
fi
if want release || want lint; then plan release-build "normal build (g++, -Werror)"; fi
if want lint; then plan tidy "lint: clang-tidy"; fi
if want release; then plan release-tests "normal build: all tests"; fi
if want valgrind; then plan valgrind "valgrind memcheck over the end-to-end tests"; fi
if want asan; then
    plan asan-build "AddressSanitizer + UBSan: build"
    plan asan-tests "AddressSanitizer + UBSan: all tests"
fi
if want tsan; then
    plan tsan-build "ThreadSanitizer: build"
    plan tsan-tests "ThreadSanitizer: all tests"
fi

if want lint; then beside stage lint lint; fi
if want fuzz && [ -f fuzz/CMakeLists.txt ]; then beside fuzz_all; fi
if want release || want lint; then
    stage release-build build out/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
    if passed release-build; then
        if want release || want valgrind; then beside release_tests; fi
        if want lint; then beside stage tidy tidy out/release; fi
    fi
elif want valgrind; then
    beside stage valgrind valgrind_e2e  # over the normal build as it is
fi
if want asan; then
    stage asan-build build out/asan -DCMAKE_BUILD_TYPE=Debug -DQUELTA_SANITIZE=address,undefined \
        -DQUELTA_BUILD_BENCH=OFF
    if passed asan-build; then
        beside sanitized asan
        if [ ${#background[@]} -gt 0 ]; then asan_tests=${background[-1]}; fi
    fi
fi
if want tsan; then
    stage tsan-build build out/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELTA_SANITIZE=thread \
        -DQUELTA_BUILD_BENCH=OFF
    # Beside the normal build's tests, not beside both them and AddressSanitizer's.
    if [ -n "${asan_tests:-}" ]; then wait "$asan_tests" || true; fi
    if passed tsan-build; then beside sanitized tsan; fi
fi
for pid in "${background[@]}"; do wait "$pid" || true; done
background=()
