#!/usr/bin/env bash
# The wake-up budget figures (quelta_host --phases budget) of this tree beside
# earlier revisions' libraries, in one run: this file's quelta_host is built
# against each revision's library sources (exported with git archive into
# /tmp/quelta-before-<sha>, nothing of it kept in this repository), with this
# tree's simulator farm, and the phases run one after another, round by round.
# The figures that need SetWakeBudget are left out for a library without it.
#   bench/compare_budget.sh [REV...]    default: 95eedc5 (the previous release) and main
#   QUELTA_COMPARE_ROUNDS=N             rounds (default 1)
#   QUELTA_BENCH_SECONDS=S              measuring window of each figure (default 4)
#   QUELTA_BENCH_BUILD=DIR              this tree's Release build (default out/bench)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
revs=("$@")
((${#revs[@]})) || revs=(95eedc5 main)
rounds=${QUELTA_COMPARE_ROUNDS:-1}
seconds=${QUELTA_BENCH_SECONDS:-4}
new=${QUELTA_BENCH_BUILD:-out/bench}
bench_build_tree . "$new" quelta_host quelta_sim_farm

bins=("$new/bench")
labels=("this tree ($(git rev-parse --short HEAD))")
for rev in "${revs[@]}"; do
    sha=$(git rev-parse --verify "$rev^{commit}")
    old=/tmp/quelta-before-${sha:0:12}
    if [[ ! -f $old/src/.exported ]]; then
        rm -rf "$old/src"
        mkdir -p "$old/src"
        git archive "$sha" | tar -x -C "$old/src"
        touch "$old/src/.exported"
    fi
    mkdir -p "$old/budget-bench"
    "${CXX:-c++}" -O3 -DNDEBUG -std=c++20 -pthread -I"$old/src/include" -I"$old/src/src" -Ibench \
        bench/quelta_host.cpp "$old"/src/src/*.cpp -o "$old/budget-bench/quelta_host"
    cp "$new/bench/quelta_sim_farm" "$old/budget-bench/"
    bins+=("$old/budget-bench")
    labels+=("$rev (${sha:0:7})")
done
for ((r = 1; r <= rounds; r++)); do
    for i in "${!bins[@]}"; do
        echo
        echo "# round $r: ${labels[$i]}"
        "${bins[$i]}/quelta_host" --phases budget --seconds "$seconds"
    done
done
