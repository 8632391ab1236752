#!/usr/bin/env bash
# What hostile clients cost the recorder: quelta-record --serve on a quelta-sim of
# its own (another process, the line rate), measured over the same length of run
# one after the other: serving nobody; under bench/hostile_clients.py (1,000 idle
# connections, 100 /events streams, 20 clients trickling headers and one endless
# header block, each reopened a second after it is dropped, while /metrics is
# scraped five times a second); and under each attack of bench/serve_attacks.py
# (a flood of idle connections from 200 addresses, partial TLS records, /events
# streams never read, wrong passwords), with TLS and passwords (--web-config)
# for the runs that need them, beside a run of that setup serving nobody. The
# clients are a process of their own; only the recorder's CPU and memory are
# counted.
#   bench/serve_hostile.sh [SECONDS]   each run, default 20
#   QUELTA_BENCH_BUILD=DIR             Release build to use (default out/bench, built here)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=${QUELTA_BENCH_BUILD:-out/bench}
work=out/bench/serve-hostile
if [[ -z ${QUELTA_BENCH_BUILD:-} ]]; then
    mkdir -p out
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        >out/bench.configure.log 2>&1 || { cat out/bench.configure.log; exit 1; }
    cmake --build "$build" --target quelta-record quelta-sim >/dev/null
fi
rm -rf "$work"
mkdir -p "$work"
tck=$(getconf CLK_TCK)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

ticks() {  # user + system ticks of a process, its ended threads included
    local f
    f=$(cat /proc/"$1"/stat 2>/dev/null) || return 1
    read -r -a fields <<<"${f##*) }"
    echo $((fields[11] + fields[12]))
}
resident_kb() { awk '/^VmRSS:/ { print $2 }' /proc/"$1"/status; }

# The --web-config files: TLS, and a user (bcrypt cost 10) with its password.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=localhost -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
printf 'tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n' >"$work/tls.yml"
hash=$(htpasswd -nbBC 10 prometheus secret | cut -d: -f2)
printf "basic_auth_users:\n  prometheus: '%s'\n" "$hash" >"$work/users.yml"

run() {  # run NAME CLIENTS [WEB_CONFIG]: CLIENTS none, hostile or an attack of serve_attacks.py
    local name=$1 clients_kind=$2 web=${3:-} dir=$work/${1// /-}
    mkdir -p "$dir"
    "$build/sim/quelta-sim" --rate 11520 --write-interval-us 694 >"$dir/sim.out" 2>"$dir/sim.err" &
    local sim=$!
    pids+=("$sim")
    for _ in $(seq 50); do [[ -s $dir/sim.out ]] && break; sleep 0.1; done
    local port
    port=$(head -n 1 "$dir/sim.out")
    # The recorder under the usual descriptor limit, whatever this shell's.
    local web_args=()
    [[ -n $web ]] && web_args=(--web-config "$work/$web.yml")
    (ulimit -n 1024 && exec "$build/apps/quelta-record" --port "$port" --serve 127.0.0.1:0 --quiet \
        "${web_args[@]}" -o /dev/null --json "$dir/summary.json" 2>"$dir/record.err") &
    local rec=$!
    pids+=("$rec")
    local served=""
    for _ in $(seq 100); do
        served=$(grep -o '127\.0\.0\.1:[0-9]*' "$dir/record.err" | head -n 1 || true)
        [[ -n $served ]] && break
        sleep 0.1
    done
    [[ -n $served ]] || { echo "serve_hostile: the recorder did not serve: $(cat "$dir/record.err")" >&2; exit 1; }
    sleep 3  # the recorder settles; not measured
    local clients=""
    local extra=()
    [[ $web = tls ]] && extra=(tls)
    [[ $web = users ]] && extra=(prometheus:secret)
    if [[ $clients_kind = hostile ]]; then
        python3 bench/hostile_clients.py "${served#*:}" $((seconds + 2)) >"$dir/clients.out" &
        clients=$!
        pids+=("$clients")
        sleep 1  # the connections open; not measured
    elif [[ $clients_kind != none ]]; then
        python3 bench/serve_attacks.py "${served#*:}" $((seconds + 2)) "$clients_kind" \
            "${extra[@]}" >"$dir/clients.out" &
        clients=$!
        pids+=("$clients")
        sleep 1  # the connections open; not measured
    fi
    local t0 t1 kb peak=0 i
    t0=$(ticks "$rec")
    for ((i = 0; i < seconds; i++)); do
        sleep 1
        kb=$(resident_kb "$rec")
        ((kb > peak)) && peak=$kb
    done
    t1=$(ticks "$rec")
    [[ -n $clients ]] && wait "$clients"
    kill -INT "$rec"
    wait "$rec" || true
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    pids=()
    local lost figures="—"
    lost=$(grep -o '"lost": *[0-9]*' "$dir/summary.json" | head -n 1 | grep -o '[0-9]*$' || echo "?")
    [[ -s $dir/clients.out ]] && figures=$(cat "$dir/clients.out")
    awk -v n="$name" -v d=$((t1 - t0)) -v tck="$tck" -v s="$seconds" -v lost="$lost" \
        -v peak="$peak" -v f="$figures" \
        'BEGIN { printf "| %s | %.2f %% | %.1f MiB | %s | %s |\n", n, 100 * d / tck / s, peak / 1024, lost, f }'
}

echo "# quelta-record --serve at the line rate, ${seconds} s per run, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo
echo "| load | recorder CPU, % of a core | resident peak | samples lost | clients' figures |"
echo "|---|---|---|---|---|"
run "nobody" none
run "hostile clients" hostile
run "a flood from 200 addresses" flood
run "256 /events streams never read" unread-streams
run "nobody, TLS" none tls
run "20 partial TLS records" partial-tls tls
run "nobody, passwords" none users
run "wrong passwords from 20 addresses" passwords users
