# SPDX-License-Identifier: Apache-2.0
# A fresh minimal Debian root, as a new user's machine starts: debootstrap
# --variant=minbase of this machine's own release, from the archive its apt
# uses, kept as a tarball under the build folder so that later runs only
# unpack it. Sourced by the checks that need one:
#   fresh_root_tarball CACHE_DIR   prints the tarball's path, making it the
#                                  first time; returns 77 with the reason
#                                  on standard output where it cannot be
#                                  made here (no archive, no debootstrap)
#   fresh_root_unpack TARBALL DIR  a new root in DIR
#   fresh_root_mount DIR [APT_CACHE]
#                                  /proc, /sys, /dev and /dev/pts in it, the
#                                  machine's resolver, and a folder for
#                                  apt's downloads kept between runs; call
#                                  it in a mount namespace of its own whose
#                                  every mount is private (the tests'
#                                  in_private_namespace), so that every
#                                  mount goes with it
# The root is a plain folder, no mount point, as a chroot is.

# The release and the archive of this machine, as its apt has them.
fresh_root_suite() {
  . /etc/os-release && echo "${VERSION_CODENAME:-bookworm}"
}
fresh_root_mirror() {
  mirror=$(sed -n 's/^URIs: *\([^ ]*\/debian\)\/\{0,1\}$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
    head -n 1)
  [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $2 ~ /\/debian\/?$/ { print $2; exit }' \
    /etc/apt/sources.list 2>/dev/null)
  echo "${mirror:-http://deb.debian.org/debian}"
}

fresh_root_tarball() {
  cache=$1
  suite=$(fresh_root_suite)
  tarball=$cache/$suite-minbase.tar
  if [ -s "$tarball" ]; then
    echo "$tarball"
    return 0
  fi
  if ! command -v debootstrap > /dev/null; then
    echo "no debootstrap here (Debian: debootstrap)"
    return 77
  fi
  mirror=$(fresh_root_mirror)
  mkdir -p "$cache"
  making=$(mktemp -d "$cache/making.XXXXXX")
  if ! debootstrap --variant=minbase "$suite" "$making/root" "$mirror" > "$making/log" 2>&1; then
    if grep -qiE 'Failed getting release file|Temporary failure|Could not resolve|unable to fetch|Connection' "$making/log"; then
      echo "the Debian archive ($mirror) cannot be reached: $(grep -iE 'fail|unable|resolve' "$making/log" | tail -n 1)"
      rm -rf "$making"
      return 77
    fi
    cat "$making/log" >&2
    rm -rf "$making"
    echo "debootstrap of $suite from $mirror failed (above)"
    return 1
  fi
  # Made whole or not at all: a run cut short leaves no half of a root.
  tar -C "$making/root" -cf "$making/root.tar" . && mv "$making/root.tar" "$tarball"
  status=$?
  rm -rf "$making"
  [ $status = 0 ] || { echo "cannot keep the fresh root in $tarball"; return 1; }
  echo "$tarball"
}

fresh_root_unpack() {
  mkdir -p "$2" && tar -C "$2" -xf "$1"
}

fresh_root_mount() {
  root=$1
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  # /dev/pts comes with /dev.
  mount --rbind /dev "$root/dev"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  # What apt fetches is kept for the next run.
  if [ -n "${2:-}" ]; then
    mkdir -p "$2/partial"
    mount --bind "$2" "$root/var/cache/apt/archives"
  fi
}
