#!/usr/bin/env bash
# Runs the tests of the project's kernel programs on the kernels users run, not only on this
# machine's: Debian 12's own 6.1 and its 6.12 series by default, each booted under qemu with the
# host's / as its root (read-only, with a tmpfs on top), and, with --host, this machine's kernel
# directly. The verifier of each kernel judges the same objects differently, so a program that loads
# here can be refused there. Prints one table, kernel by test, and exits non-zero if any test failed
# or any guest did not finish.
#
# What this machine can boot and what it cannot, and why the guests are emulated, is in the design
# notes on kernels. Needs root (apt-get download, 9p passthrough of /, the tests themselves).
set -euo pipefail
repo=$(realpath "$(dirname "$0")/..")

usage() {
  cat <<EOF
Usage: scripts/test-on-kernels.sh [options]
  --kernel PACKAGE   a Debian kernel package to boot (repeat for more); default: Debian 12's own
                     6.1 (what linux-image-amd64 depends on) and the newest 6.12.*+deb12-amd64
  --host             also run the tests on this machine's kernel, without a VM
  --build DIR        the build whose tests run (default: build/ci)
  --tests REGEX      ctest's -R selection (default: $defaultTests)
  --command CMD      run CMD in each guest and show its output instead of the tests
  --cache DIR        where kernels and results are kept (default: build/kernels)
  --timeout SECONDS  a guest still running then is stopped and reported (default: 5400)
  --test-timeout S   one test's limit (default: 2400; a test that takes a minute here takes 20 there)
  --parallel         boot the kernels at the same time (each guest takes 4 processors)
EOF
}

# The kernel programs' own tests, and those of the two hosts that load them (the observer's also
# reads the kernel's process connector).
readonly defaultTests='KernelFlowOrigins|KernelProcessEvents|LinuxEndpointSecurity|LinuxNetworkFilterHostTest'
kernels=()
withHost=false
build=$repo/build/ci
tests=$defaultTests
command=
cache=${CORVAGATE_KERNEL_CACHE:-$repo/build/kernels}
guestTimeout=5400
testTimeout=2400
parallel=false
while (($#)); do
  case $1 in
    --kernel) kernels+=("$2"); shift ;;
    --host) withHost=true ;;
    --build) build=$2; shift ;;
    --tests) tests=$2; shift ;;
    --command) command=$2; shift ;;
    --cache) cache=$2; shift ;;
    --timeout) guestTimeout=$2; shift ;;
    --test-timeout) testTimeout=$2; shift ;;
    --parallel) parallel=true ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done

say() { echo "test-on-kernels: $*" >&2; }
die() {
  say "$*"
  exit 2
}

[[ "$(id -u)" == 0 ]] || die "needs root: apt-get download, sharing / with the guests, and the tests load BPF programs"
# Paths given relative to where the script was called from; from here on it works in the repository.
build=$(realpath -m "$build")
mkdir -p "$cache"
cache=$(realpath "$cache")
cd "$repo"
# Both reach the guest on its boot line, which splits at spaces.
[[ "$cache$repo" != *[[:space:]]* ]] || die "the cache and the repository need paths without spaces"

