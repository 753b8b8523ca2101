# Sourced by the wrk benchmarks. From PIN (a taskset CPU list such as 13,14;
# empty: no pinning) sets SERVER_PIN, the prefix that runs the servers on
# those CPUs, and LOAD_PIN, the one that runs the load on every other CPU;
# both are empty without PIN. Exits when PIN leaves no CPU for the load.
SERVER_PIN=""
LOAD_PIN=""
if [ -n "${PIN:-}" ]; then
  rest=$(seq 0 $(($(nproc) - 1)) | grep -vxF "$(echo "$PIN" | tr ',' '\n')" | paste -sd, -)
  [ -n "$rest" ] || { echo "PIN=$PIN leaves no CPU for wrk" >&2; exit 2; }
  SERVER_PIN="taskset -c $PIN"
  LOAD_PIN="taskset -c $rest"
fi
