#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The Debian packages of the build install with dpkg and work: in a copy of
# this machine's own root (an overlay in a private mount namespace, so that
# the machine itself is never changed), the README's example builds against
# the installed development package and runs, and the installed tool starts.
#   check_packages.sh BUILD_DIR SOURCE_DIR
# Exits 77 (skipped) without root, which the overlay and the mounts need.
set -eu
build=$(realpath "$1") source=$(realpath "$2")
if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
  echo "skipped: installing packages into a copy of the root needs root"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack -G DEB -B "$work/packages" --config "$build/CPackConfig.cmake" > "$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
packages=$(ls "$work/packages"/*.deb)
for name in libvarnel0 libvarnel-dev varnel; do
  ls "$work/packages/${name}_"*.deb > /dev/null || { echo "no package $name"; exit 1; }
done
echo "packages: $(for p in $packages; do basename "$p"; done | tr '\n' ' ')"

# Everything below runs in a mount namespace of its own, and every mount
# goes with it.
unshare -m sh -eu -s "$work" "$source" $packages <<'INSIDE'
work=$1 source=$2
shift 2
mount --make-rprivate /
parts=$work/overlay
mkdir "$parts"
mount -t tmpfs overlay-parts "$parts"
mkdir "$parts/upper" "$parts/work" "$parts/root"
root=$parts/root
mount -t overlay overlay -o "lowerdir=/,upperdir=$parts/upper,workdir=$parts/work" "$root"
mount --rbind /proc "$root/proc"
# A listing of the example's own, never the machine's.
printf 'major minor  #blocks  name\n\n 179        5       1024 mmcblk0p5\tmisc\n' > "$parts/partitions"
mount --bind "$parts/partitions" "$root/proc/partitions"
mount --rbind /dev "$root/dev"
mkdir -p "$root/tmp/packages" "$root/tmp/example"
cp "$@" "$root/tmp/packages/"
# The program the README shows, as it stands there.
sed -n '/^```c$/,/^```$/p' "$source/README.md" | sed '1d;$d' > "$root/tmp/example/example.c"
chroot "$root" sh -eu <<'CHROOT'
dpkg -i /tmp/packages/*.deb > /tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }
for name in libvarnel0 libvarnel-dev varnel; do
  dpkg-query -W -f '${Package} ${Version} ${Status}\n' "$name" | grep -q ' install ok installed$' ||
    { echo "$name is not installed"; exit 1; }
done
cd /tmp/example
grep -q 'blk_find_partition_by_name' example.c || { echo "no example in the README"; exit 1; }
cc -std=c99 -Wall -Werror -o example example.c $(pkg-config --cflags --libs varnel)
./example > out.txt 2>&1 || { echo "the example failed"; cat out.txt; exit 1; }
[ "$(cat out.txt)" = "misc: 1048576 bytes" ] || { echo "the example said:"; cat out.txt; exit 1; }
ldd ./example | grep -Eq 'libvarnel.so.0 => /(usr/)?lib/libvarnel.so.0' ||
  { echo "the example does not use the installed library"; exit 1; }
echo "example: built with $(pkg-config --libs varnel | sed 's/ *$//') against the installed package"
[ "$(command -v varnel)" = /usr/bin/varnel ] || { echo "no varnel installed"; exit 1; }
for file in /usr/share/man/man1/varnel.1 /usr/share/bash-completion/completions/varnel; do
  [ -s "$file" ] || { echo "the tool's package has no $file"; exit 1; }
done
varnel --version
[ "$(varnel --version | sed -n 's/^libvarnel //p')" = "$(pkg-config --modversion varnel)" ] ||
  { echo "the installed tool does not run with the installed library"; exit 1; }
CHROOT
INSIDE
