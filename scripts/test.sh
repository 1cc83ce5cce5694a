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
# The tests that read the machine's processes once more, in a pid namespace whose low pids are all
# taken: a pid that a test made up rather than started names some process there, every time.
bash scripts/test-in-busy-pid-namespace.sh

# The build users run (scripts/run.sh) is optimised and has no sanitizers, and its code can fail where
# the sanitized build's does not: the tests that start our programs run once more against its
# programs, and its hardening is checked.
cmake --preset dev
cmake --build --preset dev --target corvagate_bundle corvagate_main corvagate_filter_preferences corvagate_extctl_program
ctest --test-dir build/dev -R '^Build\.ProgramIsHardened\.'
CORVAGATE_PROGRAMS_BUILD_DIRECTORY="$PWD/build/dev" ctest --preset ci -L '^program$' -j "$((2 * $(nproc)))"
