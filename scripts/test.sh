#!/usr/bin/env bash
# Installs what is missing, builds with the sanitizers and warnings as errors, runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
bash scripts/check-format.sh
cmake --preset ci
cmake --build --preset ci
# The preset compiles test files together; each one must also compile alone.
cmake --build --preset ci --target corvagate_test_files_alone
# Most tests wait on child programs, sockets and timers more than they compute: at one test per core
# the cores sat idle nearly half the time.
ctest --preset ci -j "$((2 * $(nproc)))"
