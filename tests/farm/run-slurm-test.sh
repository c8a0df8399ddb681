#!/usr/bin/env bash
# render3d-slurm on a real, single-node Slurm: starts munged, slurmctld and slurmd as root
# with a configuration of their own (a scratch folder, free ports, no cgroups), renders the
# 24-frame motion-blur example as a 4-task array job through the installed render3d-slurm,
# kills one task's render3d mid-way (SIGKILL, as the out-of-memory killer does) and checks that
# the task requeued itself, that every task completed, and that the frames equal a local
# render's byte for byte. Everything it started is stopped at the end.
#
# Usage: run-slurm-test.sh [BUILD_DIR]   (default: build). Exits 77 with a SKIP line where
# Slurm cannot start (not root, packages missing, daemons failing); with CI=true that is a
# failure instead, since the CI machine runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
tasks=4
frames=0-23
per_task=6
render_options=(--size 160x90)

say() { printf 'slurm test: [%s] %s\n' "$SECONDS" "$*"; }
die() {
  printf 'slurm test: FAIL: %s\n' "$*" >&2
  exit 1
}
skip() {
  if [ "${CI:-}" = true ]; then die "Slurm cannot start here: $*"; fi
  printf 'SKIP: slurm test: Slurm cannot start here: %s\n' "$*"
  exit 77
}

[ "$(id -u)" -eq 0 ] || skip "it starts slurmctld and slurmd as root; run it as root"
for program in munged munge slurmctld slurmd sbatch scontrol squeue scancel python3; do
  command -v "$program" >/dev/null ||
    skip "$program is missing (scripts/install-deps.sh installs slurm-wlm and munge)"
done
[ -x "$build/tools/render3d/render3d" ] || die "no render3d in $build: build it first"

work=$(mktemp -d /tmp/render3d-slurm.XXXXXX)
# munged wants every folder above its socket searchable by all.
chmod 755 "$work"
mkdir -p "$work"/{munge,state,spool,log,prefix}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds=$1 deadline
  shift
  deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

job_done() { [ -z "$(timeout 10 squeue -h -j "$job" -o %i 2>/dev/null)" ]; }

