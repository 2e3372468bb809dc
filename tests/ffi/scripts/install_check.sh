#!/usr/bin/env bash
# Installs the library into a scratch prefix and builds a C host against it
# twice: through find_package(kivo) and through pkg-config.
set -euo pipefail
build_dir=$1
src_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
cp "$src_dir/c_host.c" "$work/host.c"
mkdir "$work/pkg"
cat > "$work/pkg/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.25)
project(host C)
find_package(Threads REQUIRED)
find_package(kivo REQUIRED)
add_executable(host ../host.c)
target_link_libraries(host PRIVATE kivo::kivo_ffi Threads::Threads)
CM
cmake -S "$work/pkg" -B "$work/pkg/b" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/pkg/b" >/dev/null
"$work/pkg/b/host"
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
cc "$work/host.c" $(pkg-config --cflags --libs kivo) -pthread -o "$work/host_pc"
LD_LIBRARY_PATH="$work/prefix/lib" "$work/host_pc"
