#!/usr/bin/env bash
# Builds the Debian package with CPack from a configured and built tree, lets
# lintian judge it (errors fail), then installs, upgrades in place and purges it
# in a private dpkg root, checking the files and the service's enablement
# there and that the machine itself was not touched.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/tessory-package-XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/tessory_*_amd64.deb)

lintian_status=0
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || lintian_status=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
[ "$lintian_status" = 0 ] || fail "lintian reports errors"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "no dependencies from dpkg-shlibdeps"
for program in usr/lib/tessory/corvane_service usr/lib/tessory/tessgui usr/bin/tesscli; do
  dpkg-deb --fsys-tarfile "$deb" | tar -xO "./$program" >"$work/program"
  file "$work/program" | grep -q 'stripped' && ! file "$work/program" | grep -q 'not stripped' || fail "$program not stripped"
done

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
dpkg_root() { dpkg --root="$root" --force-not-root --force-script-chrootless --force-depends "$@"; }
wants=etc/systemd/system/multi-user.target.wants/corvane-service.service
machine_enabled_before=$([ -e "/$wants" ] && echo yes || echo no)

dpkg_root -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "install"; }
for f in usr/lib/tessory/corvane_service usr/lib/tessory/tessgui usr/bin/tesscli \
         usr/lib/tessory/utils/volprobe usr/lib/tessory/utils/volforge usr/lib/tessory/utils/extprobe \
         usr/lib/tessory/utils/extforge usr/lib/tessory/utils/metasnap \
         lib/systemd/system/corvane-service.service usr/share/doc/tessory/copyright; do
  [ -e "$root/$f" ] || fail "$f not installed"
done
[ -L "$root/$wants" ] || fail "the service is not enabled in the private root"
dpkg-query --root="$root" -W -f='${Status}' tessory | grep -q 'install ok installed' || fail "not installed"

# The same version again, as an upgrade would run it.
dpkg_root -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "reinstall"; }

mkdir -p "$root/var/lib/tessory" && : >"$root/var/lib/tessory/registry.db"
dpkg_root -r tessory >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "remove"; }
[ ! -e "$root/usr/lib/tessory/corvane_service" ] || fail "program left after removal"
[ ! -e "$root/$wants" ] || fail "service still enabled after removal"
[ -e "$root/var/lib/tessory/registry.db" ] || fail "a plain removal dropped the state"
dpkg_root -P tessory >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "purge"; }
[ ! -e "$root/var/lib/tessory" ] || fail "purge left the state"

machine_enabled_after=$([ -e "/$wants" ] && echo yes || echo no)
[ "$machine_enabled_before" = "$machine_enabled_after" ] || fail "the machine's own systemd configuration changed"
echo "package test passed: $(basename "$deb")"
