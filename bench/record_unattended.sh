#!/usr/bin/env bash
# An unattended recording: quelta-record --reconnect --split on a quelta-sim
# of its own (another process, at the line rate) reached through a symbolic
# link, as /dev/serial/by-id/... reaches an instrument. The instrument is
# unplugged UNPLUGS times, evenly spread over the run: the link is removed and
# the simulator ended (its pty hangs up), and after a pause a new one is
# started and the link made again, pointing at it. The recorder writes the full-rate CSV, the raw samples,
# statistics rows every second and a sigrok session, each cut into parts.
# Reports the bytes of each output, the parts, the recorder's CPU and resident
# memory over the run, where each gap began (the JSON's went_at, the arrival
# of the line's last samples) against the moment the simulator was ended, how
# soon each return was recorded again, and checks the rows: every full-rate
# row once, its times increasing across every part, jumps only at the gaps,
# none lost. The disk fills once, halfway between two unplugs: a file takes
# all but half of --min-free for QUELTA_BENCH_FULL seconds; the rows lost may
# be those of that time alone, and every part must be valid.
#   bench/record_unattended.sh [SECONDS [UNPLUGS]]   default 3600 and 3
#   QUELTA_BENCH_SPLIT=TIME     the parts' length (default 10m)
#   QUELTA_BENCH_AWAY=SECONDS   how long each unplug lasts (default 5)
#   QUELTA_BENCH_BUILD=DIR      Release build to use (default out/bench, built here)
#   QUELTA_BENCH_KEEP=1         keep the recordings (in out/bench/record-unattended)
#   QUELTA_BENCH_DISK_MIB=N     record onto a tmpfs of N MiB mounted for the run (root
#                               only), so that the fill touches no other file system
#   QUELTA_BENCH_MIN_FREE=SIZE  the recorder's --min-free (default 64M)
#   QUELTA_BENCH_FULL=SECONDS   how long the disk stays full (default 10; 0: never full)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
seconds=${1:-3600}
unplugs=${2:-3}
split=${QUELTA_BENCH_SPLIT:-10m}
away=${QUELTA_BENCH_AWAY:-5}
min_free=${QUELTA_BENCH_MIN_FREE:-64M}
full_for=${QUELTA_BENCH_FULL:-10}
work=out/bench/record-unattended
bench_build quelta-record quelta-sim
record=$(bench_program quelta-record)
[[ -d $work/disk ]] && mountpoint -q "$work/disk" && umount "$work/disk"
rm -rf "$work"
mkdir -p "$work/disk"
disk=$work/disk
if [[ -n ${QUELTA_BENCH_DISK_MIB:-} ]]; then
    mount -t tmpfs -o "size=${QUELTA_BENCH_DISK_MIB}m" tmpfs "$disk"
    trap 'umount "$disk" 2>/dev/null || true; bench_cleanup' EXIT
fi
now() { date +%s.%N; }

plug() {  # the simulator's pty behind $work/port
    bench_sim "$work"
    ln -sfn "$sim_port" "$work/port.new"
    mv -T "$work/port.new" "$work/port"
}
plug

"$record" --port "$work/port" --reconnect --duration "$seconds" --split "$split" --quiet \
    -o "$disk/full.csv" --raw "$disk/raw.csv" --every 1 --stats "$disk/stats.csv" \
    --sigrok "$disk/recording.sr" --min-free "$min_free" --json "$work/summary.json" \
    2>"$work/record.err" &
rec=$!
bench_pids+=("$rec")
start=$(now)

# The unplugs at k / (UNPLUGS + 1) of the run.
unplug_at=()
for ((k = 1; k <= unplugs; k++)); do unplug_at+=($((seconds * k / (unplugs + 1)))); done
pulled=() replugged=()
next=0 out=0
# The disk fills once, halfway between two unplugs.
fill_at=$((seconds * (2 * (unplugs / 2) + 1) / (2 * (unplugs + 1))))
filled=0 filled_at=0
min_free_bytes=$(numfmt --from=iec "${min_free%iB}")
rss=() all=0 peak=0 next_rss=0
while kill -0 "$rec" 2>/dev/null; do
    elapsed=$(awk -v a="$(now)" -v b="$start" 'BEGIN { printf "%d", a - b }')
    if ((next < unplugs && out == 0 && elapsed >= unplug_at[next])); then
        rm -f "$work/port"  # as udev removes a by-id link with its device
        kill "$sim_pid"
        wait "$sim_pid" 2>/dev/null || true
        pulled+=("$(now)")
        out=1
    elif ((out == 1)) && awk -v a="$(now)" -v b="${pulled[next]}" -v w="$away" 'BEGIN { exit !(a - b >= w) }'; then
        plug
        replugged+=("$(now)")
        out=0
        next=$((next + 1))
    fi
    if ((full_for > 0 && filled == 0 && elapsed >= fill_at)); then
        avail=$(($(stat -f -c '%a * %S' "$disk")))
        fallocate -l $((avail - min_free_bytes / 2)) "$disk/filler"
        filled=1 filled_at=$elapsed
    elif ((filled == 1 && elapsed >= filled_at + full_for)); then
        rm -f "$disk/filler"
        filled=2
    fi
    now_ticks=$(bench_process_ticks "$rec") && all=$now_ticks
    sample_readers "$rec"
    h=$(bench_hwm_kib "$rec") && ((h > peak)) && peak=$h
    if ((elapsed >= next_rss)); then
        rss+=("$elapsed:$(bench_rss_kib "$rec")")
        next_rss=$((next_rss + (seconds >= 600 ? 60 : 10)))
    fi
    sleep 0.25
