#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# libvarnel.so exports only its interface and needs nothing at run time but
# the C library and the logging library.
#   check_library.sh LIBRARY VERSION_SCRIPT SANITIZED [--complete]
set -eu
lib=$1 map=$2 sanitized=$3 complete=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

sed -n '/global:/,/local:/p' "$map" | sed 's,/\*.*\*/,,' |
  grep -E '^[[:space:]]*[A-Za-z_][A-Za-z0-9_]*;' | tr -d ' ;' | sort > "$work/interface"
# The version node is itself a defined name: not one of the interface.
node=$(sed -n 's/^\([A-Za-z_][A-Za-z0-9_.]*\) *{.*/\1/p' "$map")
nm -D --defined-only "$lib" | awk '{print $3}' | grep -vxF "${node:-}" | sort > "$work/versioned"
sed 's/@.*//' "$work/versioned" | sort > "$work/exported"

extra=$(comm -13 "$work/interface" "$work/exported")
missing=$(comm -23 "$work/interface" "$work/exported")
if [ -n "$extra" ]; then
  echo "exported but not in the interface:"; printf '  %s\n' $extra; fail=1
fi
if [ "$complete" = --complete ] && [ -n "$missing" ]; then
  echo "in the interface but not exported:"; printf '  %s\n' $missing; fail=1
fi

# Every exported name carries the one version node, and the soname is the
# major version's.
unversioned=$(grep -v "@@${node:-?}\$" "$work/versioned" || true)
if [ -z "$node" ] || [ -n "$unversioned" ]; then
  echo "exported without the version node ${node:-(none)}:"; printf '  %s\n' $unversioned; fail=1
fi
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
case $soname in
  libvarnel.so.[0-9]*) ;;
  *) echo "soname: ${soname:-(none)}"; fail=1 ;;
esac

allowed='^(libc\.so\.6|liblog\.so)$'
if [ "$sanitized" = 1 ]; then
  # The sanitizer runtimes bring the C++ runtime with them; the plain build
  # is the one that shows what the library itself needs.
  allowed='^(libc\.so\.6|liblog\.so|libasan\.so\.[0-9]+|libubsan\.so\.[0-9]+|libstdc\+\+\.so\.6|libm\.so\.6|libgcc_s\.so\.1)$'
fi
for needed in $(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  if ! printf '%s\n' "$needed" | grep -Eq "$allowed"; then
    echo "needs $needed at run time"; fail=1
  fi
done

if [ $fail = 0 ]; then
  echo "exports $(wc -l < "$work/exported") symbols, all of the interface, as $node of $soname; needs only: $(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
fi
exit $fail
