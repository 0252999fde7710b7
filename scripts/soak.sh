#!/usr/bin/env bash
# Runs the whole test suite SOAK_RUNS times (default 10) while stress-ng
# keeps every core busy, then prints each test that failed with how often.
# Exits non-zero when any run had a failure.
#
#   scripts/soak.sh [build-dir]      SOAK_RUNS=N  JOBS=N  TEST_JOBS=N
#
# JOBS builds; TEST_JOBS (default three per core, as make test has it)
# runs the tests.
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${1:-${BUILD:-build}}
RUNS=${SOAK_RUNS:-10}
JOBS=${JOBS:-$(nproc)}
TEST_JOBS=${TEST_JOBS:-$((3 * $(nproc)))}
CPUS=$(nproc)

if ! [[ $RUNS =~ ^[1-9][0-9]*$ ]]; then
  echo "soak: SOAK_RUNS must be a positive number, not '$RUNS'" >&2
  exit 2
fi

bash scripts/deps.sh
[ -f "$BUILD/build.ninja" ] || cmake -S . -B "$BUILD" -G Ninja ${CMAKE_FLAGS:-} >/dev/null
cmake --build "$BUILD" -j "$JOBS"

logs="$BUILD/soak"
rm -rf "$logs"
mkdir -p "$logs"

# The load dies with this script however it ends: the trap covers normal
# exits and signals, the parent-death signal covers a SIGKILL of the script.
stress_pid=""
stop_load() {
  if [ -n "$stress_pid" ]; then
    kill -TERM "$stress_pid" 2>/dev/null || true
    wait "$stress_pid" 2>/dev/null || true
    stress_pid=""
  fi
}
trap stop_load EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

setpriv --pdeathsig TERM -- stress-ng --cpu "$CPUS" --quiet >"$logs/stress-ng.log" 2>&1 &
stress_pid=$!
sleep 1
if ! kill -0 "$stress_pid" 2>/dev/null; then
  echo "soak: stress-ng did not start:" >&2
  cat "$logs/stress-ng.log" >&2
  exit 2
fi
echo "soak: $RUNS runs of the suite, -j $TEST_JOBS, under stress-ng --cpu $CPUS (logs in $logs)"

failed_runs=0
: >"$logs/failures"
: >"$logs/where"
for ((i = 1; i <= RUNS; i++)); do
  start=$SECONDS
  rc=0
  failed_file="$BUILD/Testing/Temporary/LastTestsFailed.log"
  rm -f "$failed_file"
  bash scripts/ctest.sh "$BUILD" -j "$TEST_JOBS" --timeout 300 --output-on-failure >"$logs/run-$i.log" 2>&1 || rc=$?
  summary=$(grep -E 'tests passed, [0-9]+ tests failed' "$logs/run-$i.log" | tail -1 || true)
  printf 'soak: run %d/%d: %s (%ds)\n' "$i" "$RUNS" "${summary:-ctest exited $rc}" $((SECONDS - start))
  if ((rc != 0)); then
    ((failed_runs += 1))
    if [ -s "$failed_file" ]; then
      # Lines are "<index>:<test name>".
      cut -d: -f2- "$failed_file" | tee -a "$logs/failures" | sed 's/^/  failed: /'
      # Where the failed checks stand, for the summary.
      grep -oE '[^ ]+\.(cpp|h):[0-9]+: Failure' "$logs/run-$i.log" | sed 's/: Failure$//' >>"$logs/where" || true
    else
      echo "run $i: ctest exited $rc without naming a failed test" | tee -a "$logs/failures"
    fi
  fi
done

stop_load

if ((failed_runs == 0)); then
  echo "soak: $RUNS of $RUNS runs passed, no failures"
  exit 0
fi
echo "soak: $failed_runs of $RUNS runs had failures; count per test:"
sort "$logs/failures" | uniq -c | sort -rn
if [ -s "$logs/where" ]; then
  echo "soak: failed checks by place:"
  sort "$logs/where" | uniq -c | sort -rn
fi
exit 1
