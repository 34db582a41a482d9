#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The Debian packages of the build are what a Debian user expects, and work
# where nothing else is:
# - cpack refuses to make them where it cannot compute their dependencies;
# - in a git checkout they are made as a packager makes them from an export
#   of the tree: git archive writes its files 0664 and its programs 0775 (by
#   its umask of 0002), and the export is built and packaged under that
#   umask, so that no mode of the source tree or of the umask reaches a
#   package (outside a checkout, a released tree, from the build given);
# - lintian finds no error and no warning in them;
# - in a fresh minimal Debian root (tests/support/fresh_root.sh: a plain
#   chroot, nothing installed first), `apt-get install ./*.deb` installs
#   them with what they depend on, as a user would; there dpkg -L shows the
#   library in the multiarch folder, the manual page gzipped and a copyright
#   file in each, `varnel --version` runs with the installed library,
#   `man varnel` opens, the README's example builds with pkg-config and
#   runs, and the tool sets a boot message in an image and reads it back.
#   check_packages.sh BUILD_DIR SOURCE_DIR IN_PRIVATE_NAMESPACE
# (the last the tests' support/in_private_namespace.cc, which makes mount
# namespaces in a plain chroot too). Exits 77 (skipped) without root, which
# the mounts and the chroot need, and where the Debian archive cannot be
# reached, saying why.
set -eu
build=$(realpath "$1") source=$(realpath "$2") private=$(realpath "$3")
if [ "$(id -u)" != 0 ] || ! "$private" true 2>/dev/null; then
  echo "skipped: a fresh root to install the packages into needs root"
  exit 77
fi
. "$source/tests/support/fresh_root.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Packages that depend on nothing would install and then not start: where
# dpkg-shlibdeps cannot be run cpack must fail, and say why.
touch "$work/not-a-program"
if "$private" sh -c 'mount --bind "$1" "$(command -v dpkg-shlibdeps)" &&
    exec cpack -G DEB -B "$2" --config "$3"' sh "$work/not-a-program" "$work/refused" \
    "$build/CPackConfig.cmake" > "$work/refused.log" 2>&1; then
  echo "cpack made packages without dpkg-shlibdeps:"
  cat "$work/refused.log"
  exit 1
fi
grep -q 'the packages need dpkg-shlibdeps' "$work/refused.log" ||
  { echo "cpack failed without dpkg-shlibdeps, but did not say so:"; cat "$work/refused.log"; exit 1; }
echo "cpack without dpkg-shlibdeps: refused, saying so"

packaged=$build
if command -v git > /dev/null && git -C "$source" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  # The tree as it stands, changes not yet committed too, as a tree object
  # made through an index of the check's own: the checkout's index, its
  # branches and its files stay as they are.
  index=$(git -C "$source" rev-parse --path-format=absolute --git-path index)
  cp "$index" "$work/index"
  tree=$(GIT_INDEX_FILE=$work/index git -C "$source" add -u &&
    GIT_INDEX_FILE=$work/index git -C "$source" write-tree) ||
    { echo "cannot make a tree of $source as it stands"; exit 1; }
  mkdir "$work/export"
  # Its umask as git has it by default, whatever the checkout's settings.
  git -C "$source" -c tar.umask=0002 archive "$tree" | tar -x -p -C "$work/export" ||
    { echo "git archive of $source failed"; exit 1; }
  ( umask 0002 &&
    cmake -S "$work/export" -B "$work/export-build" -DCMAKE_BUILD_TYPE=Release -DVARNEL_TESTS=OFF &&
    cmake --build "$work/export-build" -j8 ) > "$work/export.log" 2>&1 ||
    { cat "$work/export.log"; echo "the export of $source does not build"; exit 1; }
  packaged=$work/export-build
  echo "packages made from the tree as git archive exports it (files 0664), built under umask 0002"
fi
( umask 0002 && cpack -G DEB -B "$work/packages" --config "$packaged/CPackConfig.cmake" ) \
  > "$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
packages=
for name in libvarnel0 libvarnel-dev varnel; do
  package=$(ls "$work/packages/${name}_"*.deb 2>/dev/null) || { echo "no package $name"; exit 1; }
  packages="$packages $package"
done
for name in libvarnel0 varnel; do
  ls "$work/packages/${name}-dbgsym_"*.ddeb > /dev/null 2>&1 || { echo "no package $name-dbgsym"; exit 1; }
done
echo "packages: $(cd "$work/packages" && ls ./*.deb ./*.ddeb | sed 's|^\./||' | tr '\n' ' ')"

# lintian as Debian runs it on every upload; it warns of running as root,
# which says nothing of the packages.
# shellcheck disable=SC2086
if ! TMPDIR=$work lintian --fail-on error,warning $packages > "$work/lintian.log" 2>&1; then
  grep -v 'running with root privileges' "$work/lintian.log"
  echo "lintian: the packages have errors or warnings (above)"
  exit 1
fi
echo "lintian: no errors, no warnings"

