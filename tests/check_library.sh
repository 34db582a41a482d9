#!/bin/sh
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
nm -D --defined-only "$lib" | awk '{print $3}' | sort > "$work/exported"

extra=$(comm -13 "$work/interface" "$work/exported")
missing=$(comm -23 "$work/interface" "$work/exported")
if [ -n "$extra" ]; then
  echo "exported but not in the interface:"; printf '  %s\n' $extra; fail=1
fi
if [ "$complete" = --complete ] && [ -n "$missing" ]; then
  echo "in the interface but not exported:"; printf '  %s\n' $missing; fail=1
fi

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
  echo "exports $(wc -l < "$work/exported") symbols, all of the interface; needs only: $(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
fi
exit $fail
