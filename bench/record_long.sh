#!/usr/bin/env bash
# A long recording at the line rate: quelta-record on a quelta-sim of its own
# (another process, 11,520 packets/s in one write every 694 us) writing the
# full-rate CSV, the raw samples, statistics rows every second of device time
# and a sigrok session at once. Reports the bytes per hour of each format, the
# recorder's CPU beside the library's reader thread, and the recorder's resident
# memory over the run (sampled every 10 s) with its peak.
#   bench/record_long.sh [SECONDS]      default 600
#   QUELTA_BENCH_BUILD=DIR              Release build to use (default out/bench, built here)
#   QUELTA_BENCH_KEEP=1                 keep the recordings (in out/bench/record-long)
#   QUELTA_BENCH_SCRAPE=1               also --serve, with /metrics scraped back to back by
#                                       curl all along: what serving costs, and that no
#                                       sample is lost to it
set -euo pipefail
source "$(dirname "$0")/lib.sh"
seconds=${1:-600}
work=out/bench/record-long
bench_build quelta-record quelta-sim
record=$(bench_program quelta-record)
rm -rf "$work"
mkdir -p "$work"
bench_sim "$work"

serve=()
if [[ ${QUELTA_BENCH_SCRAPE:-0} == 1 ]]; then serve=(--serve 127.0.0.1:0); fi
"$record" --port "$sim_port" --duration "$seconds" --quiet \
    -o "$work/full.csv" --raw "$work/raw.csv" --every 1 --stats "$work/stats.csv" \
    --sigrok "$work/recording.sr" --json "$work/summary.json" "${serve[@]}" 2>"$work/record.err" &
rec=$!
bench_pids+=("$rec")
scraper=""
if ((${#serve[@]})); then
    url=$(bench_served_url "$work/record.err")
    (
        n=0
        while kill -0 "$rec" 2>/dev/null; do curl -s -o /dev/null "${url}metrics" && n=$((n + 1)); done
        echo "$n" >"$work/scrapes"
    ) &
    scraper=$!
fi

rss=()
all=0 peak=0 start=$SECONDS next_rss=$SECONDS
while kill -0 "$rec" 2>/dev/null; do
    now=$(bench_process_ticks "$rec") && all=$now
    sample_readers "$rec"
    h=$(bench_hwm_kib "$rec") && ((h > peak)) && peak=$h
    if ((SECONDS >= next_rss)); then
        rss+=("$(bench_rss_kib "$rec")")
        next_rss=$((next_rss + 10))
    fi
    sleep 0.5
done
wait "$rec" && status=0 || status=$?
wall=$((SECONDS - start))
if [[ -n $scraper ]]; then wait "$scraper" || true; fi
reader=0
for t in "${!reader_ticks[@]}"; do reader=$((reader + reader_ticks[$t])); done

size() { stat -c %s "$1" 2>/dev/null || echo 0; }
bench_heading "quelta-record for ${seconds} s at the line rate"
echo "recorder exit status $status after ${wall} s; $(grep -o '"samples": *[0-9]*' "$work/summary.json" | head -n 1), $(grep -o '"lost": *[0-9]*' "$work/summary.json" | head -n 1)"
if [[ -n $scraper ]]; then
    scrapes=$(cat "$work/scrapes" 2>/dev/null || echo 0)
    echo "served /metrics $scrapes times, $(awk -v n="$scrapes" -v s="$wall" 'BEGIN { printf "%.0f", n / s }') a second"
fi
echo
echo "| output | bytes | bytes per hour |"
echo "|---|---|---|"
for f in full.csv raw.csv stats.csv recording.sr; do
    b=$(size "$work/$f")
    printf '| %s | %s | %s |\n' "$f" "$b" "$(awk -v b="$b" -v s="$seconds" 'BEGIN { printf "%.1f MB", b * 3600 / s / 1e6 }')"
done
echo
awk -v all="$all" -v reader="$reader" -v tck="$tck" -v s="$wall" 'BEGIN {
    printf "| CPU over the run | %% of a core |\n|---|---|\n"
    printf "| recorder process, all threads | %.2f %% |\n", 100 * all / tck / s
    printf "| library reader thread | %.2f %% |\n", 100 * reader / tck / s
    printf "| recorder less the reader (its own threads: drain, outputs, status) | %.2f %% |\n", 100 * (all - reader) / tck / s
}'
echo
echo "resident memory every 10 s (MiB): $(printf '%s\n' "${rss[@]}" | awk '{ printf "%s%.1f", (NR > 1 ? " " : ""), $1 / 1024 }')"
echo "peak resident memory: $(awk -v k="$peak" 'BEGIN { printf "%.1f MiB", k / 1024 }')"
if [[ ${QUELTA_BENCH_KEEP:-0} != 1 ]]; then rm -f "$work"/*.csv "$work"/*.sr; fi
