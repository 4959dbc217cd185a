#!/usr/bin/env bash
# What of the program's ssh is left after it ends, for each way it can end.
# In a network namespace of its own (the program is clicked, and only
# loopback exists there), with a temporary home:
#   - a loopback sshd: host "box", and "jump", the jump host of "lab", whose
#     tunnel (a LocalForward through the jump host) is wanted;
#   - N hosts whose port sends an SSH banner and then says nothing (their
#     login checks run until the check's time-out);
#   - "Host *" with "ControlMaster auto", a ControlPath in the home and
#     "ControlPersist 60".
# Once the tunnel, its hop and some login checks run, the remote-control tab
# runs the custom command "sleep 40; echo done" on box; then the program is
# ended one way, and 5 s later the ssh processes that read a file of the home
# (every run and hop of the program's does) or serve a master there are
# counted.
#
#   bench/quit-leftovers.sh [--program PATH] [--stalling N] [--ways "ctrlq popover sigterm sigkill sigsegv"]
#
# Needs Xvfb, xdotool, openbox and tint2 (a tray, for the popover's quit),
# python3 and sshd. The clicks assume the main window's default size
# (1120x740). TIDEWATCH_QUIT_DEBUG=1 keeps a screenshot of the moment before
# each quit in /tmp/tidewatch-quit-<way>.xwd.
set -euo pipefail

program="$(dirname "${BASH_SOURCE[0]}")/../build/bin/tidewatch"
stalling=300
ways="ctrlq popover sigterm sigkill sigsegv"
while [[ $# -gt 0 ]]; do
  case $1 in
    --program) program=$2; shift 2 ;;
    --stalling) stalling=$2; shift 2 ;;
    --ways) ways=$2; shift 2 ;;
    --inside) inside=yes; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
program=$(readlink -f "$program")
if [[ -z ${inside:-} ]]; then
  # As root a network namespace alone: sshd's privilege separation fails in a user namespace.
  if [[ $EUID -eq 0 ]]; then isolate=(unshare -n); else isolate=(unshare -rn); fi
  exec "${isolate[@]}" "$0" --inside --program "$program" --stalling "$stalling" --ways "$ways"
fi
ip link set lo up

work=$(mktemp -d /tmp/tidewatch-quit.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # Whatever the program left: every ssh that names the home.
  for pid in $(pgrep -f "$work" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

ssh-keygen -q -t ed25519 -N '' -f "$work/hostkey"
ssh-keygen -q -t ed25519 -N '' -f "$work/id"
cp "$work/id.pub" "$work/authorized_keys"
port=2222
cat >"$work/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $work/hostkey
AuthorizedKeysFile $work/authorized_keys
PidFile none
StrictModes no
UsePAM no
PermitRootLogin yes
LogLevel ERROR
EOF
/usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
pids+=($!)

cat >"$work/listen.py" <<'EOF'
import asyncio, resource, sys
count, ports_file = int(sys.argv[1]), sys.argv[2]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
async def greet(reader, writer):
    writer.write(b"SSH-2.0-OpenSSH_9.9 stall\r\n")
    held.append(writer)
    try:
        while await reader.read(4096):
            pass
    except ConnectionError:
        pass
    finally:
        held.remove(writer)
        writer.close()
async def main():
    ports = []
    for _ in range(count):
        server = await asyncio.start_server(greet, "127.0.0.1", 0, backlog=1024)
        ports.append(server.sockets[0].getsockname()[1])
    with open(ports_file, "w") as f:
        f.write("\n".join(map(str, ports)) + "\n")
    await asyncio.Event().wait()
asyncio.run(main())
EOF
python3 "$work/listen.py" "$stalling" "$work/ports" &
pids+=($!)
for _ in $(seq 1 600); do [[ -s $work/ports || $stalling -eq 0 ]] && break; sleep 0.1; done

# A display of its own: Xvfb picks a free number and writes it.
Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")
for _ in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

login() {
  printf '    HostName 127.0.0.1\n    Port %d\n    User %s\n    IdentityFile %s\n    UserKnownHostsFile /dev/null\n    StrictHostKeyChecking no\n' \
    "$port" "$(id -un)" "$work/id"
}

# The tray icon's window: the program's small one embedded in the panel.
tray_icon() {
  xwininfo -root -tree | awk '/\("tidewatch" "Tidewatch"\)/ && !found { split($(NF-1), size, "x");
    if (size[1] + 0 <= 64) { print $1; found = 1 } }'
}

# The popover's window: the program's top-level of popover size, and where its quit button is in it.
popover_quit() {
  xwininfo -root -tree | awk '/\("tidewatch" "Tidewatch"\)/ && !found { split($(NF-1), size, "x"); split(size[2], h, "+");
    if (size[1] + 0 > 200 && size[1] + 0 < 600) { print $1, size[1] - 30, h[1] - 28; found = 1 } }'
}

