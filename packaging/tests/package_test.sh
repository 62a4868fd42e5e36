#!/usr/bin/env bash
# Builds the Debian package with CPack from a configured and built tree, lets
# lintian judge it (errors fail) and checks its desktop entries and polkit
# actions, then installs, upgrades in place, removes through its uninstall
# entry and purges it in a private dpkg root, checking the files, the
# registry entries and the service's enablement there and that the machine
# itself was not touched. Before the removal the installed service runs there
# on a disk image with a volume mounted, two users' GUIs run and a task unit
# of the GUI's is enabled: afterwards no process, mount, unit or file of the
# product is left, and the GUIs quit on their close events.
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
for tool in volprobe volforge extprobe extforge metasnap tessory-update; do
  programs="$programs usr/lib/tessory/utils/$tool"
done
for program in $programs; do
  dpkg-deb --fsys-tarfile "$deb" | tar -xO "./$program" >"$work/program"
  file "$work/program" | grep -q 'stripped' && ! file "$work/program" | grep -q 'not stripped' || fail "$program not stripped"
done

# Desktop entries start their program as the desktop user, never through
# pkexec; each helper the GUI or the updater runs as root (the disk tools, the
# update's install) has a polkit action of its own (checked offline against
# polkit's DTD) that names exactly that program, and no action lets a program
# of ours show a window as root.
extracted=$work/extracted
dpkg-deb -x "$deb" "$extracted"
policy=$extracted/usr/share/polkit-1/actions/com.corvane.tessory.policy
xmllint --noout --nonet --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$policy" || fail "polkit actions"
for entry in $entries; do
  file=$extracted/usr/share/applications/$entry.desktop
  desktop-file-validate "$file" || fail "$entry.desktop"
  exec_line=$(sed -n 's/^Exec=//p' "$file")
  set -- $exec_line
  case "$1" in
    /usr/lib/tessory/*) [ -x "$extracted$1" ] || fail "$entry.desktop starts $1, which is not installed" ;;
    *) fail "$entry.desktop does not start its program as the user: $exec_line" ;;
  esac
done
for tool in volprobe volforge extprobe extforge metasnap tessory-update; do
  [ "$(grep -c "exec.path\">/usr/lib/tessory/utils/$tool</annotate>" "$policy")" = 1 ] ||
    fail "no polkit action of its own for $tool"
done
for program in tessgui Updater; do
  ! grep -q "exec.path\">/usr/lib/tessory/$program</annotate>" "$policy" || fail "a polkit action runs $program as root"
done
! grep -q "exec.allow_gui" "$policy" || fail "a polkit action lets a program of ours show a window as root"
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
         usr/lib/tessory/utils/extforge usr/lib/tessory/utils/metasnap usr/lib/tessory/utils/tessory-update \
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

# The same version again, as an upgrade would run it, while another user holds
# all it can of the registry's folder: a shared lock on every file it may open
# and a read transaction on every database among them. The upgrade's writes go
# through, and that user reads what they wrote.
chmod 0755 "$work"
setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '
import fcntl, os, sqlite3, sys, time
d = sys.argv[1]; keep = []
for n in sorted(os.listdir(d)):
    p = os.path.join(d, n)
    try: f = open(p, "rb")
    except OSError: continue
    keep.append(f)
    try: fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except OSError: pass
    try:
        c = sqlite3.connect("file:" + p + "?mode=ro", uri=True, isolation_level=None)
        c.execute("BEGIN"); c.execute("SELECT count(*) FROM sqlite_master").fetchall(); keep.append(c)
    except sqlite3.Error: pass
print("held", flush=True)
time.sleep(600)' "$root/var/lib/tessory" >"$work/holder.out" 2>&1 &
holder=$!
for _ in $(seq 300); do [ -s "$work/holder.out" ] && break; sleep 0.1; done
grep -q held "$work/holder.out" || { cat "$work/holder.out"; fail "the other user's process did not start"; }
dpkg_root -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; kill "$holder"; fail "reinstall"; }
! grep -q 'could not record' "$work/dpkg.log" || { cat "$work/dpkg.log"; kill "$holder"; fail "the registry was not written"; }
[ "$(setpriv --reuid=65534 --regid=65534 --clear-groups env TESSORY_ROOT="$root" "$root/usr/lib/tessory/tessory-registry" \
    get "$update_key" version)" = "$(dpkg-deb -f "$deb" Version)" ] || { kill "$holder"; fail "another user's registry read"; }
kill "$holder"
wait "$holder" 2>/dev/null || true

[ -d "$root/var/log/tessory" ] || fail "no log folder"

# The installed polkit actions as a real polkitd reads them: a private system
# bus, and a polkitd in a mount namespace of its own where the installed file
# stands in /usr/share/polkit-1/actions and none of the machine's rules apply.
# The service started below asks it.
polkit_pids=()
stop_polkit() { for pid in "${polkit_pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap 'stop_polkit; rm -rf "$work"' EXIT
if [ "$(id -u)" = 0 ] && [ -x /usr/lib/polkit-1/polkitd ] && command -v dbus-daemon >/dev/null && command -v unshare >/dev/null; then
  mkdir -p "$work/polkit/empty"
  cat >"$work/polkit/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$work/polkit/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_type="method_call"/>
<allow send_type="signal"/><allow send_type="method_return"/><allow send_type="error"/>
<allow receive_type="method_call"/><allow receive_type="signal"/><allow receive_type="method_return"/>
<allow receive_type="error"/></policy></busconfig>
EOF
  dbus-daemon --config-file="$work/polkit/bus.conf" --nofork --nopidfile 2>/dev/null &
  polkit_pids+=("$!")
  for _ in $(seq 300); do [ -S "$work/polkit/bus" ] && break; sleep 0.1; done
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/polkit/bus
  unshare -m --propagation private sh -c "mount --bind '$root/usr/share/polkit-1/actions' /usr/share/polkit-1/actions &&
    mount --bind '$work/polkit/empty' /etc/polkit-1/rules.d && mount --bind '$work/polkit/empty' /usr/share/polkit-1/rules.d &&
    exec /usr/lib/polkit-1/polkitd --no-debug" >"$work/polkit/polkitd.log" 2>&1 &
  polkit_pids+=("$!")
  for _ in $(seq 300); do pkaction --action-id com.corvane.tessory.mount >/dev/null 2>&1 && break; sleep 0.1; done
  # Defaults as udisks2 gives its own: mounting needs no password in the active
  # local session, everything else of the service's the administrator's.
  implicit() { pkaction --action-id "com.corvane.tessory.$1" --verbose | sed -n "s/^ *implicit $2: *//p"; }
  [ "$(implicit mount active)" = yes ] || { cat "$work/polkit/polkitd.log"; fail "polkitd does not have the mount action"; }
  for action in mount unmount-others volume-settings service-settings service-refresh; do
    for kind in any inactive; do
      [ "$(implicit $action $kind)" = auth_admin ] || fail "$action, $kind: $(implicit $action $kind)"
    done
    [ $action = mount ] || [ "$(implicit $action active)" = auth_admin_keep ] || fail "$action: $(implicit $action active)"
  done
