#!/usr/bin/env bash
# tools/smoke-benchmarks fails when a benchmark reports an error, although the benchmark ends with
# status 0 then, and when one ends with a status or a signal; it runs the rest and names each
# failure. Stand-ins play the benchmarks and write the JSON report a benchmark writes.
set -euo pipefail
source "$(dirname "$0")/lib/common.bash" "$1"
repo="$(cd "$(dirname "$0")/../.." && pwd)"

# stand_in NAME ERROR [STATUS]: a benchmark whose one run reports ERROR (none: empty) and that
# ends with STATUS (a number, or "PIPE" for that signal).
stand_in() {
  local error=""
  [ -z "$2" ] || error="\"error_occurred\": true, \"error_message\": \"$2\","
  cat >"$build/bench/$1" <<SH
#!/bin/sh
for a in "\$@"; do case "\$a" in --benchmark_out=*) out="\${a#--benchmark_out=}" ;; esac; done
echo '{"benchmarks": [{"name": "BM_$1", $error "iterations": 1}]}' >"\$out"
echo "ran $1" >>"$work/ran"
case "${3:-0}" in PIPE) kill -PIPE \$\$ ;; *) exit ${3:-0} ;; esac
SH
  chmod +x "$build/bench/$1"
}
smoke() { "$repo/tools/smoke-benchmarks" "$build" >"$work/out" 2>&1; }
build="$work/build"

mkdir -p "$build/bench"
stand_in bench_a ""
stand_in bench_b ""
smoke || fail "clean benchmarks failed: $(cat "$work/out")"

stand_in bench_a "no private X server"
smoke && fail "an error passed: $(cat "$work/out")"
grep -q "bench_a reported errors" "$work/out" && grep -q "BM_bench_a: no private X server" "$work/out" ||
  fail "the error is not named: $(cat "$work/out")"
grep -qx "ran bench_b" "$work/ran" || fail "the benchmark after the failure did not run"

rm -f "$work/ran"
stand_in bench_a "" PIPE
stand_in bench_b "" 3
smoke && fail "benchmarks that ended with a signal and a status passed: $(cat "$work/out")"
grep -q "bench_a ended with status 141" "$work/out" && grep -q "bench_b ended with status 3" "$work/out" ||
  fail "the endings are not named: $(cat "$work/out")"
echo "benchmark smoke runs OK"
