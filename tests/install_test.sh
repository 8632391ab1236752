#!/usr/bin/env bash
# A host builds against an installed quelta, as the README says.
#   install_test.sh install BUILD PREFIX
#       installs the build tree BUILD into PREFIX (emptied first) and runs the
#       installed programs with a clean environment
#   install_test.sh pkg-config PREFIX LIBDIR APP_DIR WORK README
#       builds APP_DIR/app.c with cc and pkg-config's flags for quelta and runs it
#       with the loader's path; then builds it with README's run-path command
#       and runs it with a clean environment
#   install_test.sh cmake-package PREFIX LIBDIR APP_DIR WORK
#       configures and builds the CMake project APP_DIR against PREFIX, runs it
#       (CMAKE, CMAKE_GENERATOR and CMAKE_MAKE_PROGRAM from the environment)
#   install_test.sh lab-host PREFIX
#       the udev rule and the systemd unit template are installed, the unit
#       names the installed recorder, its default outputs (QUELTA_ARGS) record
#       the simulated instrument, and systemd-analyze verify finds nothing to
#       say of it (exits 77, skipped, without systemd-analyze)
# LIBDIR is the install's library directory relative to PREFIX. The program
# prints GetLibVersion() after Init().
set -euo pipefail

fail() {
    echo "install_test: $*" >&2
    exit 1
}

# The directory of an -I or -L flag, resolved, must be the install's own.
check_dir_flag() {  # check_dir_flag FLAG EXPECTED_DIR
    local dir
    dir=$(realpath -m -- "${1:2}")
    [ "$dir" = "$(realpath -m -- "$2")" ] ||
        fail "pkg-config gives $1, which is not $2 of the install in $prefix"
}

check_version() {  # check_version PROGRAM [VAR=VALUE...]: runs PROGRAM with the variables
    local out
    out=$(env "${@:2}" "$1") || fail "$1 failed with status $?"
    [ "$out" = 1031 ] || fail "$1 printed '$out', expected the library version 1031"
}

step=${1:-}
case $step in
install)
    [ $# -eq 3 ] || fail "usage: install_test.sh install BUILD PREFIX"
    rm -rf -- "$3"
    "${CMAKE:-cmake}" --install "$2" --prefix "$3"
    for program in quelta-record quelta-sim; do
        [ -x "$3/bin/$program" ] || fail "cmake --install put no $program in $3/bin"
    done
    # The installed programs run from the prefix with nothing set in the
    # environment: they find the library through their run path.
    out=$(env -i "$3/bin/quelta-record" --version 2>&1) ||
        fail "$3/bin/quelta-record --version with a clean environment failed: $out"
    [[ $out == *"library 1031"* ]] || fail "$3/bin/quelta-record --version printed: $out"
    out=$(env -i "$3/bin/quelta-sim" --help 2>&1) ||
        fail "$3/bin/quelta-sim --help with a clean environment failed: $out"
    ;;
pkg-config)
    [ $# -eq 6 ] || fail "usage: install_test.sh pkg-config PREFIX LIBDIR APP_DIR WORK README"
    prefix=$2 libdir=$3 app_dir=$4 work=$5 readme=$6
    rm -rf -- "$work"
    mkdir -p -- "$work"
    cp -- "$app_dir/app.c" "$work/"
    export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
    flags=$(pkg-config --cflags --libs quelta) || fail "pkg-config does not find quelta in $PKG_CONFIG_PATH"
    echo "pkg-config --cflags --libs quelta: $flags"
    seen_include=0 seen_lib=0
    for flag in $flags; do
        case $flag in
        -I*) check_dir_flag "$flag" "$prefix/include" && seen_include=1 ;;
        -L*) check_dir_flag "$flag" "$prefix/$libdir" && seen_lib=1 ;;
        esac
    done
    if [ $seen_include = 0 ] || [ $seen_lib = 0 ]; then fail "pkg-config gives no -I or no -L: $flags"; fi
    # shellcheck disable=SC2046 # the flags are words, as in the README
    (cd "$work" && cc app.c $(pkg-config --cflags --libs quelta)) ||
        fail "cc app.c with pkg-config's flags failed"
    check_version "$work/a.out" LD_LIBRARY_PATH="$prefix/$libdir"
    # With the README's run path the program needs nothing in the environment.
    # shellcheck disable=SC2016 # the README's command, expanded by eval below
    readme_build='cc app.c $(pkg-config --cflags --libs quelta) -Wl,-rpath,$(pkg-config --variable=libdir quelta)'
    grep -qF -- "\`$readme_build\`" "$readme" || fail "$readme does not give \`$readme_build\`"
    rm -f -- "$work/a.out"
    (cd "$work" && eval "$readme_build") || fail "$readme_build failed"
    check_version "$work/a.out" -i
    ;;
