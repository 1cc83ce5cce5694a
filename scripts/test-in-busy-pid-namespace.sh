#!/usr/bin/env bash
# Runs the tests that read the machine's processes (CTest label "processes") once more, in a pid
# namespace of their own whose pids 2 to 3,000 are all held by sleeping processes. On a machine
# whose pids went round, any low pid names some process: a test that makes up a pid for a graph, a
# token or a scan and reads the real process table as if that pid were free passes on a quiet
# machine and fails on a busy one. Here it fails every time.
set -euo pipefail
cd "$(dirname "$0")/.."

# The pids up to this one are taken before the first test starts.
readonly heldPids=3000

# Left out, each for its reason: they need the machine's own pid namespace.
excluded=(
  # The kernel's process events: its connector serves only the first pid namespace, and its
  # program's records carry that namespace's pids, not the ones the tests see here.
  '^LinuxEndpointSecurity\.'
  '^Delivery/LinuxEndpointSecurityDelivery\.'
  '^KernelProcessEvents\.AnExecsExecutableIsWhatStatReportsForIt$'
  '^KernelProcessEvents\.WalkedPathsAreWhatReadlinkGivesOrAreLeftToProc$'
  '^ProcessObserverService\.RealSourceSeesTheExecOfBinTrue$'
  # A flow's process from the kernel program's records of flows, which carry the first namespace's
  # pids (and, where the test's own observer runs, from its process events).
  '^KernelFlowOrigins\.'
  '^LinuxNetworkFilterHostTest\.TcpConnectAndUdpSendReachTheProviderWithTheirFlowAndProcess$'
  '^LinuxNetworkFilterHostTest\.FlowsHaveTheirProcessFromTheKernelOrThroughProcWhenItsRecordsDoNotLoad$'
  '^LinuxNetworkFilterHostTest\.AFlowCarriesTheFileItsSenderRanThenNotTheProgramItExecsNext$'
  '^LinuxNetworkFilterHostTest\.AFlowWithoutItsRecordIsNeverTheProgramItsSenderExecdAfterward$'
  '^LinuxNetworkFilterHostTest\.AConnectedUdpSocketsFlowIsItsSendersNeverItsConnectors$'
  '^LinuxNetworkFilterHostTest\.AnotherUsersSendOnASocketsAddressesIsNeverDecidedAsThatSocketsProcess$'
  '^LinuxNetworkFilterHostTest\.AnIpv6ConnectReachesTheProviderWithItsProcess$'
  '^FlowFilterEndToEndTest\.'
  '^FilterAgentPromptInNamespaceTest\.'
)

skip() {
  echo "test-in-busy-pid-namespace: skipped: $*" >&2
  exit 0
}

if [[ "$(id -u)" != 0 ]]; then
  # A user could make one inside a user namespace of its own, but the tests would then run as that
  # namespace's root and try what only the machine's root may do.
  skip "making a pid namespace needs root"
fi
if ! failure="$(unshare --pid --fork --mount-proc true 2>&1)"; then
  skip "this machine does not allow a new pid namespace here (${failure})"
fi

exclude="$(IFS='|'; echo "${excluded[*]}")"
echo "test-in-busy-pid-namespace: the tests labelled processes, with pids 2 to ${heldPids} held"
# The namespace's first process holds the pids (a new namespace gives them out in order, from 2),
# runs the tests and ends; the kernel then ends every process left in the namespace.
# shellcheck disable=SC2016 # expanded by the namespace's shell
unshare --pid --fork --mount-proc --kill-child bash -c '
  heldPids=$1 exclude=$2
  for ((started = 1; started < heldPids; ++started)); do
    sleep infinity &
    (( $! >= heldPids )) && break
  done
  if (( $! < heldPids )); then
    echo "test-in-busy-pid-namespace: the pids up to ${heldPids} could not all be taken (the last: $!)" >&2
    exit 1
  fi
  ctest --preset ci -L "^processes$" -E "$exclude" -j "$((2 * $(nproc)))"
' bash "$heldPids" "$exclude"
