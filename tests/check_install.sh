#!/bin/sh
# An installed libvarnel can be used through pkg-config and through CMake's
# find_package.
#   check_install.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" > /dev/null
cp "$source/examples/partition_size.c" "$work/"

# pkg-config
PKG_CONFIG_PATH=$(find "$work/prefix" -name varnel.pc -printf '%h')
export PKG_CONFIG_PATH
cc -std=c99 -Wall -Werror -o "$work/by-pkg-config" "$work/partition_size.c" \
  $(pkg-config --cflags --libs varnel)
echo "pkg-config: $(pkg-config --libs varnel)"

# find_package
mkdir "$work/consumer"
cp "$work/partition_size.c" "$work/consumer/"
cat > "$work/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(varnel REQUIRED)
add_executable(by-find-package partition_size.c)
target_link_libraries(by-find-package PRIVATE varnel::varnel)
CMAKE
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$work/prefix" > /dev/null
cmake --build "$work/consumer/build" > /dev/null
echo "find_package: built $(ls "$work/consumer/build/by-find-package")"

# Both link the installed library, and it resolves.
for program in "$work/by-pkg-config" "$work/consumer/build/by-find-package"; do
  LD_LIBRARY_PATH=$(dirname "$(find "$work/prefix" -name libvarnel.so)") ldd "$program" |
    grep -q "libvarnel.so => $work/prefix" || { echo "$program does not use the installed library"; exit 1; }
done
