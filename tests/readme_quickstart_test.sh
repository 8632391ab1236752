#!/usr/bin/env bash
# The README's Quick start as a new user meets it: its first command, run as
# shown where the build it names is this build tree (the setup step, asked only
# what it would install, then the recording; the configure and build steps must
# be the plain ones), and its second command, which must be what .ci/run runs.
#   readme_quickstart_test.sh ROOT BUILD WORK
# ROOT is the checkout, BUILD its build tree, WORK a scratch directory.
set -euo pipefail

die() {
    echo "readme_quickstart_test: $*" >&2
    exit 1
}

[ $# -eq 3 ] || die "usage: readme_quickstart_test.sh ROOT BUILD WORK"
root=$(realpath -- "$1") build=$(realpath -- "$2") work=$3

# The first ```sh block after "## Quick start": exactly two commands.
mapfile -t commands < <(awk '/^## Quick start/ { q = 1 } q && /^```sh/ { inside = 1; next }
    inside && /^```/ { exit } inside' "$root/README.md")
[ ${#commands[@]} -eq 2 ] || die "the Quick start has ${#commands[@]} commands, not 2: ${commands[*]}"

# The second is the test command, and .ci/run runs it as it stands.
grep -qxF "${commands[1]}" "$root/.ci/run" ||
    die ".ci/run does not run the Quick start's test command '${commands[1]}'"

# The first: setup, configure, build, record.
IFS=$'\n' read -r -d '' -a steps < <(printf '%s' "${commands[0]}" | sed 's/ && /\n/g' && printf '\0') || true
[ ${#steps[@]} -eq 4 ] || die "the first command has ${#steps[@]} steps, expected setup, configure, build, record"
[ "${steps[0]}" = "scripts/setup.sh" ] || die "the first step is '${steps[0]}', not scripts/setup.sh"
[ "${steps[1]}" = "cmake -S . -B build -G Ninja" ] || die "unexpected configure step '${steps[1]}'"
[ "${steps[2]}" = "cmake --build build" ] || die "unexpected build step '${steps[2]}'"
[[ ${steps[3]} == ./build/apps/quelta-record* ]] || die "the last step '${steps[3]}' does not run the recorder"

# The setup step works here; asked only to say what it would install, it must
# name nothing that the build this test runs in needed (the build has happened).
out=$(cd "$root" && ${steps[0]} --missing) || die "'${steps[0]} --missing' failed: $out"
echo "${steps[0]} --missing: $out"
for pkg in cmake g++ ninja-build; do
    [[ " $out " != *" $pkg "* ]] || die "'${steps[0]}' would install $pkg, which built this tree"
done

# The recording, in a scratch directory whose build/ is this build tree.
rm -rf -- "$work"
mkdir -p -- "$work"
ln -s -- "$build" "$work/build"
(cd "$work" && eval "${steps[3]}") >"$work/out.txt" 2>"$work/err.txt" ||
    { cat "$work/err.txt"; die "'${steps[3]}' failed"; }
for f in trace.csv trace.svg; do
    [ -s "$work/$f" ] || die "'${steps[3]}' wrote no $f"
done
rows=$(($(wc -l <"$work/trace.csv") - 1))
[ "$rows" -gt 200000 ] || die "trace.csv has $rows rows, fewer than 3 s of the simulator give"
grep -q "samples" "$work/out.txt" || die "no summary: $(cat "$work/out.txt")"
echo "Quick start: $rows rows in trace.csv, a chart and a summary"
