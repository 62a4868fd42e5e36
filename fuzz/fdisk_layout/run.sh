#!/usr/bin/env bash
# Builds fdisk_layout with clang in build-fuzz/ and runs it for a bounded time
# (FUZZ_SECONDS, default 60) from seeds made by sfdisk, sgdisk and parted.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
dir=${FUZZ_BUILD_DIR:-$here/build-fuzz}
CC=clang CXX=clang++ cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSORY_FUZZ=ON -DTESSORY_BENCH=OFF >/dev/null
cmake --build "$dir" --target fdisk_layout -j"$(nproc)"
bash "$here/fuzz/fdisk_layout/make_seeds.sh" "$dir/fdisk_layout-seeds" >/dev/null
mkdir -p "$dir/fdisk_layout-corpus"
"$dir/bin/fdisk_layout" -max_total_time="${FUZZ_SECONDS:-60}" -malloc_limit_mb=64 -rss_limit_mb=2048 \
  -max_len=70000 -print_final_stats=1 "$dir/fdisk_layout-corpus" "$dir/fdisk_layout-seeds"
