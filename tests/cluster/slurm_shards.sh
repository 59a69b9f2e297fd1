#!/usr/bin/env bash
# A real one-node Slurm cluster on this machine: munged, slurmctld and slurmd
# with their own key, configuration, ports and directories under a scratch
# directory, on loopback only. Submits a batch as a job array of 4 shards
# with `sbatch --wait`, merges the shards, and checks the result against a
# batch on this machine alone: the same rows. Fails (never skips) when a
# daemon does not start, with its log.
#
# slurm_shards.sh TESSARIN SAMPLE_DIR
set -euo pipefail
tessarin=$1 samples=$2

# Short and its own: socket paths are limited to 108 bytes.
scratch=$(mktemp -d /tmp/tessarin-slurm.XXXXXX)
mkdir -p "$scratch"/{state,spool,corpus,out}
log() { echo "slurm test: $*" >&2; }

daemons=()
stop_daemons() {
  for pidfile in "${daemons[@]}"; do
    [ -s "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
  done
  sleep 0.5
  for pidfile in "${daemons[@]}"; do
    [ -s "$pidfile" ] && kill -9 "$(cat "$pidfile")" 2>/dev/null || true
  done
}
cleanup() {
  stop_daemons
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "slurm test FAILED: $1" >&2
  if [ -n "${2:-}" ] && [ -f "$2" ]; then
    echo "---- $2" >&2
    tail -n 40 "$2" >&2
  fi
  exit 1
}

for tool in munged mungekey slurmctld slurmd sbatch sinfo python3; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs munge and slurm-wlm)"
done

# Three free ports on loopback, so parallel runs never meet.
read -r ctld_port slurmd_port _ < <(python3 -c '
import socket
ss = [socket.socket() for _ in range(3)]
for s in ss: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in ss])')

# munge: its own key and socket; as root it needs --force.
mkdir -p "$scratch/munge"
chmod 0700 "$scratch/munge"
mungekey --create --keyfile="$scratch/munge/munge.key" --force 2>"$scratch/munge/mungekey.log" ||
  fail "mungekey could not create a key" "$scratch/munge/mungekey.log"
chmod 0600 "$scratch/munge/munge.key"
daemons+=("$scratch/munge/munged.pid")
munged --force --key-file="$scratch/munge/munge.key" --socket="$scratch/munge/munge.socket" \
  --pid-file="$scratch/munge/munged.pid" --log-file="$scratch/munge/munged.log" \
  --seed-file="$scratch/munge/munged.seed" --num-threads=2 ||
  fail "munged did not start" "$scratch/munge/munged.log"
for _ in $(seq 50); do [ -S "$scratch/munge/munge.socket" ] && break; sleep 0.1; done
[ -S "$scratch/munge/munge.socket" ] || fail "munged did not open its socket" "$scratch/munge/munged.log"

cpus=$(nproc)
export SLURM_CONF="$scratch/slurm.conf"
cat > "$SLURM_CONF" <<CONF
ClusterName=tessarin
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$scratch/munge/munge.socket
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool
SlurmctldPidFile=$scratch/slurmctld.pid
SlurmdPidFile=$scratch/slurmd.pid
SlurmctldLogFile=$scratch/slurmctld.log
SlurmdLogFile=$scratch/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
MpiDefault=none
ReturnToService=2
MailProg=/bin/true
SlurmctldTimeout=30
SlurmdTimeout=30
InactiveLimit=0
MinJobAge=300
NodeName=localhost NodeAddr=127.0.0.1 NodeHostname=localhost CPUs=$cpus State=UNKNOWN
PartitionName=shards Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
# slurmd sets up cgroups even when nothing of the job uses them; without
# systemd (a container, CI) it must do so itself.
cat > "$scratch/cgroup.conf" <<CONF
CgroupPlugin=autodetect
IgnoreSystemdOnFailure=yes
CONF

daemons+=("$scratch/slurmctld.pid" "$scratch/slurmd.pid")
slurmctld -i -f "$SLURM_CONF" || fail "slurmctld did not start" "$scratch/slurmctld.log"
slurmd -N localhost -f "$SLURM_CONF" || fail "slurmd did not start" "$scratch/slurmd.log"

# The node is up when the controller says it is idle.
for _ in $(seq 100); do
  state=$(sinfo -h -N -o %T 2>/dev/null || true)
  [ "$state" = idle ] && break
  sleep 0.2
done
[ "${state:-}" = idle ] || {
  cat "$scratch/slurmd.log" >&2 2>/dev/null || true
  fail "the node did not come up (state: ${state:-none})" "$scratch/slurmctld.log"
}

# The test corpus: the samples, and a copy under another name.
cp "$samples"/* "$scratch/corpus/"
cp "$scratch/corpus/elf64_O2_pie" "$scratch/corpus/copy_of_elf64_O2_pie"

cat > "$scratch/shard.sh" <<JOB
#!/bin/sh
exec "$tessarin" batch "$scratch/corpus" -o "$scratch/out/shard-\$SLURM_ARRAY_TASK_ID.db" --shard auto --jobs 2
JOB
chmod +x "$scratch/shard.sh"
sbatch --wait --array=0-3 --cpus-per-task=1 --chdir="$scratch" --output="$scratch/out/shard-%a.log" \
  "$scratch/shard.sh" >"$scratch/sbatch.log" 2>&1 ||
  { cat "$scratch"/out/shard-*.log >&2 2>/dev/null || true; fail "the job array failed" "$scratch/sbatch.log"; }

"$tessarin" merge "$scratch"/out/shard-{0,1,2,3}.db -o "$scratch/merged.db"
"$tessarin" batch "$scratch/corpus" -o "$scratch/whole.db" 2>/dev/null

# Rows: every function of every binary, and every path.
rows() {
  "$tessarin" search "$1" --limit 0 --format csv
  "$tessarin" corpus "$1" | grep -v '^analysis time'
}
diff <(rows "$scratch/whole.db") <(rows "$scratch/merged.db") || fail "the merged shards differ from the batch on one machine"
for k in 0 1 2 3; do
  "$tessarin" corpus "$scratch/out/shard-$k.db" | grep -q '^[1-9][0-9]* binar' || fail "shard $k is empty"
done
log "4 shards on Slurm, merged: the same rows as one batch"
