#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in ./build-fuzz, replays every
# saved regression and corpus input, then fuzzes each target for a while.
#   bash scripts/run-fuzz.sh [SECONDS_PER_TARGET]     (default 20)
# Fuzzing works on a copy of fuzz/corpus in a temporary folder, so the tree is
# left as it is. A crash input is kept in build-fuzz/crashes/<target>/; once
# the fault is fixed, copy it to fuzz/regressions/<target>/ so it is replayed
# from then on. Exits non-zero when any target crashed. Installs nothing: it
# needs clang, libclang-rt (libFuzzer) and cmake.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-20}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || (( seconds < 1 )); then
    echo "usage: $0 [SECONDS_PER_TARGET]" >&2
    exit 2
fi
targets=(profile render codepage telnet)
build=build-fuzz

CC=clang CXX=clang++ cmake -S fuzz -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j2

# The settings target writes its file under TMPDIR; a memory-backed one keeps
# the per-run fsync() cheap.
work="$(mktemp -d "${TMPDIR:-$( [[ -w /dev/shm ]] && echo /dev/shm || echo /tmp )}/quillon-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

failed=()

# Replays every regression and corpus input once.
for t in "${targets[@]}"; do
    inputs=()
    for dir in "fuzz/regressions/$t" "fuzz/corpus/$t"; do
        [[ -d "$dir" ]] && mapfile -t -O "${#inputs[@]}" inputs < <(find "$dir" -type f ! -name '.*' | sort)
    done
    (( ${#inputs[@]} )) || continue
    echo "== replay $t: ${#inputs[@]} inputs"
    if ! "$build/${t}_fuzz" -artifact_prefix="$work/" "${inputs[@]}" >"$work/replay-$t.log" 2>&1; then
        cat "$work/replay-$t.log"
        failed+=("$t (replay)")
    fi
done

for t in "${targets[@]}"; do
    corpus="$work/corpus-$t"
    crashes="$build/crashes/$t"
    mkdir -p "$corpus" "$crashes"
    cp -r "fuzz/corpus/$t/." "$corpus/" 2>/dev/null || true
    dict=()
    [[ -f "fuzz/$t.dict" ]] && dict=(-dict="fuzz/$t.dict")
    echo "== fuzz $t for ${seconds}s"
    if ! "$build/${t}_fuzz" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" >"$work/fuzz-$t.log" 2>&1; then
        tail -n 60 "$work/fuzz-$t.log"
        failed+=("$t")
    else
        grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/fuzz-$t.log" || true
    fi
done

if (( ${#failed[@]} )); then
    echo "FUZZING FAILED: ${failed[*]} (new crash inputs are in $build/crashes/)" >&2
    exit 1
fi
echo "fuzzing passed: ${targets[*]}"