cmake-package)
    [ $# -eq 5 ] || fail "usage: install_test.sh cmake-package PREFIX LIBDIR APP_DIR WORK"
    prefix=$2 libdir=$3 app_dir=$4 work=$5
    cmake=${CMAKE:-cmake}
    rm -rf -- "$work"
    generator=()
    [ -n "${CMAKE_GENERATOR:-}" ] && generator=(-G "$CMAKE_GENERATOR")
    [ -n "${CMAKE_MAKE_PROGRAM:-}" ] && generator+=("-DCMAKE_MAKE_PROGRAM=$CMAKE_MAKE_PROGRAM")
    "$cmake" -S "$app_dir" -B "$work" "${generator[@]}" "-DCMAKE_PREFIX_PATH=$prefix" ||
        fail "configuring $app_dir against $prefix failed"
    found=$(sed -n 's/^quelta_DIR:PATH=//p' "$work/CMakeCache.txt")
    [ "$(realpath -m -- "$found")" = "$(realpath -m -- "$prefix/$libdir/cmake/quelta")" ] ||
        fail "find_package(quelta) took $found, not the install in $prefix"
    "$cmake" --build "$work" || fail "building $app_dir against $prefix failed"
    check_version "$work/app"
    ;;
lab-host)
    [ $# -eq 2 ] || fail "usage: install_test.sh lab-host PREFIX"
    prefix=$2
    rule=$prefix/lib/udev/rules.d/60-quelta-record.rules
    unit=$prefix/lib/systemd/system/quelta-record@.service
    [ -s "$rule" ] || fail "cmake --install put no udev rule at $rule"
    grep -q '^SUBSYSTEM=="tty",.*GROUP="dialout"' "$rule" || fail "$rule gives dialout nothing"
    [ -s "$unit" ] || fail "cmake --install put no unit at $unit"
    exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
    [[ $exec_start == "$prefix/bin/quelta-record "*"--reconnect"*"--serve"* ]] ||
        fail "$unit runs '$exec_start', not $prefix/bin/quelta-record --reconnect ... --serve"
    grep -qx 'Restart=on-failure' "$unit" || fail "$unit does not restart on failure"
    grep -qx 'RestartPreventExitStatus=2' "$unit" || fail "$unit restarts on bad usage"
    grep -qx 'SupplementaryGroups=dialout' "$unit" || fail "$unit's user is not in dialout"
    [[ $exec_start == *"\$QUELTA_ARGS" ]] || fail "$unit's ExecStart does not end in \$QUELTA_ARGS"
    # The outputs a unit records by default, for a second of the simulated
    # instrument: every name expanded, every file there.
    args=$(sed -n 's/^Environment="QUELTA_ARGS=\(.*\)"$/\1/p' "$unit")
    [ -n "$args" ] || fail "$unit sets no QUELTA_ARGS"
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    read -r -a split_args <<<"$args"
    (cd "$work" && "$prefix/bin/quelta-record" --duration 1 --serve 127.0.0.1:0 --json run.json \
        --quiet "${split_args[@]}") || fail "the unit's outputs ($args) did not record"
    for pattern in 'trace-*Z-0001.qrec' 'stats-*Z-0001.csv' run.json; do
        compgen -G "$work/$pattern" >/dev/null || fail "the unit's outputs made no $pattern"
    done
    if ! command -v systemd-analyze >/dev/null; then
        echo "skipped: systemd-analyze is not installed (Debian package systemd)"
        exit 77
    fi
    # verify instantiates the template; it also checks that the recorder is there.
    said=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify $unit: $said"
    [ -z "$said" ] || fail "systemd-analyze verify $unit says: $said"
    ;;
*)
    fail "unknown step '$step' (install, pkg-config, cmake-package or lab-host)"
    ;;
esac
