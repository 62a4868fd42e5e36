#!/usr/bin/env bash
# Runs scripts/check-system-headers --product over small trees of one file
# each and checks which includes it refuses and where.
set -uo pipefail
checker="$(cd "$(dirname "$0")/.." && pwd)/check-system-headers"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# expected result | file in the tree | its include line
cases=(
  "fail|src/net/main.cpp|#include <unistd.h>"
  "fail|backoffice/src/Transport.cpp|#include <curl/curl.h>"
  "fail|gui/report/Pack.cpp|  #  include <sys/stat.h>"
  "fail|updater/Download.h|#include <strings.h>"
  "fail|common/Store.cpp|#include <sqlite3.h>"
  "fail|newfolder/lib.c|#include <pthread.h>"
  "pass|platform/unix/Process.cpp|#include <spawn.h>"
  "pass|src/mounter/tests/HostTest.cpp|#include <unistd.h>"
  "pass|tools/dump/main.cpp|#include <fcntl.h>"
  "pass|fuzz/apfs/fuzz.cpp|#include <unistd.h>"
  "pass|bench/read.cpp|#include <sys/mman.h>"
  "pass|gui/Window.cpp|#include <QFile>"
  "pass|updater/Check.cpp|#include <openssl/evp.h>"
  "pass|gui/report/Zip.cpp|#include <zip.h>"
  "pass|backoffice/src/Json.cpp|#include <boost/property_tree/ptree.hpp>"
  "pass|src/Time.cpp|#include <ctime>"
  "pass|src/Note.cpp|// #include <unistd.h> was here once"
  "pass|src/Sys.cpp|#include \"platform/System.h\""
)

failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r expected file line <<<"$entry"
  tree="$work/tree"
  rm -rf "$tree"
  mkdir -p "$tree/$(dirname "$file")" "$tree/src"
  printf '%s\nint x;\n' "$line" >"$tree/$file"
  if bash "$checker" --root "$tree" --product >"$work/out" 2>&1; then got=pass; else got=fail; fi
  if [ "$got" != "$expected" ]; then
    echo "FAIL: $file with '$line': expected $expected, got $got"
    cat "$work/out"
    failures=$((failures + 1))
  elif [ "$got" = fail ] && ! grep -qF "$file" "$work/out"; then
    echo "FAIL: $file refused without being named"
    cat "$work/out"
    failures=$((failures + 1))
  fi
done

# The engine-only form keeps to the folders it is given.
rm -rf "$work/tree" && mkdir -p "$work/tree/torv" "$work/tree/src"
echo '#include <unistd.h>' >"$work/tree/src/Service.cpp"
echo '#include <vector>' >"$work/tree/torv/Engine.cpp"
bash "$checker" --root "$work/tree" torv >/dev/null || { echo "FAIL: torv alone was refused"; failures=$((failures + 1)); }
echo '#include <dirent.h>' >"$work/tree/torv/Walk.cpp"
bash "$checker" --root "$work/tree" torv >/dev/null && { echo "FAIL: torv with <dirent.h> passed"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] && echo "all ${#cases[@]} cases and the folder form hold"
exit "$failures"