# Processes of this test: by their pid files, and the job processes working in $work.
own_job_processes() {
  find /proc -mindepth 2 -maxdepth 2 -name cwd \( -lname "$work" -o -lname "$work/*" \) 2>/dev/null |
    sed -E 's|^/proc/([0-9]+)/cwd$|\1|'
}
stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}
cleanup() {
  local status=$? pid f
  trap - EXIT
  set +e
  cd /
  [ -n "${job:-}" ] && ! job_done && timeout 10 scancel "$job" 2>/dev/null
  for pid in $(own_job_processes); do [ "$pid" != $$ ] && kill -KILL "$pid" 2>/dev/null; done
  for f in "$work/slurmd.pid" "$work/slurmctld.pid" "$work/munge/munged.pid"; do
    [ -s "$f" ] && stop_pid "$(cat "$f")"
  done
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
    for f in "$work"/log/*; do
      [ -f "$f" ] && { echo "---- $(basename "$f") (last lines)"; tail -n 20 "$f"; }
    done
  fi
  if [ -n "${KEEP_SLURM_TEST:-}" ]; then say "kept $work"; else rm -rf "$work"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# The package as users install it; the installed programs find the library through the
# loader's path (they carry no run path), which the tasks inherit from sbatch.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
library=$(find "$work/prefix" -name 'librenderer3d.so*' -print -quit)
LD_LIBRARY_PATH="$(dirname "$library")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export LD_LIBRARY_PATH
render3d=$work/prefix/bin/render3d
slurm=$work/prefix/bin/render3d-slurm

# munge, with a key of its own.
head -c 1024 /dev/urandom >"$work/munge/munge.key"
chmod 400 "$work/munge/munge.key"
socket=$work/munge/munge.socket
munged --key-file="$work/munge/munge.key" --socket="$socket" \
  --pid-file="$work/munge/munged.pid" --log-file="$work/log/munged.log" \
  --seed-file="$work/munge/munged.seed" ||
  skip "munged did not start (see $work/log/munged.log)"
# shellcheck disable=SC2016 # the inner shell expands $1
wait_for 10 bash -c 'munge --socket="$1" -n | unmunge --socket="$1" >/dev/null 2>&1' _ "$socket" ||
  skip "munged does not answer on its socket"

# Two free ports: the kernel's choice for a socket bound to port 0.
read -r ctld_port slurmd_port < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')
cpus=$(nproc)
[ "$cpus" -gt "$tasks" ] && cpus=$tasks
host=$(hostname -s)
export SLURM_CONF=$work/slurm.conf
# cred_expire also sets how long a requeued job waits before it may start again (120 s by
# default), and the scheduler looks at jobs that became eligible every sched_interval (60 s):
# short ones keep the test short.
cat >"$SLURM_CONF" <<EOF
ClusterName=render3d-test
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket,cred_expire=5
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
SchedulerParameters=sched_interval=1
MpiDefault=none
ReturnToService=2
NodeName=r3dnode NodeHostname=$host NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=render Nodes=r3dnode Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld -f "$SLURM_CONF" || skip "slurmctld did not start"
slurmd -f "$SLURM_CONF" -N r3dnode || skip "slurmd did not start"
node_idle() { [ "$(timeout 10 sinfo -h -n r3dnode -o %t 2>/dev/null)" = idle ]; }
wait_for 30 node_idle || skip "the node did not come up idle: $(timeout 10 sinfo -h -o '%t %E' 2>&1)"
say "Slurm runs: slurmctld on port $ctld_port, slurmd on $slurmd_port, $cpus CPUs"

scene=$root/examples/motion-blur.json
say "local render of frames $frames"
"$render3d" render "$scene" -o "$work/local/f%04d.png" --frames "$frames" -q "${render_options[@]}"

# Paths with spaces and a quote: no argument may be split or read again by a shell.
out="$work/farm out/it's \$(here)/f%04d.png"
cd "$work"
submitted=$("$slurm" "$scene" "$out" "$frames" "$tasks" --chdir="$work" \
  --output="$work/log/task-%a.log" -- "${render_options[@]}")
job=${submitted##* }
[[ $job =~ ^[0-9]+$ ]] || die "render3d-slurm did not submit a job: $submitted"
say "$submitted"

frame_name() { printf "$work/farm out/it's \$(here)/f%04d.png" "$1"; }
written() {  # frames of task $1's share that exist
  local f n=0
  for ((f = $1 * per_task; f < ($1 + 1) * per_task; f++)); do [ -e "$(frame_name "$f")" ] && n=$((n + 1)); done
  echo "$n"
}
render_pids() {  # "TASK PID" for each task whose render3d runs
  local p args
  for p in /proc/[0-9]*; do
    { mapfile -d '' -t args <"$p/cmdline"; } 2>/dev/null || continue
    [ "${args[0]-}" = "$render3d" ] || continue
    [[ " ${args[*]} " =~ " --shard "([0-9]+)/$tasks" " ]] && echo "${BASH_REMATCH[1]} ${p#/proc/}"
  done
  return 0
}

# The victim is the last task: Slurm gives it the array's own job id, under which a requeue
# would restart every task. Its render3d is stopped as soon as it shows, then let run in short
# slices until it has written part of its share, and killed while stopped, so that "mid-way"
# is checked, not hoped for.
victim=$((tasks - 1)) pid=
deadline=$((SECONDS + 60))
until read -r _ pid < <(render_pids | grep "^$victim ") && kill -STOP "$pid"; do
  [ "$SECONDS" -lt "$deadline" ] || die "task $victim's render3d did not start within 60 s"
  sleep 0.01
done
while [ "$(written "$victim")" -eq 0 ]; do
  [ "$SECONDS" -lt "$deadline" ] || die "task $victim wrote no frame within 60 s"
  kill -CONT "$pid"
  sleep 0.02
  kill -STOP "$pid" 2>/dev/null || die "task $victim's render3d ended before it could be killed"
done
before=$(written "$victim")
[ "$before" -lt "$per_task" ] || die "task $victim finished its share before it could be killed"
kill -KILL "$pid"
say "killed task $victim's render3d (pid $pid) after $before of its $per_task frames"

wait_for 180 job_done || die "the job did not finish within 180 s: $(timeout 10 squeue -j "$job" 2>&1)"

# Every task completed; the killed one after one restart.
states=$(timeout 10 scontrol -o show job "$job")
for ((i = 0; i < tasks; i++)); do
  line=$(grep -E "ArrayTaskId=$i " <<<"$states") || die "no record of task $i"
  [[ $line == *"JobState=COMPLETED "* ]] || die "task $i did not complete: $line"
  restarts=$(sed -E 's/.* Restarts=([0-9]+) .*/\1/' <<<"$line")
  expected=0
  [ "$i" -eq "$victim" ] && expected=1
  [ "$restarts" -eq "$expected" ] || die "task $i was restarted $restarts times, expected $expected"
done
grep -q "task $victim failed (exit 137); requeueing it (restart 1 of 3)" "$work/log/task-$victim.log" ||
  die "task $victim's log does not show the requeue: $(cat "$work/log/task-$victim.log")"
say "task $victim requeued itself and completed; every task completed"

mismatches=0
for ((f = 0; f < tasks * per_task; f++)); do
  local_frame=$(printf '%s/local/f%04d.png' "$work" "$f")
  cmp -s "$local_frame" "$(frame_name "$f")" || {
    echo "frame $f differs from the local render or is missing" >&2
    mismatches=$((mismatches + 1))
  }
done
[ "$mismatches" -eq 0 ] || die "$mismatches frames differ"
stray=$(find "$work/farm out" -type f ! -name 'f[0-9][0-9][0-9][0-9].png')
[ -z "$stray" ] || say "note: files beside the frames (left by the killed render): $stray"
say "PASS: the $((tasks * per_task)) frames of the array job equal the local render's byte for byte"
