#!/usr/bin/env bash
# Checks a built .deb the way Debian's tools see it: its contents, the desktop entry
# (desktop-file-validate), the systemd user unit (systemd-analyze verify) and lintian's
# warnings and errors. A tool that is missing is named and skipped; anything it finds fails.
#   check_deb.sh PACKAGE.deb
set -euo pipefail
deb=${1:?usage: check_deb.sh PACKAGE.deb}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
root=$work/root
failed=0
fail() { echo "check_deb: $*" >&2; failed=1; }

for path in usr/bin/trovela usr/share/trovela/ui/splash.html usr/share/trovela/ui/setup.html \
  usr/share/trovela/ui/assets/logo.png usr/share/trovela/certs/cacert.pem \
  usr/share/applications/trovela.desktop usr/lib/systemd/user/trovela.service \
  usr/share/man/man1/trovela.1.gz usr/share/doc/trovela/copyright usr/share/doc/trovela/changelog.gz \
  etc/apparmor.d/trovela; do
  [ -e "$root/$path" ] || fail "missing /$path"
done
for size in 16 22 24 32 48 64 128 256; do
  icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/trovela.png
  if [ ! -e "$icon" ]; then fail "missing the ${size}x${size} icon"; continue; fi
  # A PNG's width and height are the big-endian words at bytes 16 and 20.
  read -r width height < <(od -An -tu1 -j16 -N8 "$icon" |
    awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
  [ "$width" = "$size" ] && [ "$height" = "$size" ] || fail "icon ${size}x${size} is ${width}x${height}"
done
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libssl3; do
  [[ "$depends" == *"$library"* ]] || fail "Depends lacks $library: $depends"
done

if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/usr/share/applications/trovela.desktop" || fail "desktop entry"
else
  echo "check_deb: desktop-file-validate missing (desktop-file-utils); skipped"
fi
unit=$root/usr/lib/systemd/user/trovela.service
grep -qx 'ExecStart=/usr/bin/trovela' "$unit" || fail "the unit does not start /usr/bin/trovela"
grep -qx 'Restart=on-failure' "$unit" || fail "the unit does not restart on failure"
# The sandbox failure's status (78) needs a person, not another start.
grep -qx 'RestartPreventExitStatus=78' "$unit" || fail "the unit restarts after status 78"

# The AppArmor profile: a conffile, for /usr/bin/trovela with user namespaces, loaded by a
# postinst that never fails the install (checked for syntax only: loading it here would change
# the host's policy).
control=$work/control
dpkg-deb -e "$deb" "$control"
grep -qx '/etc/apparmor.d/trovela' "$control/conffiles" 2>/dev/null ||
  fail "/etc/apparmor.d/trovela is no conffile"
profile=$root/etc/apparmor.d/trovela
grep -q '^profile trovela /usr/bin/trovela flags=(unconfined) {' "$profile" ||
  fail "the AppArmor profile does not name /usr/bin/trovela unconfined"
grep -q '^  userns,' "$profile" || fail "the AppArmor profile does not allow user namespaces"
if [ -x "$control/postinst" ]; then
  sh -n "$control/postinst" || fail "postinst syntax"
  grep -q 'apparmor_parser' "$control/postinst" || fail "postinst does not load the profile"
else
  fail "no executable postinst"
fi
if command -v systemd-analyze >/dev/null; then
  # The unit as installed, with its program looked for in the unpacked tree.
  sed "s|^ExecStart=/usr/bin/trovela|ExecStart=$root/usr/bin/trovela|" "$unit" >"$work/trovela.service"
  systemd-analyze verify --man=no "$work/trovela.service" || fail "systemd unit"
else
  echo "check_deb: systemd-analyze missing; skipped"
fi
if command -v lintian >/dev/null; then
  # As root lintian says it would rather not run; the notice is not a finding.
  lintian --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2) ||
    fail "lintian"
else
  echo "check_deb: lintian missing; skipped"
fi
exit $failed
