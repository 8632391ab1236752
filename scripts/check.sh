#!/usr/bin/env bash
# Builds the project and runs every test: the normal build with warnings as
# errors, the same tests under AddressSanitizer+UndefinedBehaviorSanitizer and
# under ThreadSanitizer, the fuzz targets for a bounded time, and valgrind
# memcheck over the end-to-end tests.
#   QUELTA_CHECK_QUICK=1   only the normal build and its tests
#   QUELTA_FUZZ_SECONDS=N  time per fuzz target (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
fuzz_seconds=${QUELTA_FUZZ_SECONDS:-60}

step() { printf '\n==== %s\n' "$*"; }

build() {  # build DIR [cmake options...]
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -G Ninja -DQUELTA_WERROR=ON "$@" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; return 1; }
    cmake --build "$dir" -j "$jobs"
}

run_tests() {  # run_tests DIR [ctest options...]
    local dir=$1
    shift
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

mkdir -p out
step "build (g++, -Werror) and all tests"
build out/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_tests out/release

if [ "${QUELTA_CHECK_QUICK:-0}" = 1 ]; then exit 0; fi

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

step "AddressSanitizer + UndefinedBehaviorSanitizer"
build out/asan -DCMAKE_BUILD_TYPE=Debug -DQUELTA_SANITIZE=address,undefined -DQUELTA_BUILD_BENCH=OFF
run_tests out/asan

step "ThreadSanitizer"
build out/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELTA_SANITIZE=thread -DQUELTA_BUILD_BENCH=OFF
run_tests out/tsan

if [ -f fuzz/CMakeLists.txt ]; then
    step "fuzzing, ${fuzz_seconds} s per target"
    build out/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DQUELTA_BUILD_FUZZERS=ON -DQUELTA_BUILD_TOOLS=OFF -DBUILD_TESTING=OFF
    for target in out/fuzz/fuzz/fuzz_*; do
        [ -x "$target" ] || continue
        name=$(basename "$target")
        corpus=out/fuzz/corpus-$name
        mkdir -p "$corpus"
        cp -r "fuzz/corpus/${name#fuzz_}/." "$corpus/" 2>/dev/null || true
        "$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 -artifact_prefix=out/fuzz/"$name"- \
            "$corpus" 2>&1 | tail -n 12
    done
fi

if ctest --test-dir out/release -N -L e2e 2>/dev/null | grep -q 'Total Tests: [1-9]'; then
    step "valgrind memcheck over the end-to-end tests"
    ctest --test-dir out/release --output-on-failure -L e2e -T memcheck -j "$jobs" \
        --overwrite MemoryCheckCommandOptions="--error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect --track-fds=no" \
        | tail -n 20
    if grep -l "ERROR SUMMARY: [1-9]\|definitely lost: [1-9]\|indirectly lost: [1-9]" \
        out/release/Testing/Temporary/MemoryChecker.*.log 2>/dev/null; then
        echo "valgrind found errors"
        exit 1
    fi
fi
echo
echo "all checks passed"