done
wait "$rec" && status=0 || status=$?
wall=$(awk -v a="$(now)" -v b="$start" 'BEGIN { printf "%.0f", a - b }')
reader=0
for t in "${!reader_ticks[@]}"; do reader=$((reader + reader_ticks[$t])); done

bench_heading "quelta-record --reconnect --split $split for ${seconds} s at the line rate, $unplugs unplugs of ${away} s"
json=$work/summary.json
echo "recorder exit status $status after ${wall} s; samples $(jq '.devices[0].samples' "$json"), lost $(jq '.devices[0].lost' "$json"), bytes discarded $(jq '.devices[0].bytes_discarded' "$json")"
echo
echo "| unplug | pulled at | gap's start after the pull | recording again after the plug | gap (JSON) | missing units |"
echo "|---|---|---|---|---|---|"
for ((k = 0; k < ${#pulled[@]}; k++)); do
    went=$(jq -r ".devices[0].reconnections[$k].went_at // empty" "$json")
    back=$(jq -r ".devices[0].reconnections[$k].back_at // empty" "$json")
    noticed=$( [[ -n $went ]] && awk -v a="$(date -d "$went" +%s.%N)" -v b="${pulled[k]}" 'BEGIN { printf "%.3f s", a - b }' || echo "never")
    again=$( [[ -n $back && -n ${replugged[k]:-} ]] && awk -v a="$(date -d "$back" +%s.%N)" -v b="${replugged[k]}" 'BEGIN { printf "%.3f s", a - b }' || echo "never")
    printf '| %d | %s s | %s | %s | %s s | %s |\n' $((k + 1)) \
        "$(awk -v a="${pulled[k]}" -v b="$start" 'BEGIN { printf "%.0f", a - b }')" "$noticed" "$again" \
        "$(jq -r ".devices[0].reconnections[$k].seconds // \"-\"" "$json")" \
        "$(jq -r ".devices[0].reconnections[$k].missing_units // \"-\"" "$json")"
done
echo

echo "disk full from ${filled_at} s for ${full_for} s: $(jq -r '.devices[0].without_room | map("no output from \(.from) for \(.seconds) s, device time \(.last_time_units) to \(.next_time_units)") | join("; ") | if . == "" then "never stopped" else . end' "$json")"
echo "parts not written: $(jq '[.devices[0].outputs[].parts[] | select(.written | not)] | length' "$json")"
echo

echo "| output | parts | bytes | bytes per hour |"
echo "|---|---|---|---|"
for kind in csv raw stats sigrok; do
    files=$(jq -r --arg k "$kind" '.devices[0].outputs[] | select(.kind == $k) | .parts[].file' "$json")
    n=0 b=0
    for f in $files; do n=$((n + 1)); b=$((b + $(stat -c %s "$f"))); done
    printf '| %s | %d | %s | %s |\n' "$kind" "$n" "$b" "$(awk -v b="$b" -v s="$seconds" 'BEGIN { printf "%.1f MB", b * 3600 / s / 1e6 }')"
done
echo

# Every full-rate row once, in order across the parts: the times increase by
# one unit but at the gaps, where they jump.
csv_parts=$(jq -r '.devices[0].outputs[] | select(.kind == "csv") | .parts[].file' "$json")
# shellcheck disable=SC2086
awk -F, -v want="$(jq '[.devices[0].reconnections[].missing_units] + [.devices[0].without_room[] | .next_time_units - .last_time_units - 1] | add // 0' "$json")" '
    FNR == 1 { if ($0 != "time,current_uA") badfile++; next }
    NF != 2 || $2 == "" { torn++ }
    { t = $1 + 0; if (n && t <= last) bad++; if (n && t != last + 1) { jumps++; missing += t - last - 1 }; last = t; n++ }
    END { printf "full-rate rows %d, times not increasing %d, torn rows %d, bad headers %d, jumps %d, units missing %d against %d in the gaps and without room\n", n, bad, torn, badfile, jumps, missing, want }' $csv_parts
sigrok_parts=$(jq -r '.devices[0].outputs[] | select(.kind == "sigrok") | .parts[].file' "$json")
values=0
for f in $sigrok_parts; do
    c=$(sigrok-cli -i "$f" --show 2>/dev/null | awk -F': ' '/^Analog sample count/ { print $2 }')
    values=$((values + ${c:-0}))
done
echo "sigrok values over every part $values; raw rows $(jq -r '.devices[0].outputs[] | select(.kind == "raw") | .parts[].file' "$json" | xargs cat | grep -vc '^[a-z]')"
echo
awk -v all="$all" -v reader="$reader" -v tck="$tck" -v s="$wall" 'BEGIN {
    printf "| CPU over the run | %% of a core |\n|---|---|\n"
    printf "| recorder process, all threads | %.2f %% |\n", 100 * all / tck / s
    printf "| library reader threads | %.2f %% |\n", 100 * reader / tck / s
    printf "| recorder less the readers | %.2f %% |\n", 100 * (all - reader) / tck / s
}'
echo
echo "resident memory (s: MiB): $(printf '%s\n' "${rss[@]}" | awk -F: '{ printf "%s%s: %.1f", (NR > 1 ? ", " : ""), $1, $2 / 1024 }')"
echo "peak resident memory: $(awk -v k="$peak" 'BEGIN { printf "%.1f MiB", k / 1024 }')"
if [[ ${QUELTA_BENCH_KEEP:-0} != 1 ]]; then rm -f "$disk"/*.csv "$disk"/*.sr; fi
