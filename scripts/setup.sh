#!/usr/bin/env bash
# Installs the Debian packages that building quelta, or checking it, needs and
# that this machine lacks; says what it installs, and installs nothing that is
# there already. Uses sudo when not run as root.
#   scripts/setup.sh          what the build needs (compiler, CMake, Ninja, the libraries,
#                             Chart.js for the recorder's live chart)
#   scripts/setup.sh --missing [build|check]
#                             only say what is missing, install nothing
#   scripts/setup.sh check    that, and what scripts/check.sh needs besides (clang and its
#                             sanitizer runtimes, valgrind, Python's packaging, pytest and
#                             pytest-xdist for the plugin's tests, sigrok-cli,
#                             jq for the README's examples, prometheus and its promtool
#                             for the tests of --serve, openssl and htpasswd (apache2-utils)
#                             for those of --web-config, chromium for the live chart's,
#                             systemd's systemd-analyze for the lab host's unit, and the
#                             linters: clang-format, clang-tidy, shellcheck, flake8)
set -euo pipefail

build=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libzip-dev
    libmicrohttpd-dev libgnutls28-dev libyaml-cpp-dev libcrypt-dev libjs-chart.js libsqlite3-dev
    zlib1g-dev python3)
check=(clang libclang-rt-14-dev valgrind python3-pip python3-setuptools python3-wheel
    python3-venv python3-pytest python3-pytest-xdist python3-numpy sigrok-cli jq prometheus chromium
    openssl apache2-utils systemd clang-format clang-tidy shellcheck python3-flake8)

only_say=0
if [ "${1:-}" = --missing ]; then
    only_say=1
    shift
fi

case ${1:-build} in
build) wanted=("${build[@]}") ;;
check) wanted=("${build[@]}" "${check[@]}") ;;
*)
    echo "setup.sh: unknown set '$1' (build or check)" >&2
    exit 2
    ;;
esac

if ! command -v dpkg >/dev/null || ! command -v apt-get >/dev/null; then
    echo "setup.sh: this is not a Debian-based system; install the equivalents of:" \
        "${wanted[*]}" >&2
    exit 1
fi

missing=()
for pkg in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "setup.sh: everything needed is installed"
    exit 0
fi

if [ $only_say = 1 ]; then
    echo "setup.sh: missing ${missing[*]}"
    exit 0
fi
echo "setup.sh: installing ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || {
        echo "setup.sh: run as root, or install sudo, to install ${missing[*]}" >&2
        exit 1
    }
    sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
