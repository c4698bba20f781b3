# Shared by the soak, benchmark and scale scripts (sourced, after `cd` to the
# repository root): their build, and a Python harness run in a work folder of
# its own. The harness stops exactly the processes it started when told to
# end; the folder goes at exit unless its keep variable is 1.

# build_targets BUILD_DIR TARGET... : the release build those scripts measure.
build_targets() {
  local dir=$1
  shift
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j "${BENCH_JOBS:-2}" --target "$@"
}

# harness_work NAME KEEP : makes $work (s7-NAME.XXXXXX) and the clean-up at
# exit; KEEP=1 keeps the folder.
harness_work() {
  harness_name=$1
  harness_keep=$2
  work=$(mktemp -d -t "s7-$1.XXXXXX")
  harness=""
  trap harness_cleanup EXIT
  trap 'exit 130' INT TERM
}

harness_cleanup() {
  trap - EXIT INT TERM
  if [ -n "$harness" ] && kill -0 "$harness" 2>/dev/null; then
    kill -TERM "$harness" 2>/dev/null || true
    wait "$harness" 2>/dev/null || true
  fi
  if [ "$harness_keep" = 1 ]; then echo "$harness_name: files kept in $work"; else rm -rf "$work"; fi
}

# run_harness COMMAND... : runs the harness in the background, so that a
# signal reaches the clean-up at once, and returns its status.
run_harness() {
  "$@" &
  harness=$!
  local status=0
  wait "$harness" || status=$?
  harness=""
  return $status
}
