#!/usr/bin/env bash
# Builds the project and runs every test through CTest.
#   bash test.sh             normal build in build/
#   SANITIZE=1 bash test.sh  ASan + UBSan build in build-asan/
#   SANITIZE=thread bash test.sh  ThreadSanitizer build in build-tsan/: the
#                            tests that serve mounts on several threads (label tsan)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/scripts/build"
labels=()
case "${SANITIZE:-0}" in
  1) dir=${BUILD_DIR:-$here/build-asan} ;;
  thread) dir=${BUILD_DIR:-$here/build-tsan}; labels=(-L tsan) ;;
  *) dir=${BUILD_DIR:-$here/build} ;;
esac
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
# The first race ends the program that has it (a test, or a mount or service
# it started), so that the test fails; tsan.supp holds only reports from inside
# system libraries.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$here/scripts/tsan.supp}
cd "$dir"
ctest --output-on-failure -j"$(nproc)" --timeout 600 "${labels[@]}"
