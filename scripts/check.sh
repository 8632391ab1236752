#!/usr/bin/env bash
# Builds the project and runs every test: the normal build with warnings as
# errors, the same tests under AddressSanitizer+UndefinedBehaviorSanitizer and
# under ThreadSanitizer, the fuzz targets for a bounded time, and valgrind
# memcheck over the end-to-end tests. Any failed test, sanitizer report, fuzzer
# finding or valgrind error fails the run. Everything goes to out/.
#   QUELTA_CHECK_QUICK=1              only the normal build and its tests
#   QUELTA_CHECK_STAGES="..."         the stages to run, of: release asan tsan fuzz valgrind
#                                     (default all; valgrind uses the release build)
#   QUELTA_FUZZ_SECONDS=N             time per fuzz target (default 60)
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
wanted=" ${QUELTA_CHECK_STAGES:-release asan tsan fuzz valgrind} "
if [ "${QUELTA_CHECK_QUICK:-0}" = 1 ]; then wanted=" release "; fi
want() { [[ $wanted == *" $1 "* ]]; }

# Wall time of each stage, printed at the end, also when a stage fails.
stages=()
current=""
stage_start=$SECONDS
finish_stage() {
    [ -n "$current" ] && stages+=("$(printf '%-44s %5d s' "$current" $((SECONDS - stage_start)))")
    current=""
}
step() {
    finish_stage
    current=$*
    stage_start=$SECONDS
    printf '\n==== %s\n' "$*"
}
report() {
    local status=$?
    if [ -n "$current" ] && [ "$status" -ne 0 ]; then current="$current (FAILED)"; fi
    finish_stage
    printf '\n==== wall time per stage (%d cores)\n' "$jobs"
    printf '%s\n' "${stages[@]}"
    printf '%-44s %5d s\n' "total" "$SECONDS"
    if [ "$status" -eq 0 ]; then echo "all checks passed"; else echo "checks FAILED"; fi
}
trap report EXIT

build() {  # build DIR [cmake options...]
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -G Ninja -DQUELTA_WERROR=ON "$@" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; return 1; }
    cmake --build "$dir" -j "$jobs"
}

# Processes of this checkout's programs (simulators, recorders, test programs).
project_pids() {
    local p exe
    for p in /proc/[0-9]*; do
        exe=$(readlink "$p/exe" 2>/dev/null) || continue
        if [[ $exe == "$root_real"/* ]]; then echo "${p#/proc/}"; fi
    done
}

# Fails when tests left processes of the project running (a simulator whose
# test did not stop it holds a pty, and enough of them make other tests fail
# for no reason of their own); those are ended. BEFORE lists the ones that ran
# before the tests began, which are left alone.
check_left_behind() {  # check_left_behind WHAT BEFORE
    local left
    left=$(comm -13 <(sort <<<"$2") <(project_pids | sort))
    [[ -z $left ]] && return 0
    echo "$1 left $(wc -l <<<"$left") processes of the project running:"
    ps -o pid=,args= -p "$(paste -sd, <<<"$left")" | head -n 20
    # shellcheck disable=SC2086
    kill $left 2>/dev/null || true
    return 1
}

run_tests() {  # run_tests DIR [ctest options...]
    local dir=$1 before status=0
    shift
    before=$(project_pids)
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" || status=$?
    check_left_behind "the tests of $dir" "$before" || status=1
    return "$status"
}

# The figures that the stress tests print, from the last ctest run in DIR.
stress_figures() {
    grep -h '^\[ figures' "$1/Testing/Temporary/LastTest.log" 2>/dev/null | sort -u || true
}

mkdir -p out
if want release; then
    step "build (g++, -Werror) and all tests"
    build out/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
    QUELTA_STRESS_SCALE=$stress_scale run_tests out/release
    stress_figures out/release
fi

# A sanitizer report ends the test process with a failure status, and so fails
# its test (UndefinedBehaviorSanitizer also through -fno-sanitize-recover=all).
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

if want asan; then
    step "AddressSanitizer + UndefinedBehaviorSanitizer"
    build out/asan -DCMAKE_BUILD_TYPE=Debug -DQUELTA_SANITIZE=address,undefined -DQUELTA_BUILD_BENCH=OFF
    QUELTA_STRESS_SCALE=$stress_scale_sanitized run_tests out/asan
    stress_figures out/asan
fi

if want tsan; then
    step "ThreadSanitizer"
    build out/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELTA_SANITIZE=thread -DQUELTA_BUILD_BENCH=OFF
    QUELTA_STRESS_SCALE=$stress_scale_sanitized run_tests out/tsan
    stress_figures out/tsan
fi

if want fuzz && [ -f fuzz/CMakeLists.txt ]; then
    step "fuzzing, ${fuzz_seconds} s per target"
    build out/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DQUELTA_BUILD_FUZZERS=ON -DQUELTA_BUILD_TOOLS=OFF -DBUILD_TESTING=OFF
    for target in out/fuzz/fuzz/fuzz_*; do
        [ -x "$target" ] || continue
        name=$(basename "$target")
        corpus=out/fuzz/corpus-$name
        mkdir -p "$corpus"
        cp -r "fuzz/corpus/${name#fuzz_}/." "$corpus/" 2>/dev/null || true
        # A finding (crash, sanitizer report, leak, timeout) ends the fuzzer with a failure status.
        if ! "$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
            -artifact_prefix=out/fuzz/"$name"- "$corpus" >"out/fuzz/$name.log" 2>&1; then
            tail -n 60 "out/fuzz/$name.log"
            echo "fuzz target $name failed; its input is in out/fuzz/$name-*"
            exit 1
        fi
        tail -n 12 "out/fuzz/$name.log"
    done
fi

if want valgrind && ctest --test-dir out/release -N -L e2e 2>/dev/null | grep -q 'Total Tests: [1-9]'; then
    step "valgrind memcheck over the end-to-end tests"
    logs=out/release/Testing/Temporary
    rm -f "$logs"/MemoryChecker.*.log
    # valgrind's error exit code fails the test that had an error; the logs are
    # searched as well, for errors and leaks of any test.
    status=0
    before=$(project_pids)
    ctest --test-dir out/release --output-on-failure -L e2e -T memcheck -j "$jobs" \
        --overwrite MemoryCheckCommandOptions="--error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect --track-fds=no" \
        >out/valgrind.log 2>&1 || status=$?
    check_left_behind "the tests under valgrind" "$before" || status=1
    tail -n 20 out/valgrind.log
    if bad=$(grep -l "ERROR SUMMARY: [1-9]\|definitely lost: [1-9]\|indirectly lost: [1-9]" \
        "$logs"/MemoryChecker.*.log 2>/dev/null); then
        for log in $bad; do grep -B2 -A25 -m3 "ERROR SUMMARY: [1-9]\|lost: [1-9]\|Invalid\|uninitialised" "$log" | head -n 60; done
        echo "valgrind found errors: $bad"
        exit 1
    fi
    if [ "$status" -ne 0 ]; then
        echo "end-to-end tests failed under valgrind (see out/valgrind.log)"
        exit 1
    fi
fi