tarball=$(fresh_root_tarball "$build/fresh-root") || {
  status=$?
  [ $status = 77 ] && echo "skipped: $tarball"
  exit $status
}
fresh_root_unpack "$tarball" "$work/root"
mkdir -p "$work/root/tmp/packages" "$work/root/tmp/example"
cp $packages "$work/root/tmp/packages/"
# The program the README shows, as it stands there.
sed -n '/^```c$/,/^```$/p' "$source/README.md" | sed '1d;$d' > "$work/root/tmp/example/example.c"
# A listing of the example's own, never the machine's.
printf 'major minor  #blocks  name\n\n 179        5       1024 mmcblk0p5\tmisc\n' > "$work/partitions"

# Everything below runs in a mount namespace of its own, and every mount
# goes with it.
"$private" sh -eu -s "$work" "$build/fresh-root/apt-archives" "$source/tests/support/fresh_root.sh" <<'INSIDE'
work=$1 archives=$2
. "$3"
root=$work/root
fresh_root_mount "$root" "$archives"
mount --bind "$work/partitions" "$root/proc/partitions"
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 sh -eu <<'CHROOT'
export DEBIAN_FRONTEND=noninteractive
cd /tmp/packages
# As a user installs packages downloaded by hand: apt brings what they
# depend on. With them what the checks below use: man, and a compiler.
{ apt-get update -q && apt-get install -y -q --no-install-recommends ./*.deb man-db gcc libc6-dev pkg-config; } \
  > /tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
for name in libvarnel0 libvarnel-dev varnel; do
  dpkg-query -W -f '${Package} ${Version} ${Status}\n' "$name" | grep -q ' install ok installed$' ||
    { echo "$name is not installed"; exit 1; }
  dpkg -L "$name" | grep -qx "/usr/share/doc/$name/copyright" || { echo "$name has no copyright file"; exit 1; }
  dpkg -L "$name" | grep -qx "/usr/share/doc/$name/changelog.gz" || { echo "$name has no changelog"; exit 1; }
done
multiarch=$(gcc -print-multiarch)
dpkg -L libvarnel0 | grep -qx "/usr/lib/$multiarch/libvarnel.so.0" ||
  { echo "libvarnel0 has no /usr/lib/$multiarch/libvarnel.so.0:"; dpkg -L libvarnel0; exit 1; }
dpkg -L libvarnel-dev | grep -qx "/usr/lib/$multiarch/pkgconfig/varnel.pc" ||
  { echo "libvarnel-dev has no pkg-config file in /usr/lib/$multiarch"; exit 1; }
dpkg -L libvarnel-dev | grep -qx "/usr/lib/$multiarch/cmake/varnel/varnel-config.cmake" ||
  { echo "libvarnel-dev has no CMake package in /usr/lib/$multiarch"; exit 1; }
dpkg -L varnel | grep -qx /usr/share/man/man1/varnel.1.gz || { echo "varnel has no gzipped manual page"; exit 1; }
echo "dpkg -L: /usr/lib/$multiarch/libvarnel.so.0, /usr/share/man/man1/varnel.1.gz, a copyright file in each"

[ "$(command -v varnel)" = /usr/bin/varnel ] || { echo "no varnel installed"; exit 1; }
varnel --version
[ "$(varnel --version | sed -n 's/^libvarnel //p')" = "$(pkg-config --modversion varnel)" ] ||
  { echo "the installed tool does not run with the installed library"; exit 1; }
MANPAGER=cat MANWIDTH=200 man varnel > /tmp/man.txt 2>&1 || { cat /tmp/man.txt; exit 1; }
grep -q 'varnel - ' /tmp/man.txt || { echo "man varnel shows no manual page:"; head /tmp/man.txt; exit 1; }
echo "man varnel: $(grep -m 1 'varnel - ' /tmp/man.txt | sed 's/^ *//')"

cd /tmp/example
grep -q 'blk_find_partition_by_name' example.c || { echo "no example in the README"; exit 1; }
cc -std=c99 -Wall -Werror -o example example.c $(pkg-config --cflags --libs varnel)
./example > out.txt 2>&1 || { echo "the example failed"; cat out.txt; exit 1; }
[ "$(cat out.txt)" = "misc: 1048576 bytes" ] || { echo "the example said:"; cat out.txt; exit 1; }
ldd ./example | grep -Eq "libvarnel.so.0 => (/usr)?/lib/$multiarch/libvarnel.so.0" ||
  { echo "the example does not use the installed library:"; ldd ./example; exit 1; }
echo "example: built with $(pkg-config --libs varnel | sed 's/ *$//') against the installed package"

# The tool in a plain chroot: its own device root is made all the same.
truncate -s 1M /tmp/misc.img
varnel --image misc=/tmp/misc.img bootmsg set --command boot-recovery > /tmp/set.txt 2>&1 ||
  { cat /tmp/set.txt; exit 1; }
varnel --image misc=/tmp/misc.img bootmsg get > /tmp/get.txt 2>&1 || { cat /tmp/get.txt; exit 1; }
grep -qx 'command:  boot-recovery' /tmp/get.txt || { echo "bootmsg get said:"; cat /tmp/get.txt; exit 1; }
echo "varnel bootmsg set and get on an image: command boot-recovery"
CHROOT
INSIDE
