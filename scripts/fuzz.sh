#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan, UBSan) into build-fuzz/ and runs one target,
# or every target in turn, for the given seconds each:
#   scripts/fuzz.sh [target|all] [seconds]      (default: all, 60 s)
# Each run works on a scratch copy of its corpus in build-fuzz/corpus/<target>, so the
# repository's fuzz/corpus/<target> only grows by hand (a crash that was fixed). Crashing
# inputs land in build-fuzz/crashes/<target>/. Runs happen in a network namespace of
# their own, as the HTTP target listens on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-all}
seconds=${2:-60}
build=build-fuzz
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=1
# Crash reports with function names and lines.
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/bin/llvm-symbolizer-16}

# Largest input per target: room for a realistic input and a few mutations of it.
declare -A maxLen=(
  [json_record]=4096 [json_write]=4096 [bson_record]=4096 [multipart]=8192 [token]=1024
  [config]=2048 [csv_import]=4096 [date]=32 [device_state]=2048 [sdp_offer]=8192
  [camera_address]=512 [uipkg_archive]=16384 [ntpconf]=4096 [sqlcheck]=2048 [http_front]=16384
  [odbc_connection]=1024
)

if [ "$target" = all ]; then
  targets=($(printf '%s\n' "${!maxLen[@]}" | sort))
elif [ -n "${maxLen[$target]:-}" ]; then
  targets=("$target")
else
  echo "fuzz: unknown target $target (one of: $(printf '%s ' "${!maxLen[@]}" | xargs -n1 | sort | xargs))" >&2
  exit 2
fi

# Several runs may start side by side: one builds at a time.
mkdir -p "$build"
(
  flock 9
  bash scripts/setup.sh
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNV_FUZZ=ON -DNV_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" --target $(printf 'fuzz_%s ' "${targets[@]}")
) 9>"$build/.lock"

failed=()
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t crashes=$build/crashes/$t/
  mkdir -p "$corpus" "$crashes"
  cp -n fuzz/corpus/"$t"/* "$corpus"/
  echo "fuzz: $t for ${seconds}s" >&2
  unshare -n sh -c 'ip link set lo up && exec "$@"' sh \
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len="${maxLen[$t]}" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$crashes" "$corpus" || failed+=("$t")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: crashes in ${failed[*]} (inputs in $build/crashes/)" >&2
  exit 1
fi
