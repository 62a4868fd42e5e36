#!/bin/sh
# cut-seed.sh BYTES FILE OUT: the first BYTES bytes of FILE as a seed input.
# A fresh clone has no shared folder: then OUT is left empty, and the target
# starts from its other seeds.
set -e
if [ -f "$2" ]; then
  head -c "$1" "$2" >"$3"
else
  echo "cut-seed.sh: $2 is missing; $3 stays empty" >&2
  : >"$3"
fi
