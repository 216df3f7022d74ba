#!/usr/bin/env bash
# Runs clang-tidy-19 (the checks of .clang-tidy) over the translation units of src/ and tools/
# in the dev build's compile database, in parallel, and exits non-zero on any finding.
#   scripts/clang-tidy.sh                 every unit of src/ and tools/
#   scripts/clang-tidy.sh FILE...         those files only (.cpp files of the database)
#   scripts/clang-tidy.sh --fix [--checks=GLOB] [FILE...]
#                                         applies the fix-its instead (run-clang-tidy-19 and
#                                         clang-apply-replacements-19, each edit once), e.g.
#                                         --checks=-*,readability-identifier-naming renames
# The database is the Linux build's: the Windows-only files (*_windows.cpp) are not in it and
# are named as skipped; the Windows build checks them with its own compiler.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${TROVELA_TIDY_BUILD:-build/dev}
tidy=${CLANG_TIDY:-clang-tidy-19}
command -v "$tidy" >/dev/null || { echo "clang-tidy: $tidy not found (scripts/install-deps.sh installs it)" >&2; exit 2; }
start=$(date +%s)
fix=0
checks=()
while [ $# -gt 0 ]; do
  case $1 in
    --fix) fix=1; shift ;;
    --checks=*) checks=("-checks=${1#--checks=}"); shift ;;
    *) break ;;
  esac
done
# Findings in our own headers count, those of the build tree's generated files and of system
# headers do not. Debian's Asio (1.24) sees clang's C++20 coroutines only when told
# (ASIO_HAS_CO_AWAIT); g++, which builds the code, needs nothing.
headers="^$root/(src|tools)/"
generated="^$root/build"
asio=-DASIO_HAS_CO_AWAIT=1

if [ ! -f "$build/compile_commands.json" ]; then
  cmake --preset dev >/dev/null || { echo "clang-tidy: cannot configure the dev build" >&2; exit 2; }
fi

# The units to check: those named, or every unit of the database under src/ and tools/.
mapfile -t units < <(python3 - "$root" "$build/compile_commands.json" "$@" <<'EOF'
import json, os, sys
root, database, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
entries = json.load(open(database))
known = {os.path.realpath(os.path.join(e["directory"], e["file"])) for e in entries}
if wanted:
    for name in wanted:
        path = os.path.realpath(name)
        if path in known:
            print(path)
        else:
            print(f"clang-tidy: {name} is not a unit of {database}, skipped", file=sys.stderr)
else:
    for path in sorted(known):
        rel = os.path.relpath(path, root)
        if rel.startswith(("src/", "tools/")):
            print(path)
EOF
)
if [ $# -eq 0 ]; then
  # Name the sources the Linux database cannot check.
  mapfile -t skipped < <(comm -23 <(git ls-files 'src/*.cpp' 'tools/*.cpp' | sort) \
                                  <(printf '%s\n' "${units[@]#"$root/"}" | sort))
  [ ${#skipped[@]} -gt 0 ] && echo "clang-tidy: not in the Linux build, skipped: ${skipped[*]}"
fi
if [ ${#units[@]} -eq 0 ]; then
  echo "clang-tidy: no unit to check"
  [ $# -gt 0 ]  # named files that are not units: nothing to do; none found at all: broken
  exit
fi

if [ $fix = 1 ]; then
  run-clang-tidy-19 -p "$build" -quiet -fix -clang-tidy-binary "$(command -v "$tidy")" \
    -clang-apply-replacements-binary "$(command -v clang-apply-replacements-19)" "${checks[@]}" \
    -header-filter "$headers" -exclude-header-filter "$generated" \
    -extra-arg=-Wno-unknown-warning-option -extra-arg="$asio" \
    -j "${TIDY_JOBS:-$(nproc)}" "${units[@]}" >/dev/null
  # (its exit status tells only that findings were there, fixed or not: run again to see)
  echo "clang-tidy: fix-its applied to ${#units[@]} unit(s) in $(( $(date +%s) - start )) s" \
       "(run clang-format-19 on the changed files)"
  exit 0
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
jobs=${TIDY_JOBS:-$(nproc)}
# Each unit writes its own log; a header's findings repeat once per unit that includes it and
# are counted once below.
printf '%s\n' "${units[@]}" |
  xargs -d '\n' -P "$jobs" -n1 sh -c '
    log="$2/$(echo "$6" | tr / _).log"
    "$0" -p "$1" --quiet --header-filter="$3" --exclude-header-filter="$4" \
      --extra-arg=-Wno-unknown-warning-option --extra-arg="$5" "$6" >"$log" 2>&1 ||
      echo "$6" >>"$log.failed"' "$tidy" "$build" "$out" "$headers" "$generated" "$asio"
status=0
findings=$(cat "$out"/*.log 2>/dev/null | grep -E '^[^ ]+:[0-9]+:[0-9]+: (error|warning):' | sort -u)
if [ -n "$findings" ]; then
  echo "$findings" | sed "s|^$root/||"
  count=$(echo "$findings" | wc -l)
  echo "clang-tidy: $count finding(s); full output:"
  cat "$out"/*.log | grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated|^Suppressed|^Use -header-filter|^Error while processing' | head -400
  status=1
elif ls "$out"/*.failed >/dev/null 2>&1; then
  echo "clang-tidy: these units could not be checked:"
  cat "$out"/*.failed
  cat "$out"/*.log
  status=1
fi
echo "clang-tidy: ${#units[@]} unit(s) in $(( $(date +%s) - start )) s"
exit $status
