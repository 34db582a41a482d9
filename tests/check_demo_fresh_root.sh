#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The README's first command where nothing is: the project's files, as a
# clone of this checkout has them, in a fresh minimal Debian root
# (tests/support/fresh_root.sh) entered as a plain chroot with nothing
# installed first. There tools/demo installs what it needs, builds the tool
# and its manual page and does the library's main job, and what it prints
# from its first command on is what the README's "Try it" shows.
#   check_demo_fresh_root.sh SOURCE_DIR CACHE_DIR IN_PRIVATE_NAMESPACE
# (the last the tests' support/in_private_namespace.cc, which makes mount
# namespaces in a plain chroot too). Exits 77 (skipped) without root, which
# the mounts and the chroot need, and where the Debian archive cannot be
# reached, saying why.
set -eu
source=$(realpath "$1")
mkdir -p "$2"
cache=$(realpath "$2")
[ -x "$3" ] || { echo "no $3 to make mount namespaces with: build the tests first"; exit 1; }
private=$(realpath "$3")
if [ "$(id -u)" != 0 ] || ! "$private" true 2>/dev/null; then
  echo "skipped: a fresh root to run tools/demo in needs root"
  exit 77
fi
. "$source/tests/support/fresh_root.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tarball=$(fresh_root_tarball "$cache") || {
  status=$?
  [ $status = 77 ] && echo "skipped: $tarball"
  exit $status
}
root=$work/root
fresh_root_unpack "$tarball" "$root"
# The files a clone has (with what is not yet committed), never a build.
mkdir -p "$root/work/varnel"
if git -C "$source" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  (cd "$source" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
    tar --null -T - -cf -) | tar -C "$root/work/varnel" -xf -
else
  (cd "$source" && find . \( -path './build*' -o -path ./.git \) -prune -o -type f -print0 |
    tar --null -T - -cf -) | tar -C "$root/work/varnel" -xf -
fi
[ -x "$root/work/varnel/tools/demo" ] || { echo "no tools/demo among the project's files"; exit 1; }

# What the README shows tools/demo print, from its first command on.
sed -n '/^## Try it/,/^## /p' "$source/README.md" |
  sed -n '/^    + build-demo\/varnel /,/^$/p' | sed '/^$/d; s/^    //' > "$work/shown"
[ -s "$work/shown" ] || { echo "the README's \"Try it\" shows no run of tools/demo"; exit 1; }

"$private" sh -eu -s "$root" "$cache/apt-archives" "$source/tests/support/fresh_root.sh" \
  > "$work/demo.log" 2>&1 <<'INSIDE' || { cat "$work/demo.log"; echo "tools/demo failed in a plain chroot (above)"; exit 1; }
root=$1 archives=$2
. "$3"
fresh_root_mount "$root" "$archives"
exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  sh -c 'cd /work/varnel && exec tools/demo'
INSIDE

sed -n '/^+ build-demo\/varnel /,$p' "$work/demo.log" > "$work/printed"
if ! cmp -s "$work/shown" "$work/printed"; then
  echo "tools/demo printed other than the README's \"Try it\" shows (- README, + run):"
  diff -u "$work/shown" "$work/printed" | tail -n +3
  exit 1
fi
[ -s "$root/work/varnel/build-demo/doc/varnel.1" ] || { echo "tools/demo made no manual page"; exit 1; }
echo "tools/demo in a plain chroot of a fresh $(fresh_root_suite) root: as the README shows, with its manual page"