# The tools, from Debian's packages; busybox-static because the initramfs has no libraries.
missing=()
command -v qemu-system-x86_64 >/dev/null || missing+=(qemu-system-x86)
[[ -x /bin/busybox ]] && ! ldd /bin/busybox >/dev/null 2>&1 || missing+=(busybox-static)
command -v depmod >/dev/null || missing+=(kmod)
command -v cpio >/dev/null || missing+=(cpio)
aptUpdated=false
aptUpdate() {
  $aptUpdated && return
  say "apt-get update"
  apt-get update -qq >/dev/null
  aptUpdated=true
}
if ((${#missing[@]})); then
  aptUpdate
  say "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The newest package of those apt knows whose name matches $1 (an extended regex).
newestPackage() {
  apt-cache pkgnames linux-image- | grep -E "^$1\$" | sort -V | tail -n 1
}

if ((${#kernels[@]} == 0)); then
  for pattern in 'linux-image-6\.1\.0-[0-9]+-amd64' 'linux-image-6\.12\.[0-9]+\+deb12-amd64'; do
    package=$(newestPackage "$pattern")
    if [[ -z $package ]]; then
      aptUpdate
      package=$(newestPackage "$pattern")
    fi
    [[ -n $package ]] || die "apt knows no package named like $pattern: are Debian 12's lists in its sources?"
    kernels+=("$package")
  done
fi

# Extracts the kernel package into $cache/<package>/root once; later runs reuse it.
fetchKernel() {
  local package=$1 folder=$cache/$1
  [[ -e $folder/extracted ]] && return
  say "$package: downloading"
  rm -rf "$folder"
  mkdir -p "$folder/deb"
  if ! (cd "$folder/deb" && apt-get download "$package" >/dev/null 2>&1); then
    aptUpdate
    (cd "$folder/deb" && apt-get download "$package" >/dev/null) || die "$package: apt-get download failed"
  fi
  dpkg-deb -x "$folder"/deb/*.deb "$folder/root"
  rm -rf "$folder/deb"
  local release
  release=$(ls "$folder/root/lib/modules")
  [[ -e $folder/root/boot/vmlinuz-$release ]] || die "$package: no kernel image in the package"
  depmod -b "$folder/root" "$release"
  touch "$folder/extracted"
}

kernelRelease() { ls "$cache/$1/root/lib/modules"; }

# A small initramfs: static busybox, scripts/kernel-vm/init, and the modules (taken from the guest
# kernel's own tree, in the order modprobe would load them) that mounting the host's / over 9p with an
# overlay needs. Remade when the init script changes.
makeInitramfs() {
  local package=$1 folder=$cache/$1 release image=$cache/$1/initramfs.cpio.gz
  release=$(kernelRelease "$package")
  [[ -e $image && $image -nt scripts/kernel-vm/init && $image -nt $folder/extracted ]] && return
  local staging
  staging=$(mktemp -d)
  mkdir -p "$staging"/{bin,dev,proc,sys,lower,rw,newroot,modules}
  # The kernel opens the console for /init before anything mounts devtmpfs.
  mknod -m 600 "$staging/dev/console" c 5 1
  cp /bin/busybox "$staging/bin/busybox"
  cp scripts/kernel-vm/init "$staging/init"
  chmod 755 "$staging/init"
  local kind path name
  declare -A taken=()
  while read -r kind path _; do
    [[ $kind == insmod ]] || continue # "builtin": already in the kernel
    name=$(basename "$path")
    name=${name%%.ko*}
    [[ -v taken[$name] ]] && continue
    taken[$name]=1
    # busybox's insmod does not decompress.
    case $path in
      *.ko.xz) xz -dc "$path" ;;
      *.ko.zst) zstd -qdc "$path" ;;
      *.ko.gz) gzip -dc "$path" ;;
      *) cat "$path" ;;
    esac >"$staging/modules/$name.ko"
    echo "$name" >>"$staging/modules/order"
  done < <(modprobe -d "$folder/root" -S "$release" -a --show-depends 9p 9pnet_virtio virtio_pci overlay)
  touch "$staging/modules/order"
  (cd "$staging" && find . | cpio -o -H newc --quiet | gzip -1) >"$image.new"
  mv "$image.new" "$image"
  rm -rf "$staging"
}

# The command a run executes (in a guest, or here with --host): the selected tests, verbose so that
# each test's whole output (libbpf's and the verifier's words among it) is kept, with JUnit beside.
writeCommand() {
  local results=$1
  if [[ -n $command ]]; then
    printf '%s\n' "$command" >"$results/command"
    return
  fi
  local original
  for original in "$cache"/programs/*.path; do
    printf 'mount --bind %q %q\n' "${original%.path}" "$(cat "$original")"
  done >"$results/command"
  printf 'ctest --test-dir %q -R %q --timeout %q -V --output-junit %q >%q 2>&1\n' \
    "$build" "$tests" "$testTimeout" "$results/results.xml" "$results/tests.log" >>"$results/command"
}

# Copies the selected tests' programs, which each run binds over the originals: a rebuild while the
# kernels run (a guest runs for half an hour) would otherwise give the later tests another build, and
# a guest, which keeps what it read of the host's files, parts of both.
freezePrograms() {
  rm -rf "$cache/programs"
  mkdir -p "$cache/programs"
  local program number=0
  while read -r program; do
    number=$((number + 1))
    # The original's time, so that ctest does not take the copy for a rebuild and list its tests again.
    cp -p "$program" "$cache/programs/$number"
    echo "$program" >"$cache/programs/$number.path"
  done < <(python3 -c 'import json, sys
print("\n".join(sorted({test["command"][0] for test in json.load(open(sys.argv[1]))["tests"]})))' "$cache/selected.json")
}

# Boots one kernel; its results are left in $cache/<package>/last-run.
runGuest() {
  local package=$1 folder=$cache/$1 release results=$cache/$1/last-run
  release=$(kernelRelease "$package")
  rm -rf "$results"
  mkdir -p "$results"
  writeCommand "$results"
  local started=$SECONDS code=0
  # -nic none: the guest has loopback only. The console (the kernel's and init's words) goes to a file.
  timeout --foreground -k 30 "$guestTimeout" qemu-system-x86_64 \
    -accel tcg,thread=multi -cpu "${CORVAGATE_QEMU_CPU:-max}" -m 4096 -smp 4 \
    -nic none -display none -monitor none -no-reboot \
    -serial "file:$results/console.log" \
    -kernel "$folder/root/boot/vmlinuz-$release" \
    -initrd "$folder/initramfs.cpio.gz" \
    -append "console=ttyS0 panic=-1 loglevel=4 corvagate_out=$results corvagate_modules=$folder/root/lib/modules corvagate_init=$repo/scripts/kernel-vm/init" \
    -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
    -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
    -fsdev local,id=out,path="$results",security_model=none,multidevs=remap \
    -device virtio-9p-pci,fsdev=out,mount_tag=out \
    </dev/null >"$results/qemu.log" 2>&1 || code=$?
  echo $((SECONDS - started)) >"$results/seconds"
  if ((code == 124 || code == 137)); then
    echo "timed out after ${guestTimeout} s" >"$results/unfinished"
  elif [[ ! -e $results/status ]]; then
    # The guest's own last words say why (a module that did not load, a mount that failed, a panic).
    local why
    why=$(grep -E 'kernel-vm:|Kernel panic' "$results/console.log" | tail -n 1 || true)
    echo "stopped before its command ended (qemu exit $code${why:+: $why})" >"$results/unfinished"
  fi
  say "$package: $(cat "$results/seconds") s"
}

runHost() {
  local results=$cache/host/last-run
  rm -rf "$results"
  mkdir -p "$results"
  writeCommand "$results"
  local started=$SECONDS code=0
  # A mount namespace of its own, so the copies are bound over the build's programs only for the tests.
  unshare --mount --propagation private bash "$results/command" >"$results/output.log" 2>&1 </dev/null || code=$?
  echo "$code" >"$results/status"
  echo $((SECONDS - started)) >"$results/seconds"
  say "host: $(cat "$results/seconds") s"
}

for package in "${kernels[@]}"; do
  fetchKernel "$package"
  makeInitramfs "$package"
done

if [[ -z $command ]]; then
  [[ -d $build ]] || die "no build at $build"
  # Discovers the tests on the host: the build's tests are listed by running each test program, which
  # a guest would do again for every program of the build at a twentieth of the speed, and it keeps
  # only the list.
  ctest --test-dir "$build" -R "$tests" --show-only=json-v1 >"$cache/selected.json"
  grep -q '"name"' "$cache/selected.json" || die "no test of $build matches $tests"
  freezePrograms
fi

started=()
for package in "${kernels[@]}"; do
  say "$package: booting $(kernelRelease "$package")"
  if $parallel; then
    runGuest "$package" &
    started+=($!)
  else
    runGuest "$package"
  fi
done
for pid in "${started[@]}"; do wait "$pid"; done
runs=()
for package in "${kernels[@]}"; do runs+=("$(kernelRelease "$package")=$cache/$package/last-run"); done
if $withHost; then
  say "host: running on $(uname -r)"
  runHost
  runs+=("$(uname -r) (host)=$cache/host/last-run")
fi

if [[ -n $command ]]; then
  status=0
  for run in "${runs[@]}"; do
    echo "== ${run%%=*}"
    results=${run#*=}
    cat "$results/output.log" 2>/dev/null || true
    [[ -e $results/unfinished ]] && echo "(guest $(cat "$results/unfinished"))" && status=1
  done
  exit "$status"
fi
python3 scripts/kernel-vm/results-table.py "$cache/selected.json" "${runs[@]}"
