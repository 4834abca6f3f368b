#!/usr/bin/env bash
# What interrupted work leaves behind: runs each of a save, an embedded export, a ZIP export and
# an import and the previews of a project (bench_KillDriver) again and again, kills it with SIGKILL at a random moment each
# time, and then counts the temporary files and folders of the dead runs: hidden files beside
# the targets and among the project's documents, temporary and empty pictures in the preview cache,
# and work folders in the private temporary folder.
# Finally one more run goes to its end, as the next start of the program would, and what is left
# then is counted again: a table of operation, kills, and leftovers after the kills and after it.
#   bash bench/kill_runs.sh <bench_KillDriver> [kills] [documents] [bytes per document]
set -euo pipefail
driver=$(realpath "$1")
kills=${2:-30}
documents=${3:-40}
bytes=${4:-1048576}
work=
trap 'rm -rf "$work"' EXIT

# Leftovers: hidden entries in the project, export and import folders; everything in the private
# temporary folder but the log and its lock.
count() {
  local entries=() f size=0
  while IFS= read -r -d '' f; do
    entries+=("$f")
  done < <(
    find "$work/project" "$work/out" "$work/target" -mindepth 1 -name '.*' ! -name .cache -print0 2>/dev/null
    find "$work/project/.cache" -type f -empty -print0 2>/dev/null
    find "$TMPDIR"/velmora-* -mindepth 1 -maxdepth 1 ! -name 'Velmora_Log.*' -print0 2>/dev/null
    # fresh private folders of runs that are gone
    find "$TMPDIR" -mindepth 1 -maxdepth 1 -name "velmora-$(id -u)-*" -print0 2>/dev/null
  )
  # One du for all: a file linked into several work folders counts once.
  if ((${#entries[@]})); then
    size=$(du -scb "${entries[@]}" | tail -n 1 | cut -f1)
  fi
  printf '%3d entries %8.1f MiB' "${#entries[@]}" "$(echo "$size / 1048576" | bc -l)"
}

# How long one operation takes, so that the kills land inside it.
span() {
  local start end
  start=$(date +%s%N)
  "$driver" run "$work" "$1" --once >/dev/null 2>&1
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

printf '%-10s %6s   %-30s %-30s\n' "operation" "kills" "leftovers after the kills" "leftovers after the next start"
for op in save xml zip import preview; do
  # Each operation in a folder of its own, so that each count is its own.
  rm -rf "$work"
  work=$(mktemp -d /tmp/velmora-kill-XXXXXX)
  export TMPDIR="$work/tmp"
  # The driver's settings (the folders exports lately wrote into) stay in the work folder.
  export XDG_CONFIG_HOME="$work/config"
  mkdir -p "$TMPDIR" "$XDG_CONFIG_HOME"
  "$driver" prepare "$work" "$documents" "$bytes" >/dev/null 2>&1
  ms=$(span "$op")
  # The first round of a run starts after its set-up: kill anywhere in the first two rounds.
  for ((i = 0; i < kills; i++)); do
    delay=$((RANDOM * 32768 + RANDOM))
    delay=$((delay % (ms * 2 + 50)))
    "$driver" run "$work" "$op" >/dev/null 2>&1 &
    pid=$!
    sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  killed=$(count)
  "$driver" run "$work" "$op" --once >/dev/null 2>&1 || echo "$op: the last run failed" >&2
  printf '%-10s %6d   %-30s %-30s\n' "$op" "$kills" "$killed" "$(count)"
done
