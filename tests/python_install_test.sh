#!/usr/bin/env bash
# The Python package as a user installs it: pip install ./python into a scratch
# venv, with no network, imported from outside the checkout against a scratch
# install of the library found through the dynamic loader (LD_LIBRARY_PATH).
# The installed package has the project's version and its py.typed marker;
# installed into the same prefix as the library, it finds the library and the
# simulator with no variable.
# The install leaves the checkout as it was, and registers the pytest plugin:
# the sample project runs with plain pytest --quelta-sim (when the interpreter
# has pytest).
#   python_install_test.sh BUILD PYTHON_DIR LIBDIR WORK PYTHON SIM
# BUILD is installed into WORK/prefix; LIBDIR is the library directory relative
# to the prefix. PYTHON is tried first, then Debian's /usr/bin/python3: the first
# with pip, setuptools and a bdist_wheel command builds and runs the venv.
# Exits 77 (skipped) when no interpreter can build the package.
set -euo pipefail

fail() {
    echo "python_install_test: $*" >&2
    exit 1
}

[ $# -eq 6 ] || fail "usage: python_install_test.sh BUILD PYTHON_DIR LIBDIR WORK PYTHON SIM"
build=$(realpath -- "$1") python_dir=$(realpath -- "$2") libdir=$3 work=$(realpath -m -- "$4")
python=$5 sim=$(realpath -- "$6")

can_build() {
    "$1" - <<'PY' 2>/dev/null
import setuptools, pip, venv
try:
    from setuptools.command import bdist_wheel  # setuptools 70.1 and later
except ImportError:
    import wheel  # older setuptools take the command from wheel
PY
}

builder=
for candidate in "$python" /usr/bin/python3; do
    if [ -x "$(command -v "$candidate" || true)" ] && can_build "$candidate"; then
        builder=$candidate
        break
    fi
done
if [ -z "$builder" ]; then
    echo "python_install_test: no python3 with pip, setuptools and wheel (Debian: python3-pip" \
        "python3-setuptools python3-wheel python3-venv); skipped" >&2
    exit 77
fi

rm -rf -- "$work"
mkdir -p -- "$work"
"${CMAKE:-cmake}" --install "$build" --prefix "$work/prefix" >/dev/null
listing() {
    find "$python_dir" -name __pycache__ -prune -o -print | sort
}
before=$(listing)
"$builder" -m venv --without-pip --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-build-isolation --no-index "$python_dir" ||
    fail "pip install of the package failed"
left=$(comm -13 <(echo "$before") <(listing))
[ -z "$left" ] || fail "pip install left files in the checkout: $left"

# From outside the checkout, with nothing pointing at the build tree.
cd "$work"
out=$(env -u QUELTA_LIBRARY -u QUELTA_SIM -u PYTHONPATH LD_LIBRARY_PATH="$work/prefix/$libdir" \
    QUELTA_TEST_SIM="$sim" "$work/venv/bin/python" - <<'PY'
import os
from pathlib import Path

import quelta

print(Path(quelta.__file__).resolve().parent)
print(Path(quelta.library_path).resolve())
print(quelta.version())
print(quelta.__version__, (Path(quelta.__file__).parent / "py.typed").is_file())
with quelta.Simulator(executable=os.environ["QUELTA_TEST_SIM"]) as sim, quelta.Device(sim.path) as dev:
    times, currents = dev.record(0.2)
    print(len(times) > 1000, dev.status.lost)
PY
) || fail "the installed package does not run"
echo "$out"
mapfile -t lines <<<"$out"
case ${lines[0]} in
"$work"/venv/*) ;;
*) fail "imported ${lines[0]}, not the package installed in $work/venv" ;;
esac
[ "${lines[1]}" = "$(realpath "$work/prefix/$libdir/libquelta.so.1")" ] ||
    fail "loaded ${lines[1]}, not the installed $work/prefix/$libdir/libquelta.so.1"
[ "${lines[2]}" = 1031 ] || fail "version ${lines[2]}, expected 1031"
project_version=$(sed -n 's/^project(quelta VERSION \([0-9.]*\).*/\1/p' "$python_dir/../CMakeLists.txt")
[ "${lines[3]}" = "$project_version True" ] ||
    fail "installed version and py.typed: '${lines[3]}', expected '$project_version True'"
[ "${lines[4]}" = "True 0" ] || fail "a short recording gave '${lines[4]}'"

# Installed into the venv's own prefix, the library and the simulator are found
# with no variable, no ldconfig and nothing on the PATH.
"${CMAKE:-cmake}" --install "$build" --prefix "$work/venv" >/dev/null
out=$(env -u QUELTA_LIBRARY -u QUELTA_SIM -u PYTHONPATH -u LD_LIBRARY_PATH PATH=/usr/bin:/bin \
    "$work/venv/bin/python" - <<'PY'
from pathlib import Path

import quelta

print(Path(quelta.library_path).resolve())
with quelta.Simulator() as sim, quelta.Device(sim.path) as dev:
    print(sim.executable, dev.firmware)
PY
) || fail "the package installed beside the library does not find it, or the simulator"
mapfile -t lines <<<"$out"
[ "${lines[0]}" = "$(realpath "$work/venv/$libdir/libquelta.so.1")" ] ||
    fail "loaded ${lines[0]}, not the library installed beside the package"
[ "${lines[1]}" = "$work/venv/bin/quelta-sim 103" ] ||
    fail "ran '${lines[1]}', not the simulator installed beside the package"

if "$work/venv/bin/python" -c "import pytest" 2>/dev/null; then
    cp -r -- "$python_dir/examples/power_tests" "$work/power_tests"
    cd "$work/power_tests"
    set +e
    out=$(env -u QUELTA_LIBRARY -u PYTHONPATH LD_LIBRARY_PATH="$work/prefix/$libdir" QUELTA_SIM="$sim" \
        PYTHONDONTWRITEBYTECODE=1 "$work/venv/bin/python" -m pytest -p no:cacheprovider --quelta-sim 2>&1)
    status=$?
    set -e
    echo "$out" | tail -n 12
    [ $status -eq 1 ] || fail "pytest --quelta-sim on the sample project exited $status, not 1 (one test fails)"
    grep -q "1 failed, 3 passed" <<<"$out" || fail "the sample project did not run as expected"
    grep -q "= quelta power figures =" <<<"$out" || fail "no summary table: the plugin was not loaded"
else
    echo "python_install_test: $builder has no pytest (Debian: python3-pytest): the plugin's" \
        "entry point was not run" >&2
fi
