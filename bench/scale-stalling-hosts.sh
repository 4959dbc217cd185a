#!/usr/bin/env bash
# Many hosts that stall: what the program holds while it monitors them, seen
# from outside. Every host gets a loopback port of its own whose listener
# sends an SSH banner and then says nothing more, so each host's port is open
# and its login check runs ssh until the check's time-out.
#
#   bench/scale-stalling-hosts.sh [--hosts N] [--program PATH] [--mode app|dump]
#                                 [--limit FDS] [--seconds S] [--probes P]
#
# app:  starts the desktop program offscreen (monitoring on) in a temporary
#       home under `ulimit -n FDS` and samples it every 0.2 s for S seconds (or
#       until every port has seen P TCP probes): whether it stays up, and the
#       peaks of its descriptors, threads and ssh children. The listener tells
#       a TCP probe (the peer closes without a word) from ssh (the peer sends
#       its own banner) and counts both per port: the fewest and most probes a
#       port saw show whether every cycle reaches every host, whatever its
#       login check does.
# dump: runs `--dump-json` over the hosts once and reports its wall time, the
#       same peaks and how many probes the report holds, in order.
#
# Needs python3 for the listeners. Only loopback is used.
set -euo pipefail

hosts=1000
program="$(dirname "${BASH_SOURCE[0]}")/../build/bin/tidewatch"
mode=app
limit=1024
seconds=900
probes=3
while [[ $# -gt 0 ]]; do
  case $1 in
    --hosts) hosts=$2; shift 2 ;;
    --program) program=$2; shift 2 ;;
    --mode) mode=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --probes) probes=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
program=$(readlink -f "$program")

work=$(mktemp -d)
listener_pid=
program_pid=
cleanup() {
  if [[ -n $program_pid ]]; then
    kill -TERM "$program_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$program_pid" 2>/dev/null || true
  fi
  # Closing the listeners ends any ssh still waiting on them.
  [[ -n $listener_pid ]] && kill "$listener_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home/.ssh" "$work/runtime"
chmod 0700 "$work/runtime"

# One listener process for every port; it reports per-port connection counts into a file.
cat >"$work/listen.py" <<'EOF'
import asyncio, resource, sys
count, ports_file, stats_file = int(sys.argv[1]), sys.argv[2], sys.argv[3]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
probes = [0] * count  # connections closed without a byte from the peer
sshs = [0] * count    # connections whose peer spoke
held = []
async def main():
    servers, ports = [], []
    for i in range(count):
        def make(i):
            async def greet(reader, writer):
                writer.write(b"SSH-2.0-OpenSSH_9.9 stall\r\n")
                held.append(writer)
                spoke = False
                try:
                    while await reader.read(4096):
                        if not spoke:
                            spoke = True
                            sshs[i] += 1
                except ConnectionError:
                    pass
                finally:
                    if not spoke:
                        probes[i] += 1
                    held.remove(writer)
                    writer.close()
            return greet
        server = await asyncio.start_server(make(i), "127.0.0.1", 0, backlog=1024)
        servers.append(server)
        ports.append(server.sockets[0].getsockname()[1])
    with open(ports_file, "w") as f:
        f.write("\n".join(map(str, ports)) + "\n")
    while True:
        await asyncio.sleep(0.5)
        with open(stats_file + ".new", "w") as f:
            f.write("%d %d %d %d %d\n" % (sum(p >= 1 for p in probes), min(probes), max(probes), sum(sshs), len(held)))
        import os; os.replace(stats_file + ".new", stats_file)
asyncio.run(main())
EOF
python3 "$work/listen.py" "$hosts" "$work/ports" "$work/stats" &
listener_pid=$!
for _ in $(seq 1 600); do [[ -s $work/ports ]] && break; sleep 0.1; done
[[ -s $work/ports ]] || { echo "listeners did not start" >&2; exit 1; }

i=0
while read -r port; do
  printf 'Host stall%d\n    HostName 127.0.0.1\n    Port %d\n    UserKnownHostsFile /dev/null\n\n' "$i" "$port"
  i=$((i + 1))
done <"$work/ports" >"$work/home/.ssh/config"

peak_fds=0 peak_threads=0 peak_ssh=0
sample() {
  local pid=$1 fds threads ssh
  fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l) || fds=0
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || threads=0
  ssh=$(pgrep -c -P "$pid" -x ssh 2>/dev/null) || ssh=0
  ((fds > peak_fds)) && peak_fds=$fds
  ((${threads:-0} > peak_threads)) && peak_threads=$threads
  ((ssh > peak_ssh)) && peak_ssh=$ssh
  return 0
}

run_env=(env -i "PATH=$PATH" "HOME=$work/home" "XDG_RUNTIME_DIR=$work/runtime" "XDG_CONFIG_HOME=$work/home/.config"
         "XDG_DATA_HOME=$work/home/.local/share" "XDG_STATE_HOME=$work/home/.local/state" "QT_QPA_PLATFORM=offscreen"
         "USER=${USER:-root}")
start=$(date +%s.%N)
if [[ $mode == dump ]]; then
  (ulimit -n "$limit"; exec "${run_env[@]}" "$program" --dump-json >"$work/report.json" 2>"$work/stderr") &
  program_pid=$!
  while kill -0 "$program_pid" 2>/dev/null; do sample "$program_pid"; sleep 0.2; done
  status=0; wait "$program_pid" || status=$?
  program_pid=
  end=$(date +%s.%N)
  probes=$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(len(r["probes"]), all(p["alias"]=="stall%d"%i for i,p in enumerate(r["probes"])))' "$work/report.json" 2>/dev/null || echo "none")
  printf 'mode=dump hosts=%d limit=%d exit=%d wall=%.1fs probes,in-order=%s peak_fds=%d peak_threads=%d peak_ssh=%d\n' \
    "$hosts" "$limit" "$status" "$(echo "$end - $start" | bc)" "$probes" "$peak_fds" "$peak_threads" "$peak_ssh"
  tail -n 3 "$work/stderr" >&2 || true
  exit 0
fi

(ulimit -n "$limit"; exec "${run_env[@]}" "$program" >"$work/stdout" 2>"$work/stderr") &
program_pid=$!
first_all=
alive=yes
while :; do
  now=$(date +%s.%N)
  elapsed=$(echo "$now - $start" | bc)
  if ! kill -0 "$program_pid" 2>/dev/null; then alive=no; break; fi
  sample "$program_pid"
  read -r once fewest _ 2>/dev/null <"$work/stats" || { once=0; fewest=0; }
  if [[ -z $first_all && $once -ge $hosts ]]; then first_all=$elapsed; fi
  [[ $fewest -ge $probes ]] && break
  (($(echo "$elapsed > $seconds" | bc))) && break
  sleep 0.2
done
status=running
if [[ $alive == no ]]; then status=0; wait "$program_pid" || status=$?; program_pid=; fi
sleep 0.6 # the listener's next report
read -r once fewest most logins _ 2>/dev/null <"$work/stats" || { once=0; fewest=0; most=0; logins=0; }
printf 'mode=app hosts=%d limit=%d up=%s exit=%s after=%.1fs hosts_probed=%d (all by %ss) tcp_probes_per_port=%d..%d ssh_connections=%d peak_fds=%d peak_threads=%d peak_ssh=%d\n' \
  "$hosts" "$limit" "$alive" "$status" "$elapsed" "$once" "${first_all:-never}" "$fewest" "$most" "$logins" "$peak_fds" "$peak_threads" "$peak_ssh"
tail -n 3 "$work/stderr" >&2 || true
