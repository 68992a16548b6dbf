#!/usr/bin/env bash
# Tries both README commands as a new user of a Debian release would: in a fresh debootstrap
# root of that release, with the project's committed HEAD cloned into it.
#
#   bash scripts/check-release.sh SUITE [DIR]     SUITE: bookworm (Debian 12) or trixie (13)
#
# The root is made in DIR (default /var/tmp/qvx-check/SUITE; an earlier root there is
# removed first) from the mirror that this machine's apt sources name. In it,
# `bash scripts/run.sh` must start a server that answers /health on 127.0.0.1 (it is then
# stopped), and `bash scripts/test.sh` must pass. Each command's result is printed, with the
# test counts; the whole output of each is kept in DIR/run.log and DIR/test.log.
#
# The root shares this machine's network: the server and the tests listen on loopback only,
# some of them on the companion's default port, so one check runs at a time (a lock says so).
# Its build jobs follow nproc, so `taskset -c 0-7 bash scripts/check-release.sh ...` keeps
# them to 8 cores. Needs root (debootstrap, chroot, mounts). Takes long: the test command
# builds everything, Windows dependencies included, from nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD
SUITE=${1:-}
case "$SUITE" in
  bookworm|trixie) ;;
  *) echo "usage: bash scripts/check-release.sh bookworm|trixie [DIR]" >&2; exit 2 ;;
esac
DIR=${2:-/var/tmp/qvx-check/$SUITE}
if [ "$(id -u)" -ne 0 ]; then echo "check-release.sh needs root" >&2; exit 1; fi
for tool in debootstrap chroot git curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install $tool)" >&2; exit 1; }
done
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "note: uncommitted changes are not part of the check; it takes HEAD"
fi

# The Debian archive this machine's apt sources use (deb822 or one-line form), not the
# security archive.
mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk '/^URIs:/ {for (i = 2; i <= NF; i++) print $i}' "$f"
  done
  [ -f /etc/apt/sources.list ] && awk '$1 == "deb" {print ($2 ~ /^\[/ ? $3 : $2)}' /etc/apt/sources.list
  true
}
MIRROR=$(mirror | grep -E '/debian/?$' | head -n1 || true)
SECURITY=$(mirror | grep -E '/debian-security/?$' | head -n1 || true)
# The new root uses the same archives as this machine, and only those.
[ -n "$MIRROR" ] || { echo "no Debian archive in this machine's apt sources" >&2; exit 1; }
ROOTFS=$DIR/root

