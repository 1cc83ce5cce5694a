#!/usr/bin/env bash
# Fails unless the program carries the hardening of optimised builds: a position-independent
# executable, relocations bound at start-up and then made read-only, stack canaries, and libc calls
# checked against the size of their buffers.
set -euo pipefail
program=$1

headers=$(readelf --file-header --program-headers --wide "$program")
dynamic=$(readelf --dynamic --wide "$program")
symbols=$(readelf --dyn-syms --wide "$program")

missing=0
expect() {
  local what=$1 pattern=$2 text=$3
  if grep -qE "$pattern" <<<"$text"; then
    echo "hardened: $what"
  else
    echo "NOT hardened: $what" >&2
    missing=1
  fi
}
expect "position-independent executable (-pie)" '\(FLAGS_1\).* PIE' "$dynamic"
expect "read-only relocations (GNU_RELRO)" 'GNU_RELRO' "$headers"
expect "immediate binding (BIND_NOW)" '\(FLAGS\).* BIND_NOW|\(FLAGS_1\).* NOW' "$dynamic"
expect "stack protector (__stack_chk_fail)" ' __stack_chk_fail(@|$)' "$symbols"
expect "fortified libc calls (__*_chk)" ' __[a-z0-9_]+_chk(@|$)' "$symbols"
exit "$missing"