fi

# The product in use, as a removal finds it: a real service of the installed
# programs on a disk image with a volume mounted, and the GUI's update task.
lib=$root/usr/lib/tessory
demo=$build/fixtures/apfs/demo.img
product_pids() {
  for exe in /proc/[0-9]*/exe; do
    target=$(readlink "$exe" 2>/dev/null) || continue
    case "$target" in "$lib"/* | "$root"/usr/bin/*) pid=${exe#/proc/}; echo "${pid%/exe}" ;; esac
  done
}
product_mounts() { awk -v root="$root/" 'index($2, root) == 1 { print $2 }' /proc/self/mounts; }
cleanup_product() {
  for pid in $(product_pids); do kill -KILL "$pid" 2>/dev/null || true; done
  for point in $(product_mounts); do umount -l "$point" 2>/dev/null || true; done
}
trap 'cleanup_product; stop_polkit; rm -rf "$work"' EXIT
served=no
if [ -e "$demo" ] && [ -e /dev/fuse ] && [ "$(id -u)" = 0 ]; then
  served=yes
  TESSORY_ROOT=$root TESSORY_DRIVES=$demo setsid "$lib/corvane_service" </dev/null >/dev/null 2>&1 &
  for _ in $(seq 300); do
    [ "$(cut -d' ' -f1 "$root/run/tessory/CorvaneAPFSMounter.status" 2>/dev/null)" = 4 ] && break
    sleep 0.1
  done
  TESSORY_ROOT=$root "$root/usr/bin/tesscli" /mount disk0 volume1 f /ro >"$work/cli.log" 2>&1 ||
    { cat "$work/cli.log"; fail "mount through the installed service"; }
  mountpoint -q "$root/media/tessory/F" || fail "no volume mounted"
  # Every local user reaches the installed service; polkit decides. "nobody",
  # in no session, lists and is refused the unmount of root's volume.
  if [ ${#polkit_pids[@]} -gt 0 ]; then
    as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups env TESSORY_ROOT="$root" "$@"; }
    as_nobody "$root/usr/bin/tesscli" /list >"$work/cli.log" 2>&1 || { cat "$work/cli.log"; fail "nobody's list"; }
    status=0
    as_nobody "$root/usr/bin/tesscli" /umount f >"$work/cli.log" 2>&1 || status=$?
    [ "$status" = 25 ] && grep -qx 'Not authorised' "$work/cli.log" || { cat "$work/cli.log"; fail "nobody's unmount: $status"; }
    mountpoint -q "$root/media/tessory/F" || fail "a refused unmount unmounted"
  fi
  [ -s "$root/var/log/tessory/CorvaneMounter.log" ] || fail "the service log is not in var/log/tessory"
  [ -z "$(find "$root/usr" -newer "$root/var/lib/dpkg/status" -type f)" ] || fail "files written under usr"
fi
units=$root/etc/systemd/user
mkdir -p "$units"
# As the product's task scheduler writes them (TaskSchedulerTest checks the X-Tessory- keys).
printf '[Service]\nExecStart=%s/Updater\nX-Tessory-Author=user\n' "$lib" >"$units/ZERO\x20Virirod.service"
printf '[Timer]\nOnUnitActiveSec=24h\nX-Tessory-Interval=PT24H\n[Install]\nWantedBy=timers.target\n' \
  >"$units/ZERO\x20Virirod.timer"
printf '[Service]\nExecStart=/bin/true\n' >"$units/other.service"
systemctl --root="$root" --global --quiet enable 'ZERO\x20Virirod.timer' || fail "enable the task's timer"
[ -L "$units/timers.target.wants/ZERO\x20Virirod.timer" ] || fail "the task's timer is not enabled"

# Two users' GUIs in sessions of their own, each with its runtime folder as
# logind makes it: nobody's runs as nobody, as the desktop entry starts it;
# root's runs headless, the one way root may run it. The removal closes both
# through their close events, not by a signal.
chmod 0755 "$work" "$root"
gui_pids=()
for uid in 0 65534; do
  session=$work/session-$uid runtime=$root/run/user/$uid
  mkdir -p "$session" "$runtime"
  chown "$uid:$uid" "$session" "$runtime" && chmod 0700 "$runtime"
  as_user=()
  [ "$uid" = 0 ] || as_user=(setpriv --reuid="$uid" --regid="$uid" --clear-groups --)
  (cd "$session" &&
    exec "${as_user[@]}" env -u TMPDIR XDG_RUNTIME_DIR="$runtime" TESSORY_ROOT=$root QT_QPA_PLATFORM=offscreen \
      TESSORY_ROOT_HEADLESS=1 HOME="$session" XDG_CONFIG_HOME="$session/config" XDG_CACHE_HOME="$session/cache" \
      XDG_DATA_HOME="$session/data" XDG_STATE_HOME="$session/state" \
      "$lib/tessgui" -tray </dev/null >"$session/gui.out" 2>&1) &
  gui_pids+=("$!")
done
for uid in 0 65534; do
  for _ in $(seq 300); do
    compgen -G "$root/run/user/$uid/tessory/CORVANE_APFS_UI_CLOSE_EVENT.*" >/dev/null && break
    sleep 0.1
  done
  compgen -G "$root/run/user/$uid/tessory/CORVANE_APFS_UI_CLOSE_EVENT.*" >/dev/null ||
    { cat "$work/session-$uid/gui.out"; fail "the GUI of user $uid made no close event"; }
done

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
# Nothing of the product runs or stays mounted, and its tasks are gone.
[ -z "$(product_pids)" ] || fail "still running after removal: $(product_pids | xargs ps -o pid=,args= -p)"
for pid in "${gui_pids[@]}"; do
  status=0
  wait "$pid" || status=$?
  [ "$status" = 0 ] || fail "a GUI did not quit on its close event (status $status)"
done
[ -z "$(product_mounts)" ] || fail "still mounted after removal: $(product_mounts)"
# The tasks outlive a removal: the updater removes the old version before it installs the new one.
[ -L "$units/timers.target.wants/ZERO\x20Virirod.timer" ] || fail "a plain removal dropped the GUI's task"
dpkg_root -P tessory >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "purge"; }
[ ! -e "$root/var/lib/tessory" ] || fail "purge left the state"
[ -z "$(find "$units" -name '*Virirod*')" ] || fail "task units left: $(find "$units")"
[ -e "$units/other.service" ] || fail "purge removed a unit that is not the product's"
rm "$units/other.service"
# The users' runtime folders stand for logind's, which this test made.
rm -rf "$root/run/user"
# Of the private root only dpkg's database and empty folders are left.
left=$(find "$root" -mindepth 1 -not -path "$root/var/lib/dpkg" -not -path "$root/var/lib/dpkg/*" \
         \( -not -type d -o -path "$root/media/*" -o -path "$root/run/*" -o -path "$root/var/log/*" \))
[ -z "$left" ] || fail "purge left: $left"
[ "$served" = yes ] || echo "package test: no service was run (needs root, /dev/fuse and $demo)"

machine_enabled_after=$([ -e "/$wants" ] && echo yes || echo no)
[ "$machine_enabled_before" = "$machine_enabled_after" ] || fail "the machine's own systemd configuration changed"
echo "package test passed: $(basename "$deb")"
