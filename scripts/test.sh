#!/usr/bin/env bash
# One command for the whole test suite on a fresh Debian 12 machine (as root): installs what is
# missing, cross-builds the DLL and every test program, and runs all tests under Wine.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default "$@"
