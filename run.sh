#!/usr/bin/env bash
# The main job: installs what Tessory needs, builds it, and runs it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/scripts/install-deps"
"$here/scripts/build"
echo
echo "Tessory is built; its programs are in $here/build/bin:"
ls "$here/build/bin" 2>/dev/null | sed 's/^/  /'
echo
echo "The service and its demo are not built yet: today this command installs the"
echo "dependencies and builds the libraries, developer tools and tests."
