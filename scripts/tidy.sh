#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over the sources under src/ and
# tools/; exits non-zero when it reports anything.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
[ -f "$build_dir/compile_commands.json" ] || cmake -S . -B "$build_dir" -G Ninja >/dev/null
# Generated protobuf headers must exist before the sources can be parsed.
cmake --build "$build_dir" -j "$(nproc)" --target s7_proto >/dev/null
mapfile -t files < <(git ls-files 'src/*.cpp' 'tools/*.cpp')
out=$(mktemp)
trap 'rm -f "$out"' EXIT
run-clang-tidy -quiet -p "$build_dir" -j "$(nproc)" "${files[@]}" >"$out" 2>/dev/null || true
if grep -E "(warning|error): " "$out" | sort -u | tee /dev/stderr | grep -q .; then
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "clang-tidy: clean (${#files[@]} files)"
