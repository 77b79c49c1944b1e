#!/usr/bin/env bash
# Builds Zandrel optimised (Release, with the benchmarks) and runs every
# benchmark program of the build (bench/bench_*), one after the other, each
# bounded by a time-out. Each prints its table and, on lines that begin with
# "ratio:", its figures against its reference measured in the same run; a
# summary of every bench's ratios ends the run.
#
#   scripts/bench.sh           every bench, its full workload
#   scripts/bench.sh --quick   every bench once on its smallest workload: it
#                              shows that the benches work, not how fast
#
# The run fails (non-zero) when a bench ends with an error or a skip, says
# nothing was measured, or runs past its time-out.
#
# ZAN_BUILD_DIR names the build tree (build/rel); ZAN_SKIP_BUILD=1 runs what
# it holds without installing or building; ZAN_BENCH_FILTER runs only the
# benches whose program name matches the extended regular expression.
# Benches that draw get an Xvfb of this run's own.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZAN_BUILD_DIR:-$top/build/rel}
quick=0
for arg in "$@"; do
  case "$arg" in
  --quick) quick=1 ;;
  *) echo "usage: scripts/bench.sh [--quick]" >&2; exit 2 ;;
  esac
done

if [ "${ZAN_SKIP_BUILD:-0}" != 1 ]; then
  bash "$top/scripts/deps.sh"
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZAN_SANITIZE=OFF -DZAN_TESTS=OFF -DZAN_BENCH=ON
  cmake --build "$build" --parallel "$(nproc)"
fi

# The benches are whatever the build made: a new bench/bench_*.cpp is picked up.
mapfile -t benches < <(find "$build/bench" -maxdepth 1 -type f -name 'bench_*' -perm -u+x | sort)
if [ -n "${ZAN_BENCH_FILTER:-}" ]; then
  mapfile -t benches < <(printf '%s\n' "${benches[@]}" | grep -E "/[^/]*(${ZAN_BENCH_FILTER})[^/]*$" || true)
fi
if [ ${#benches[@]} = 0 ]; then
  echo "bench: no benchmark programs in $build/bench" >&2
  exit 1
fi

if [ "$quick" = 1 ]; then
  # The benches read ZAN_BENCH_QUICK for their own workloads; the rest run
  # each case for a moment.
  export ZAN_BENCH_QUICK=1
  flags=(--benchmark_min_time=0.01)
  limit=${ZAN_BENCH_TIMEOUT:-120}
else
  flags=()
  limit=${ZAN_BENCH_TIMEOUT:-1800}
fi

# A display of the run's own, numbered from the build tree's path apart from
# the tests' displays; it goes when the run ends.
display=":$(( 0x$(printf '%s' "$build" | md5sum | cut -c1-6) % 9000 + 30100 ))"
xvfbPid=$build/bench-xvfb.pid
bash "$top/scripts/xvfb.sh" start "$display" "$xvfbPid"
trap 'bash "$top/scripts/xvfb.sh" stop "$xvfbPid"' EXIT
export DISPLAY=$display

results=$build/bench-results
rm -rf "$results"
mkdir -p "$results"
failed=()
start=$SECONDS
for program in "${benches[@]}"; do
  name=$(basename "$program")
  echo "== $name"
  status=0
  # The bench's own folder is bench/, as when run by hand; on a time-out it
  # gets SIGTERM (which ends its children too), and SIGKILL 10 s later.
  (cd "$build/bench" && timeout -k 10 "$limit" "$program" "${flags[@]}") 2>&1 | tee "$results/$name.out" ||
    status=${PIPESTATUS[0]}
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    echo "error: $name ran past its time-out of ${limit}s" | tee -a "$results/$name.out"
  fi
  [ "$status" = 0 ] || failed+=("$name (status $status)")
done

echo
echo "== ratios against the references of the same run (${#benches[@]} benches in $((SECONDS - start))s)"
for program in "${benches[@]}"; do
  name=$(basename "$program")
  grep -h '^ratio: ' "$results/$name.out" | sed "s/^ratio: /$name: /" || true
done
if [ ${#failed[@]} != 0 ]; then
  echo
  echo "== failed: ${failed[*]}" >&2
  grep -h '^error: ' "$results"/*.out >&2 || true
  exit 1
fi
