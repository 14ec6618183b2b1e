#!/usr/bin/env bash
# Runs every test, C++ and Python, installing what they need: GoogleTest from Debian when
# missing, the module and the Python tools into the virtual environment .venv.
set -euo pipefail
cd "$(dirname "$0")"

if [ ! -f /usr/include/gtest/gtest.h ]; then
    sudo=$([ "$(id -u)" = 0 ] || echo sudo)
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq libgtest-dev
fi

python=$(command -v python3.12 || command -v python3)
[ -x .venv/bin/python ] || "$python" -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q cmake ninja
# CI treats compiler warnings as errors.
werror=$([ "${CI:-}" = true ] && echo ON || echo OFF)
.venv/bin/python -m pip install -q --config-settings=cmake.define.CUBEFLAT_WERROR=$werror ".[test]"
export PATH="$PWD/.venv/bin:$PATH"

cmake -S . -B build/tests -G Ninja -DCUBEFLAT_TESTS=ON -DCUBEFLAT_WERROR=$werror >/dev/null
cmake --build build/tests
ctest --test-dir build/tests --output-on-failure -j2

# -rs lists the skipped tests with their reasons; the corpus is the usual one.
python -m pytest -q -rs tests
[ -d ../shared/corpus ] || echo "test.sh: no corpus at ../shared/corpus: the tests that read it were skipped (see SKIPPED above)"
