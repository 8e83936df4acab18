#!/usr/bin/env bash
# Builds the project with a sanitizer into a folder of its own and runs the whole suite
# under it, inside a private network namespace:
#   bash scripts/sanitize.sh address   # AddressSanitizer, LeakSanitizer, UBSan: build-asan/
#   bash scripts/sanitize.sh thread    # ThreadSanitizer: build-tsan/
# Further arguments go to ctest (e.g. -R test_task). Every instrumented process (the test
# binaries and the nvserver and nvgitclone they start, whose output the tests keep or
# drop) writes its reports into <build>/sanitizer-logs, and any report there fails the
# run whatever the tests said. Tests scale their time bounds by NV_TIME_SCALE (set here,
# unless given); NV_TEST_JOBS sets ctest's parallelism (6).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
kind=${1:-}
[ $# -gt 0 ] && shift
case "$kind" in
  address)
    dir=build-asan
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    scale=${NV_TIME_SCALE:-4}
    ;;
  thread)
    dir=build-tsan
    flags="-fsanitize=thread -fno-omit-frame-pointer"
    scale=${NV_TIME_SCALE:-10}
    ;;
  *)
    echo "usage: $0 address|thread [ctest arguments]" >&2
    exit 2
    ;;
esac

bash scripts/setup.sh
ferretdb=$(bash scripts/ferretdb.sh)
config=(-DNV_FERRETDB="$ferretdb" -DNV_GO="$(bash scripts/go.sh)" -DNV_TEST_TIMEOUT=$((600 * scale))
        -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags"
        -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags")
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${config[@]}"
else
  cmake -S . -B "$dir" "${config[@]}" >/dev/null
fi
nice -n 5 cmake --build "$dir"

logs=$root/$dir/sanitizer-logs
rm -rf "$logs"
mkdir -p "$logs"
supp=$root/scripts/sanitize
export NV_TIME_SCALE=$scale
# GLib's slice allocator reuses memory without malloc and free, which hides use after free
# from AddressSanitizer and makes reused blocks look shared to ThreadSanitizer.
export G_SLICE=always-malloc
if [ "$kind" = address ]; then
  # Whole stacks for allocations, so a leak shows who made it (and lsan.supp can tell a
  # library's own leaks from ours).
  export ASAN_OPTIONS="log_path=$logs/asan:halt_on_error=1:detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=30"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1:halt_on_error=1"
else
  # tsan.supp, and one called_from_lib line per installed GStreamer plugin (see there).
  tsan_supp=$root/$dir/tsan.supp
  {
    cat "$supp/tsan.supp"
    for plugin in "$(pkg-config --variable=pluginsdir gstreamer-1.0)"/*.so; do
      echo "called_from_lib:gstreamer-1.0/${plugin##*/}"
    done
  } > "$tsan_supp"
  # Every report, not only the first: the run fails at the end if there was any.
  export TSAN_OPTIONS="log_path=$logs/tsan:halt_on_error=0:exitcode=66:second_deadlock_stack=1:suppressions=$tsan_supp:print_suppressions=0"
fi

start=$(date +%s)
status=0
unshare -n bash -c '
  set -e
  ip link set lo up
  ip route add 224.0.0.0/4 dev lo
  cd "$1" && shift && nice -n 5 ctest --output-on-failure -j "${NV_TEST_JOBS:-6}" "$@"' bash "$dir" "$@" || status=$?
echo "sanitize: $kind run took $(( $(date +%s) - start )) s"

reports=$(find "$logs" -type f -size +0 | sort)
if [ -n "$reports" ]; then
  for f in $reports; do
    echo "===== $f"
    cat "$f"
  done
  echo "sanitize: $(echo "$reports" | wc -l) process(es) reported findings (in $logs)" >&2
  exit 1
fi
exit "$status"