# One run: prints what ran before the end and what was left 5 s after it, with
# the command lines of what was left.
run_once() {
  local way=$1 home=$work/home-$1
  mkdir -p "$home/.ssh" "$home/run" "$home/.config/Tidewatch"
  chmod 700 "$home/.ssh" "$home/run"
  {
    printf 'Host box\n'; login; printf '\n'
    printf 'Host jump\n'; login; printf '\n'
    printf 'Host lab\n'; login; printf '    ProxyJump jump\n    LocalForward 127.0.0.1:47001 127.0.0.1:9\n\n'
    i=0
    while read -r p; do
      printf 'Host stall%d\n    HostName 127.0.0.1\n    Port %d\n    UserKnownHostsFile /dev/null\n\n' "$i" "$p"
      i=$((i + 1))
    done <"$work/ports"
    printf 'Host *\n    ControlMaster auto\n    ControlPath %s/.ssh/cm-%%C\n    ControlPersist 60\n' "$home"
  } >"$home/.ssh/config"
  cat >"$home/.config/Tidewatch/Tidewatch.conf" <<'EOF'
[General]
com.tidewatch.desiredTunnels.v1="[\"lab\"]"
EOF

  local panel= manager=
  if [[ $way == popover ]]; then
    openbox --sm-disable >/dev/null 2>&1 &
    manager=$!
    tint2 >/dev/null 2>&1 &
    panel=$!
    # Its tray must be there when the program looks for one.
    for _ in $(seq 1 100); do xdotool search --class tint2 >/dev/null 2>&1 && break; sleep 0.1; done
    sleep 2
  fi
  (ulimit -c 0; exec env -i "PATH=$PATH" "DISPLAY=$DISPLAY" "HOME=$home" "XDG_RUNTIME_DIR=$home/run" \
    "XDG_CONFIG_HOME=$home/.config" "XDG_DATA_HOME=$home/.local/share" "QT_QPA_PLATFORM=xcb" "USER=$(id -un)" \
    "$program" >"$home/stdout" 2>"$home/stderr") &
  local prog=$!
  local window=
  for _ in $(seq 1 300); do
    window=$(xdotool search --onlyvisible --name '^Tidewatch$' 2>/dev/null | head -1) || true
    [[ -n $window ]] && break
    sleep 0.1
  done
  # The tunnel through the jump host, and login checks under way.
  for _ in $(seq 1 600); do
    pgrep -P "$prog" -f -- ' -N .*lab$' >/dev/null 2>&1 && pgrep -f -- "-W .* jump" >/dev/null 2>&1 && break
    sleep 0.1
  done
  # The custom command on box (the first host, selected at start), once box
  # shows connected: its metrics are polled then, and the tab has its final layout.
  xdotool windowfocus --sync "$window" key ctrl+2
  for _ in $(seq 1 300); do
    pgrep -f -- "$home.* -- box echo " >/dev/null 2>&1 && break
    sleep 0.1
  done
  sleep 1
  xdotool mousemove --window "$window" 452 552 click 1
  xdotool type --delay 20 'sleep 40; echo done'
  xdotool key Return
  for _ in $(seq 1 100); do
    pgrep -f "$home.*box sleep 40; echo done" >/dev/null 2>&1 && break
    sleep 0.1
  done
  [[ -n ${TIDEWATCH_QUIT_DEBUG:-} ]] && xwd -root -silent -out "/tmp/tidewatch-quit-$way.xwd"
  local before command=no tunnel=no masters
  before=$(pgrep -f -- "$home" | xargs -r ps -o comm= -p | grep -c '^ssh$' || true)
  masters=$(pgrep -fc -- "$home/.ssh/cm-.*\[mux\]" || true)
  pgrep -f "$home.*box sleep 40; echo done" >/dev/null 2>&1 && command=yes
  pgrep -P "$prog" -f -- ' -N .*lab$' >/dev/null 2>&1 && tunnel=yes

  case $way in
    ctrlq) xdotool windowfocus --sync "$window" key ctrl+q ;;
    popover)
      # The tray icon opens the popover; its power button quits.
      local icon
      icon=$(tray_icon)
      xdotool mousemove --window "$icon" 11 11 sleep 0.3 click 1
      local quit=
      for _ in $(seq 1 100); do
        quit=$(popover_quit)
        [[ -n $quit ]] && break
        sleep 0.1
      done
      sleep 0.5
      read -r popover x y <<<"$quit"
      xdotool mousemove --window "$popover" "$x" "$y" sleep 0.3 click 1
      ;;
    sigterm) kill -TERM "$prog" ;;
    sigkill) kill -KILL "$prog" ;;
    sigsegv) kill -SEGV "$prog" ;;
  esac
  sleep 5
  local exited=no
  kill -0 "$prog" 2>/dev/null || exited=yes
  local left
  left=$(pgrep -f -- "$home" | xargs -r ps -o pid=,comm= -p | awk '$2 == "ssh" {print $1}' || true)
  printf '%s: ssh_before=%d (tunnel %s, command %s, masters %d) program_gone_after_5s=%s ssh_left_after_5s=%d\n' \
    "$way" "$before" "$tunnel" "$command" "$masters" "$exited" "$(printf '%s' "$left" | grep -c . || true)"
  for pid in $left; do printf '    %s\n' "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-160)"; done
  kill -KILL "$prog" 2>/dev/null || true
  wait "$prog" 2>/dev/null || true
  for pid in $(pgrep -f -- "$home"); do kill -KILL "$pid" 2>/dev/null || true; done
  [[ -n $panel ]] && kill "$panel" "$manager" 2>/dev/null || true
  return 0
}

for way in $ways; do
  run_once "$way"
done
