#!/usr/bin/env bash
# Builds the benchmarks (Release, out/bench) and runs them: the per-sample costs
# (Google Benchmark), the end-to-end figures over pseudo-terminals and the host
# interface's (WaitCurrent, GetCurrentBatch, GetReadyFd) beside a bare read loop. Prints the
# machine and every figure; the whole output also goes to out/bench/results.txt.
#   QUELTA_BENCH_SECONDS=S   measuring time of each paced end-to-end run (default 5)
#   extra arguments go to quelta_bench, e.g. --benchmark_filter=BM_Decode
# The per-sample benchmarks run three times; their median and spread are shown.
set -euo pipefail
source "$(dirname "$0")/../bench/lib.sh"
seconds=${QUELTA_BENCH_SECONDS:-5}
bench_build_tree . out/bench quelta_bench quelta_e2e quelta_host quelta_sim_farm
{
    echo "# quelta benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
    echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(uname -r)"
    echo
    out/bench/bench/quelta_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true "$@"
    out/bench/bench/quelta_e2e --seconds "$seconds"
    out/bench/bench/quelta_host --seconds "$seconds"
} 2>&1 | tee out/bench/results.txt
