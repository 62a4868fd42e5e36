#!/usr/bin/env bash
# Builds the project and runs every test through CTest.
#   bash test.sh             normal build in build/
#   SANITIZE=1 bash test.sh  ASan + UBSan build in build-asan/
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/scripts/build"
if [ "${SANITIZE:-0}" = 1 ]; then dir=${BUILD_DIR:-$here/build-asan}; else dir=${BUILD_DIR:-$here/build}; fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
cd "$dir"
ctest --output-on-failure -j"$(nproc)" --timeout 600
