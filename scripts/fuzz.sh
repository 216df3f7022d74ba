#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in build/fuzz (clang-19; the project's libraries carry
# coverage, AddressSanitizer and UBSan too) and runs every target at the same time.
#   scripts/fuzz.sh [seconds] [jobs]
#     seconds  how long each target runs (default 20)
#     jobs     processes per target, sharing one working corpus (default 1)
#   TROVELA_FUZZ_TARGETS="dotted_quad setup_state_json" runs only those targets.
# New inputs go to build/fuzz/corpus-work/<target>/; the seeds in fuzz/corpus/ are only read.
# Prints per target: executions, seconds, crashes and coverage (libFuzzer's final "cov:").
# Exit status: 0 when nothing crashed; 1 on a crash (its input file is printed) or a run that
# failed; 2 when the build failed; 77 when clang-19 is not installed.
set -euo pipefail

seconds=${1:-20}
jobs=${2:-1}
if ! [[ $seconds =~ ^[1-9][0-9]*$ && $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds] [jobs]" >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz

if ! command -v clang-19 >/dev/null || ! command -v clang++-19 >/dev/null; then
  echo "fuzz: clang-19 is not installed; skipping"
  exit 77
fi

targets=()
if [ -n "${TROVELA_FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$TROVELA_FUZZ_TARGETS"
else
  for source in "$root"/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    targets+=("$name")
  done
fi

# One build at a time in build/fuzz (two runs may be started side by side); the runs
# themselves need no lock.
mkdir -p "$build"
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined"
flags+=" -fno-sanitize-recover=undefined"
{
  flock 9
  if ! CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DTROVELA_FUZZ=ON -DTROVELA_BUILD_SHELL=OFF -DTROVELA_WARNINGS_AS_ERRORS=ON \
    -DTROVELA_BUILD_TESTS=OFF "-DCMAKE_CXX_FLAGS=$flags" >"$build/configure.log" 2>&1; then
    cat "$build/configure.log" >&2
    echo "fuzz: configuration failed" >&2
    exit 2
  fi
  if ! ninja -C "$build" "${targets[@]/%/_fuzz}" >"$build/build.log" 2>&1; then
    cat "$build/build.log" >&2
    echo "fuzz: build failed" >&2
    exit 2
  fi
} 9>"$build/.build.lock"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

mkdir -p "$build/runs"
run=$(mktemp -d "$build/runs/$(date +%Y%m%d-%H%M%S)-XXXX")
echo "fuzz: ${#targets[@]} targets x $jobs process(es), $seconds s each; logs in $run"

now() { date +%s.%N; }
started=$(now)
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus-work/$target" "$run/$target"
  options=(-max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=4096
           -artifact_prefix="$run/$target/")
  [ -f "$root/fuzz/$target.dict" ] && options+=(-dict="$root/fuzz/$target.dict")
  # A discovery answer is one datagram read with room for 1024 bytes.
  [ "$target" = discovery_answer ] && options+=(-max_len=1024)
  for ((job = 0; job < jobs; job++)); do
    (
      status=0
      # libFuzzer ends itself after max_total_time; the outer bound covers a run stuck in a
      # single input longer than libFuzzer's own per-input time-out can catch.
      timeout --signal=INT --kill-after=30 $((seconds + 120)) \
        "$build/fuzz/${target}_fuzz" "${options[@]}" \
        "$build/corpus-work/$target" "$root/fuzz/corpus/$target" \
        >"$run/$target/job$job.log" 2>&1 || status=$?
      echo "$status" >"$run/$target/job$job.status"
      now >"$run/$target/job$job.end"
    ) &
  done
done
wait

failed=0
printf '%-20s %14s %9s %8s %6s\n' target executions seconds crashes cov
for target in "${targets[@]}"; do
  executions=0 coverage=0 ended=$started
  for ((job = 0; job < jobs; job++)); do
    log=$run/$target/job$job.log
    units=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
    executions=$((executions + ${units:-0}))
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | tr -dc 0-9 || true)
    [ "${cov:-0}" -gt "$coverage" ] && coverage=$cov
    end=$(cat "$run/$target/job$job.end")
    ended=$(echo "$end $ended" | awk '{ print ($1 > $2) ? $1 : $2 }')
  done
  mapfile -t crashes < <(find "$run/$target" -maxdepth 1 -type f \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
  printf '%-20s %14d %9.1f %8d %6d\n' "$target" "$executions" \
    "$(echo "$ended $started" | awk '{ print $1 - $2 }')" "${#crashes[@]}" "$coverage"
  for crash in "${crashes[@]}"; do
    failed=1
    echo "  CRASH input: $crash"
  done
  for ((job = 0; job < jobs; job++)); do
    status=$(cat "$run/$target/job$job.status")
    log=$run/$target/job$job.log
    if [ "$status" != 0 ]; then
      failed=1
      grep -m 3 -E 'property violated|ERROR: |SUMMARY: |runtime error' "$log" | sed 's/^/  /' || true
      echo "  exit status $status, log: $log"
    fi
  done
done
exit $failed
