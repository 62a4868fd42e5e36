#!/usr/bin/env bash
# Makes the packages the install tests run: the product's real package (the
# "old" version, as CPack builds it) and the same package as a newer version,
# once plainly and once with a postinst that leaves a restart request behind,
# the way packages that need a restart do.
#   make_test_packages.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out/cpack" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; exit 1; }
old=$(ls "$out"/cpack/tessory_*_amd64.deb)
cp "$old" "$out/tessory-old.deb"
old_version=$(dpkg-deb -f "$old" Version)

# new_version VERSION DIR: the old package unpacked, its version raised.
repack() {
  local version=$1 dir=$2
  dpkg-deb -R "$old" "$dir"
  sed -i "s/^Version: .*/Version: $version/" "$dir/DEBIAN/control"
  grep -q "version \"$old_version\"" "$dir/DEBIAN/postinst"
  sed -i "s/version \"$old_version\"/version \"$version\"/" "$dir/DEBIAN/postinst"
}
repack 2.0.0 "$out/new"
dpkg-deb --root-owner-group -Zgzip -z1 -b "$out/new" "$out/tessory-new.deb" >/dev/null

repack 2.0.0 "$out/restart"
sed -i 's|^exit 0$|mkdir -p "$DPKG_ROOT/run" \&\& touch "$DPKG_ROOT/run/reboot-required"\nexit 0|' "$out/restart/DEBIAN/postinst"
grep -q reboot-required "$out/restart/DEBIAN/postinst"
dpkg-deb --root-owner-group -Zgzip -z1 -b "$out/restart" "$out/tessory-new-restart.deb" >/dev/null
rm -rf "$out/new" "$out/restart" "$out/cpack"
echo "test packages in $out"