MOUNTS=()
unmount_all() {
  local i
  for ((i = ${#MOUNTS[@]} - 1; i >= 0; i--)); do
    umount "${MOUNTS[$i]}" 2>/dev/null || umount -l "${MOUNTS[$i]}" 2>/dev/null || true
  done
  MOUNTS=()
}
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill -- -"$SERVER_PID" 2>/dev/null || true; fi
  unmount_all
}
trap cleanup EXIT
trap 'exit 130' INT TERM

exec 9>/var/tmp/qvx-check.lock
if ! flock -n 9; then
  echo "another check-release.sh is running (the roots share this machine's ports)" >&2
  exit 1
fi
# A root left by an earlier run: nothing of it may stay mounted before it goes.
if [ -d "$ROOTFS" ]; then
  for m in $(awk -v r="$ROOTFS" 'index($2, r) == 1 {print $2}' /proc/mounts | sort -r); do
    umount "$m" 2>/dev/null || umount -l "$m"
  done
  rm -rf --one-file-system "$ROOTFS"
fi
mkdir -p "$DIR"

echo "== $SUITE: debootstrap from $MIRROR into $ROOTFS"
start=$(date +%s)
debootstrap --variant=minbase --include=ca-certificates,git "$SUITE" "$ROOTFS" "$MIRROR" \
  > "$DIR/debootstrap.log" 2>&1 || { tail -n 20 "$DIR/debootstrap.log"; exit 1; }
# The archives a fresh installation of the release has: the release, its updates and its
# security fixes.
cat > "$ROOTFS/etc/apt/sources.list" <<EOF
deb $MIRROR $SUITE main
deb $MIRROR $SUITE-updates main
EOF
[ -z "$SECURITY" ] || echo "deb $SECURITY $SUITE-security main" >> "$ROOTFS/etc/apt/sources.list"
cp /etc/resolv.conf "$ROOTFS/etc/resolv.conf"
# The CA certificates added to this machine (its network may need them, e.g. for the npm
# registry) are added to the root's store too.
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$ROOTFS/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$ROOTFS/usr/local/share/ca-certificates/"
  chroot "$ROOTFS" update-ca-certificates >/dev/null 2>&1
fi
echo "== debootstrap: $(( $(date +%s) - start )) s"

mount_in() {  # mount_in TARGET ARGS...: mounts and remembers TARGET for the unmount
  local target=$ROOTFS$1
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  MOUNTS+=("$target")
}
mount_in /proc -t proc proc
mount_in /sys -t sysfs sysfs
mount_in /dev --bind /dev
mount_in /dev/pts --bind /dev/pts
mount_in /dev/shm -t tmpfs -o mode=1777,nosuid,nodev tmpfs

# The project as a new user gets it: a clone, at this checkout's commit.
git clone -q --no-local "$REPO" "$ROOTFS/root/qvx-companion"
git -C "$ROOTFS/root/qvx-companion" checkout -q --detach "$(git rev-parse HEAD)"
echo "== project at $(git rev-parse --short HEAD)"

# A login's environment, not this one's.
ROOT_ENV=(/usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8
          PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
in_root() {  # in_root COMMAND: runs a shell command in the project's folder in the root
  chroot "$ROOTFS" "${ROOT_ENV[@]}" bash -c "cd /root/qvx-companion && $1" 9>&-
}

# A free loopback port for the server of run.sh (the machine may run a companion of its own
# on the default one).
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

echo "== $SUITE: bash scripts/run.sh $PORT"
start=$(date +%s)
# In a session of its own, so that the whole of it (the build, then the server) can be ended.
setsid chroot "$ROOTFS" "${ROOT_ENV[@]}" \
  bash -c "cd /root/qvx-companion && exec bash scripts/run.sh $PORT" > "$DIR/run.log" 2>&1 < /dev/null 9>&- &
SERVER_PID=$!
RUN_RESULT="failed: no answer from /health"
health=""
# Installing and building take minutes; the wait ends with the command or after 40 minutes.
for _ in $(seq 1 1200); do
  if health=$(curl -s --max-time 2 "http://127.0.0.1:$PORT/health"); then
    RUN_RESULT="passed: /health answered after $(( $(date +%s) - start )) s: $health"
    break
  fi
  if ! kill -0 "$SERVER_PID" 2>/dev/null; then
    RUN_RESULT="failed: run.sh ended without serving"
    break
  fi
  sleep 2
done
kill -- -"$SERVER_PID" 2>/dev/null || true
wait "$SERVER_PID" 2>/dev/null || true
SERVER_PID=""
echo "== run.sh $RUN_RESULT"
if [[ $RUN_RESULT != passed* ]]; then tail -n 30 "$DIR/run.log"; fi

echo "== $SUITE: bash scripts/test.sh"
start=$(date +%s)
status=0
in_root 'bash scripts/test.sh' > "$DIR/test.log" 2>&1 < /dev/null || status=$?
elapsed=$(( $(date +%s) - start ))

# The counts: CTest's summary (the Linux tests first, then the Windows ones under wine),
# pytest's, and what failed.
summary=$(grep -aE '^[0-9]+% tests passed|^[0-9]+ (passed|failed)|^=+ .*(passed|failed|error).* =+$|^FAILED |^ERROR |The following tests FAILED|^\s+[0-9]+ - .*\((Failed|Timeout|Not Run|SEGFAULT|Subprocess aborted)\)' \
          "$DIR/test.log" || true)
echo "$summary"
if [ "$status" -eq 0 ]; then
  echo "== test.sh passed in $elapsed s"
else
  echo "== test.sh failed (exit $status) after $elapsed s; the end of $DIR/test.log:"
  tail -n 30 "$DIR/test.log"
fi
echo "== $SUITE: run.sh $RUN_RESULT"
echo "== $SUITE: test.sh $([ "$status" -eq 0 ] && echo passed || echo "failed (exit $status)")"
[ "$status" -eq 0 ] && [[ $RUN_RESULT == passed* ]]
