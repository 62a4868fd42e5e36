#!/usr/bin/env bash
# Builds the Debian package with CPack from a configured and built tree, lets
# lintian judge it (errors fail) and checks its desktop entries and polkit
# actions, then installs, upgrades in place, removes through its uninstall
# entry and purges it in a private dpkg root, checking the files, the
# registry entries and the service's enablement there and that the machine
# itself was not touched.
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
programs="usr/lib/tessory/corvane_service usr/lib/tessory/tessory-net usr/lib/tessory/tessgui usr/lib/tessory/tessory-registry usr/bin/tesscli"
entries=tessory
if [ -x "$build/bin/Updater" ]; then
  programs="$programs usr/lib/tessory/Updater"
  entries="$entries tessory-updater"
fi
for tool in volprobe volforge extprobe extforge metasnap; do
  programs="$programs usr/lib/tessory/utils/$tool"
done
for program in $programs; do
  dpkg-deb --fsys-tarfile "$deb" | tar -xO "./$program" >"$work/program"
  file "$work/program" | grep -q 'stripped' && ! file "$work/program" | grep -q 'not stripped' || fail "$program not stripped"
done

# Desktop entries start their program through pkexec, and a polkit action
# (checked offline against polkit's DTD) lets exactly that program show windows.
extracted=$work/extracted
dpkg-deb -x "$deb" "$extracted"
policy=$extracted/usr/share/polkit-1/actions/com.corvane.tessory.policy
xmllint --noout --nonet --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$policy" || fail "polkit actions"
for entry in $entries; do
  file=$extracted/usr/share/applications/$entry.desktop
  desktop-file-validate "$file" || fail "$entry.desktop"
  exec_line=$(sed -n 's/^Exec=//p' "$file")
  set -- $exec_line
  [ "$1" = pkexec ] || fail "$entry.desktop does not start through pkexec: $exec_line"
  grep -q "exec.path\">$2</annotate>" "$policy" || fail "no polkit action for $2"
done
[ -e "$extracted/usr/share/icons/hicolor/64x64/apps/tessory.png" ] || fail "no icon"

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
[ -d "$root/var/lib/tessory/ProgramData" ] || fail "no ProgramData folder"

# The registry entries the updater reads: the installed version and the uninstall entry.
registry() { TESSORY_ROOT=$root "$build/bin/tessory-registry" "$@"; }
update_key='SOFTWARE\Corvane Software\Tessory by Corvane Software (Preview)\Update'
uninstall_key='SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\tessory'
[ "$(registry get "$update_key" version)" = "$(dpkg-deb -f "$deb" Version)" ] || fail "registry version"
[ "$(registry get "$uninstall_key" DisplayName)" = 'Tessory by Corvane Software (Preview)' ] || fail "DisplayName"
uninstall=$(registry get "$uninstall_key" UninstallString) || fail "no UninstallString"
[ "$uninstall" = "\"$root/usr/lib/tessory/tessory-uninstall\"" ] || fail "UninstallString: $uninstall"

# The same version again, as an upgrade would run it.
dpkg_root -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "reinstall"; }

mkdir -p "$root/var/lib/tessory" && : >"$root/var/lib/tessory/registry.db"
# The removal as the updater runs it: the uninstall entry's command with the installer's options.
eval "set -- $uninstall"
! "$1" /quiet >/dev/null 2>&1 || fail "the uninstall command took an option it does not know"
dpkg-query --root="$root" -W -f='${Status}' tessory | grep -q 'install ok installed' || fail "removed despite a bad option"
"$1" /qr /norestart >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "remove through the uninstall entry"; }
dpkg-query --root="$root" -W -f='${Status}' tessory 2>/dev/null | grep -q 'install ok installed' && fail "still installed"
! registry get "$update_key" version >/dev/null || fail "the version stayed in the registry after removal"
! registry get "$uninstall_key" DisplayName >/dev/null || fail "the uninstall entry stayed after removal"
[ ! -e "$root/usr/lib/tessory/corvane_service" ] || fail "program left after removal"
[ ! -e "$root/$wants" ] || fail "service still enabled after removal"
[ -e "$root/var/lib/tessory/registry.db" ] || fail "a plain removal dropped the state"
dpkg_root -P tessory >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "purge"; }
[ ! -e "$root/var/lib/tessory" ] || fail "purge left the state"

machine_enabled_after=$([ -e "/$wants" ] && echo yes || echo no)
[ "$machine_enabled_before" = "$machine_enabled_after" ] || fail "the machine's own systemd configuration changed"
echo "package test passed: $(basename "$deb")"
