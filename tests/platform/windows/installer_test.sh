#!/usr/bin/env bash
# The setup program as a shop runs it: a silent install (/S) into a fresh Wine prefix of this
# test's own, then what it left: the program and its pages in the user's programs folder, the
# Start menu entry, the Run value (start with the session) and the uninstall entry; the
# installed trovela.exe started from there without a console, as the Start menu starts it (its
# message box answered, its lines in its log file); the uninstaller, which leaves none of it
# behind. Then once more with /NOAUTOSTART, which leaves the Run value out, and with /ALLUSERS
# (Wine's user has administrator rights), which installs into Program Files for every user.
#   installer_test.sh BUILD_DIR SETUP_EXE OUTPUT_TEST_EXE
# Only this prefix's wineserver is ever waited for or stopped (WINEPREFIX below). The prefix's
# desktop takes an X display of its own (a private Xvfb), so that it never disturbs the windows
# of the Wine session the other tests share; without Xvfb the test skips (77).
set -u
build=$(cd "${1:?build directory}" && pwd)
setup=${2:?trovela-setup.exe}
output_test=${3:?trovela_windows_output_test.exe}

work="$build/installer-test"
export WINEPREFIX="$work/prefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}
# Every Wine command's output goes to a file: the wineserver it starts inherits that, never the
# caller's pipes. The server ends a few seconds after the prefix's last program; waiting for it
# is waiting for every program of the prefix (the uninstaller runs on from a copy of itself).
# Now and then Wine ends a program it is starting before any of its code ran, with a failure
# and nothing written (see with_wine_display.sh): such a run is started once more, and named in
# BUILD_DIR/wine-restarts.log.
wine_run() {  # wine_run LOG COMMAND...
  local log="$work/$1"
  shift
  local before
  before=$(stat -c %s "$log" 2>/dev/null || echo 0)
  timeout 300 "$@" >>"$log" 2>&1 </dev/null
  local status=$?
  if [ $status -ne 0 ] && [ "$(stat -c %s "$log" 2>/dev/null || echo 0)" = "$before" ]; then
    echo "$(date '+%F %T') installer_test: Wine ended $(basename "${!#}") with status $status" \
         "before it wrote anything; started once more" >>"$build/wine-restarts.log"
    WINEDEBUG=err+all timeout 300 "$@" >>"$log" 2>&1 </dev/null
    status=$?
  fi
  return $status
}
settle() { timeout 120 wineserver -w >/dev/null 2>&1 </dev/null; }
xvfb_pid=""
stop_prefix() {
  wineserver -k >/dev/null 2>&1 </dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
}
trap stop_prefix EXIT

rm -rf "$work"
mkdir -p "$work"
if ! command -v Xvfb >/dev/null; then
  echo "installer_test: Xvfb is missing: skipped"
  exit 77
fi
# shellcheck source=../../support/xvfb.sh
. "$(dirname "$0")/../../support/xvfb.sh"
if ! start_xvfb "$work/xvfb.log"; then
  echo "installer_test: Xvfb did not start (see $work/xvfb.log): skipped"
  exit 77
fi
xvfb_pid=$XVFB_PID
export DISPLAY=$XVFB_DISPLAY
echo "installer_test: a fresh Wine prefix in $WINEPREFIX"
if ! wine_run wineboot.log wineboot -i; then
  echo "installer_test: wineboot failed (see $work/wineboot.log)"
  exit 1
fi
settle

user=$(id -un)
profile="$WINEPREFIX/drive_c/users/$user"
install_dir="$profile/AppData/Local/Programs/Trovela"
install_dir_windows="C:\\users\\$user\\AppData\\Local\\Programs\\Trovela"
shortcut="$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Trovela.lnk"
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Trovela'

reg_value() {  # reg_value KEY NAME: the value's data, or nothing when it is not there
  wine reg query "$1" /v "$2" 2>/dev/null </dev/null | tr -d '\r' |
    sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
is_file() { [ -f "$1" ]; }
is_gone() { [ ! -e "$1" ]; }
run_value_names_program() { [ "$(reg_value "$run_key" Trovela)" = "\"$install_dir_windows\\bin\\trovela.exe\"" ]; }
no_run_value() { [ -z "$(reg_value "$run_key" Trovela)" ]; }
uninstall_entry_has_version() { [ "$(reg_value "$uninstall_key" DisplayVersion)" = "$TROVELA_VERSION" ]; }
no_uninstall_entry() { ! wine reg query "$uninstall_key" >/dev/null 2>&1 </dev/null; }

# What the profile holds, but for what the program itself writes (its data and log folder)
# and the temporary folder.
profile_files() {
  (cd "$profile" && find . | grep -v -e '^\./AppData/Local/trovela' -e '^\./Temp' | sort)
}
same_profile_as_before() { diff <(echo "$before") <(profile_files) >&2; }

uninstall() {  # uninstall [/ALLUSERS]
  wine_run uninstall.log wine "$install_dir_windows\\uninstall.exe" /S "$@"
  settle
  check "the installation folder is gone" is_gone "$install_dir"
  check "the Start menu entry is gone" is_gone "$shortcut"
  check "the Run value is gone" no_run_value
  check "the uninstall entry is gone" no_uninstall_entry
  check "nothing else of setup's left in the profile" same_profile_as_before
}

before=$(profile_files)
started=$(date +%s.%N)
wine_run setup.log wine "$setup" /S
status=$?
settle
echo "installer_test: silent install took $(echo "$(date +%s.%N) - $started" | bc) s (status $status)"
check "setup /S ends with status 0" [ "$status" = 0 ]
check "trovela.exe in the user's programs folder" is_file "$install_dir/bin/trovela.exe"
check "the local pages beside it" is_file "$install_dir/share/trovela/ui/setup.html"
check "the logo among them" is_file "$install_dir/share/trovela/ui/assets/logo.png"
check "the uninstaller" is_file "$install_dir/uninstall.exe"
check "the Start menu entry" is_file "$shortcut"
check "the Run value names the installed program" run_value_names_program
check "the uninstall entry carries the version" uninstall_entry_has_version

echo "installer_test: the installed trovela.exe, started without a console"
TROVELA_EXECUTABLE_UNDER_TEST="$install_dir_windows\\bin\\trovela.exe" \
  wine_run installed-program.log wine "$output_test"
status=$?
check "the installed program starts, shows its box and writes its log" [ "$status" = 0 ]
[ "$status" = 0 ] || cat "$work/installed-program.log"
settle
uninstall

wine_run setup.log wine "$setup" /S /NOAUTOSTART
settle
check "/NOAUTOSTART: installed" is_file "$install_dir/bin/trovela.exe"
check "/NOAUTOSTART: no Run value" no_run_value
uninstall

install_dir="$WINEPREFIX/drive_c/Program Files/Trovela"
install_dir_windows='C:\Program Files\Trovela'
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Trovela.lnk"
run_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Trovela'
wine_run setup.log wine "$setup" /S /ALLUSERS
settle
check "/ALLUSERS: trovela.exe in Program Files" is_file "$install_dir/bin/trovela.exe"
check "/ALLUSERS: the common Start menu entry" is_file "$shortcut"
check "/ALLUSERS: the machine's Run value names the program" run_value_names_program
check "/ALLUSERS: the machine's uninstall entry" uninstall_entry_has_version
uninstall /ALLUSERS

if [ "$failures" -gt 0 ]; then
  echo "installer_test: $failures check(s) failed; the prefix's logs are in $work"
  exit 1
fi
echo "installer_test: all checks passed"
