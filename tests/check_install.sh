#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# An installed libvarnel can be used through pkg-config and through CMake's
# find_package, by its version, and programs built against it run with it.
#   check_install.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" > /dev/null
cp "$source/examples/partition_size.c" "$work/"
libdir=$(dirname "$(find "$work/prefix" -name 'libvarnel.so.0' | head -n 1)")
version=$(sed -n 's/^Version: //p' "$libdir/pkgconfig/varnel.pc")
major=${version%%.*}

# The library by its soname, on disk with its whole version, and linked
# through the development link; the logging stand-in only in its own folder.
[ "$(readlink "$libdir/libvarnel.so")" = libvarnel.so.0 ] || { echo "libvarnel.so is not the development link"; exit 1; }
[ "$(readlink "$libdir/libvarnel.so.0")" = "libvarnel.so.$version" ] || { echo "libvarnel.so.0 is not libvarnel.so.$version"; exit 1; }
[ ! -e "$libdir/liblog.so" ] && [ -e "$libdir/varnel/liblog.so" ] || { echo "liblog.so is not in a folder of its own"; exit 1; }

# pkg-config: plain flags.
PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
[ "$(pkg-config --libs varnel | sed "s/ *$//")" = "-L$libdir -lvarnel" ] || { echo "pkg-config --libs: $(pkg-config --libs varnel)"; exit 1; }
pkg-config --atleast-version="$version" varnel
cc -std=c99 -Wall -Werror -o "$work/by-pkg-config" "$work/partition_size.c" \
  $(pkg-config --cflags --libs varnel)
echo "pkg-config: $(pkg-config --libs varnel), version $(pkg-config --modversion varnel)"

# find_package, asking for the version installed and for an earlier minor
# version of the same major (accepted); a later major is refused.
consumer() {
  dir=$work/consumer-$1
  mkdir "$dir"
  cp "$work/partition_size.c" "$dir/"
  cat > "$dir/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(varnel $1 REQUIRED)
add_executable(by-find-package partition_size.c)
target_link_libraries(by-find-package PRIVATE varnel::varnel)
CMAKE
  cmake -S "$dir" -B "$dir/build" -DCMAKE_PREFIX_PATH="$work/prefix" > "$dir/log" 2>&1 &&
    cmake --build "$dir/build" >> "$dir/log" 2>&1
}
consumer "$version" || { cat "$work/consumer-$version/log"; exit 1; }
consumer "$major.0" || { cat "$work/consumer-$major.0/log"; exit 1; }
if consumer "$((major + 1)).0"; then echo "find_package accepted version $((major + 1)).0"; exit 1; fi
echo "find_package: $version and $major.0 accepted, $((major + 1)).0 refused"

# Both run with the installed library, found through its own RUNPATH.
for program in "$work/by-pkg-config" "$work/consumer-$version/build/by-find-package"; do
  LD_LIBRARY_PATH=$libdir ldd "$program" | grep -q "libvarnel.so.0 => $libdir/libvarnel.so.0" ||
    { echo "$program does not use the installed library"; exit 1; }
  LD_LIBRARY_PATH=$libdir ldd "$program" | grep -q "liblog.so => $libdir/varnel/liblog.so" ||
    { echo "$program does not find the logging stand-in"; exit 1; }
done
