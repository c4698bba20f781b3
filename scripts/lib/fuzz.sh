# Shared by fuzz-smoke.sh and fuzz-long.sh (sourced, after `cd` to the
# repository root).

# fuzz_build BUILD_DIR JOBS : configures the clang build with the address and
# undefined-behaviour sanitizers, sets `targets` to FUZZ_TARGETS or every
# s7_fuzz_* target, builds them and sets the sanitizers' options. Exits 1
# when there is no target.
fuzz_build() {
  local dir=$1 jobs=$2
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  cmake -S . -B "$dir" -G Ninja -DS7_FUZZ=ON -DS7_BUILD_TESTS=OFF -DS7_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  if [ -n "${FUZZ_TARGETS:-}" ]; then
    read -r -a targets <<<"$FUZZ_TARGETS"
  else
    mapfile -t targets < <(cmake --build "$dir" --target help | sed -n 's/^\(s7_fuzz_[A-Za-z0-9_]*\):.*/\1/p' | sort)
  fi
  if [ ${#targets[@]} -eq 0 ]; then
    echo "FAIL: no fuzz targets found"
    exit 1
  fi
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
}
