#!/usr/bin/env bash
# The per-sample path of this tree beside an earlier revision's, in one run: the
# decode benchmarks and GetCurrent per call of both builds, interleaved round by
# round (the order alternates), then the median of each and the ratio new/old.
#   bench/compare_before.sh [REV]
# REV defaults to the parent of the commit that put the slot gate on host calls,
# the last revision before the host-interface changes. Its tree is exported with
# git archive (nothing of it is committed or left in this repository's metadata)
# into /tmp/quelta-before-<sha> and built there in Release; a second run reuses it.
#   QUELTA_COMPARE_ROUNDS=N   rounds of each build (default 5)
#   QUELTA_BENCH_BUILD=DIR    this tree's Release build (default out/bench)
# Both builds run their own quelta_bench; the benchmarks compared are the ones whose
# code is the same in both trees (the script says so when it is not).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
rev=${1:-}
if [[ -z $rev ]]; then
    gate=$(git log --format=%H -n1 --grep='^Slot gate for host calls')
    [[ -n $gate ]] || { echo "compare_before: no slot-gate commit in the history; give a revision" >&2; exit 2; }
    rev=$gate^
fi
sha=$(git rev-parse --verify "$rev^{commit}")
rounds=${QUELTA_COMPARE_ROUNDS:-5}
new=${QUELTA_BENCH_BUILD:-out/bench}
old=/tmp/quelta-before-${sha:0:12}
filter='BM_Decode|BM_GetCurrent/'

if [[ ! -f $old/src/.exported ]]; then
    rm -rf "$old/src"
    mkdir -p "$old/src"
    git archive "$sha" | tar -x -C "$old/src"
    touch "$old/src/.exported"
fi
bench_build_tree . "$new" quelta_bench
bench_build_tree "$old/src" "$old/build" quelta_bench

# The compared benchmarks and everything they use: the source from its first
# definition to GetCurrent's registration.
shared() { sed -n '/^constexpr int kSlot = 1;/,/^BENCHMARK(BM_GetCurrent)/p' "$1"; }
if ! diff -q <(shared bench/quelta_bench.cpp) <(shared "$old/src/bench/quelta_bench.cpp") >/dev/null; then
    echo "compare_before: warning: the compared benchmarks' code differs between the trees"
fi

results=$(mktemp -d)
trap 'rm -rf "$results"; bench_cleanup' EXIT
run() {  # label, binary, round
    "$2" --benchmark_filter="$filter" --benchmark_min_time=0.2 --benchmark_format=json \
        >"$results/$1.$3.json" 2>/dev/null
}
echo "# per-sample path: this tree ($(git rev-parse --short HEAD)) against ${sha:0:12}, $rounds rounds each, interleaved"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= rounds; r++)); do
    if ((r % 2)); then
        run new "$new/bench/quelta_bench" "$r"
        run old "$old/build/bench/quelta_bench" "$r"
    else
        run old "$old/build/bench/quelta_bench" "$r"
        run new "$new/bench/quelta_bench" "$r"
    fi
done
python3 - "$results" "$rounds" <<'EOF'
import json, statistics, sys
folder, rounds = sys.argv[1], int(sys.argv[2])
def load(label):
    runs = []
    for r in range(1, rounds + 1):
        with open(f"{folder}/{label}.{r}.json") as f:
            runs.append({b["name"]: b for b in json.load(f)["benchmarks"]})
    return runs
new, old = load("new"), load("old")
# Decode: samples/s (bytes/s for garbage); GetCurrent: ns per call (items are calls).
def figure(b):
    if b["name"].startswith("BM_GetCurrent"):
        return 1e9 / b["items_per_second"], "ns/call"
    if "items_per_second" in b:
        return b["items_per_second"] / 1e6, "M samples/s"
    return b["bytes_per_second"] / 1e6, "MB/s"
print(f"| benchmark | before | now | now/before (median) | spread of the {rounds} paired ratios |")
print("|---|---|---|---|---|")
for name in new[0]:
    if name not in old[0]:
        continue
    a = [figure(run[name])[0] for run in old]
    b = [figure(run[name])[0] for run in new]
    unit = figure(new[0][name])[1]
    paired = sorted(y / x for x, y in zip(a, b))
    ma, mb = statistics.median(a), statistics.median(b)
    print(f"| {name} | {ma:.2f} {unit} | {mb:.2f} {unit} | {mb / ma:.3f} | {paired[0]:.3f} to {paired[-1]:.3f} |")
EOF
