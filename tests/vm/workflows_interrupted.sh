#!/bin/bash
# Power cuts that lose what the disk had not flushed, at the start and in
# the middle of the steps of both conversions, and a disk that fails writes
# for a while during the copy back. The disks come from vm-nbd, which keeps
# the guest's writes in a volatile cache and journals them with the
# service's log lines (vm-points) among them; so one run of each
# conversion records every cut, and the disk a cut leaves (the writes
# flushed before it, and of those still cached none or all) is made again
# and checked in a few boots, many disks to a boot:
#   before the first rewrite: the old layout, whole (plain: it mounts with
#     the whole tree; encrypted: it unlocks with the whole tree);
#   from the first rewrite until the copy back is durable: refused as an
#     incomplete copy (status says so, unlock refuses);
#   from then on: the new layout, whole, never called lost;
#   within the one step that moves from one phase to the next: either.
# Which cuts: the start and the middle of every step that writes, with
# the cached writes kept and dropped, and the end of the two steps that
# move from one phase to the next and of each run. Equal disks are checked
# once. The write-error run must answer a failure, and its
# disk is refused. The check boots run two at a time, beside the recording
# of the decryption.
# usage: workflows_interrupted.sh --work DIR --manifest-bin PATH --service PATH
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../../tools/vm/workflows-lib.sh
. "$here/../../tools/vm/workflows-lib.sh"

wf_test_start "$@"
tools=$(cd "$(dirname "$manifest_bin")" && pwd)
nbd=$tools/vm-nbd
[[ -x $nbd && -f $tools/vm-points.so ]] || { echo "missing $nbd or vm-points.so (build them)"; exit 2; }
# The virtio disks of one boot (each takes a PCI slot), the list's own disk
# aside.
disks_per_boot=24

# The smallest disk the encryption takes and a small tree: every check
# reads the tree, and an interrupted overwrite is finished by the unlock.
"$wf_dir/make-root-image.sh" --output plain.img --size 360M --small --manifest expected.manifest \
  --manifest-bin "$manifest_bin"
wf_login_material login
wf_build_initrd initrd.img "$here/workflows_interrupted_scenario.sh" "$service" "$manifest_bin" login \
  --file "$tools/vm-points.so:/usr/lib/vm-points.so"

# nbd_wait PID SOCKET...: until vm-nbd listens on every SOCKET (60 s at most:
# it reads the journal once for each disk first, slowly on a loaded host).
nbd_wait() {
  local pid=$1 socket i
  shift
  for socket in "$@"; do
    for ((i = 0; i < 600; i++)); do
      [[ -S $socket ]] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    [[ -S $socket ]] || { fail "vm-nbd does not listen on $socket"; return 1; }
  done
}

# nbd_end PID NAME: vm-nbd ends once qemu has gone (60 s at most).
nbd_end() {
  local i
  for ((i = 0; i < 600; i++)); do
    kill -0 "$1" 2>/dev/null || { wait "$1" || fail "vm-nbd of $2 failed"; return 0; }
    sleep 0.1
  done
  kill "$1"
  fail "vm-nbd of $2 did not end with its VM"
}

# Boot 1: the write-error run, then the encryption that is recorded.
"$nbd" record --journal err.journal --control "$work/err-c.sock" "$work/err.sock=plain.img" \
  >nbd-err.log 2>&1 &
err_pid=$!
"$nbd" record --journal enc.journal --control "$work/enc-c.sock" "$work/enc.sock=plain.img" \
  >nbd-enc.log 2>&1 &
enc_pid=$!
nbd_wait "$err_pid" "$work/err.sock" "$work/err-c.sock"
nbd_wait "$enc_pid" "$work/enc.sock" "$work/enc-c.sock"
wf_boot record-enc 1 10 --nbd "$work/err.sock" --nbd "$work/err-c.sock" \
  --nbd "$work/enc.sock" --nbd "$work/enc-c.sock" -t 600
wf_results record-enc error-start error-refused error-stop enc-start
nbd_end "$err_pid" err
nbd_end "$enc_pid" enc

# cuts JOURNAL BASE FIRST-TEXT WHOLE-TEXT OLD NEW: the cuts of one run, a
# line "BASE JOURNAL SPEC KEEP STATE ALLOWED" each, STATE naming the disk
# the cut leaves (equal disks, equal names) and ALLOWED the outcomes, by
# where the cut lies: up to the start of the step logged FIRST-TEXT (the
# first rewrite) OLD; in that step OLD or refused; then refused up to the
# start of the step logged WHOLE-TEXT (the copy durable); in that step
# refused or NEW; then NEW.
cuts() {
  local journal=$1 base=$2
  "$nbd" points "$journal" | awk -v journal="$journal" -v base="$base" -v first="$3" \
    -v whole="$4" -v old="$5" -v new="$6" '
    { spec[NR] = $1; none[NR] = $2; all[NR] = $3; name = $0
      sub(/^[^ ]+ [^ ]+ [^ ]+ /, "", name)
      if ($1 ~ /^[0-9]+$/ && first_at == "" && index(name, first)) first_at = $1
      if ($1 ~ /^[0-9]+$/ && whole_at == "" && index(name, whole)) whole_at = $1 }
    function allowed(s, pos) {
      pos = s == "end" ? 1e9 : s + 0
      if (s ~ /~$/) pos += 0.5
      if (pos <= first_at) return old
      if (pos < first_at + 1) return old "|refused"
      if (pos <= whole_at) return "refused"
      if (pos < whole_at + 1) return "refused|" new
      return new
    }
    function cut(i) {
      print base, journal, spec[i], "all", journal ":" all[i], allowed(spec[i])
      print base, journal, spec[i], "none", journal ":" none[i], allowed(spec[i])
    }
    END {
      if (first_at == "" || whole_at == "") { print "no point for a phase" > "/dev/stderr"; exit 1 }
      # Lines: "1", "1~", "2", "2~", ..., "end". A step that writes nothing
      # leaves the disk the one before it left.
      for (i = 1; i < NR; i += 2) {
        after = i + 2 <= NR ? i + 2 : NR
        if (all[i] == all[after]) continue
        cut(i); cut(i + 1)
        if (spec[i] == first_at || spec[i] == whole_at) cut(after)
      }
      cut(NR)
    }'
}

# unique: one disk per STATE, numbered from $2 on ($1: the cuts); what it
# allows is what every cut leaving it allows.
unique() {
  awk -v from="$2" '{
      key = $5
      if (!(key in allowed)) { order[++n] = key; line[key] = $1 " " $2 " " $3 " " $4 " " $5; allowed[key] = $6; next }
      split(allowed[key], a, "|"); split($6, b, "|"); both = ""
      for (i in a) for (j in b) if (a[i] == b[j]) both = both (both == "" ? "" : "|") a[i]
      allowed[key] = both == "" ? "contradiction" : both
    }
    END { for (i = 1; i <= n; i++) print from + i - 1, line[order[i]], allowed[order[i]] }' "$1"
}

# split_boots PREFIX LIST: LIST's disks in as few boots as fit, dealt out
# in turn (the costly ones, an unlock that finishes an overwrite, come in a
# row): files PREFIX-1.list, PREFIX-2.list, ...; prints their names.
split_boots() {
  local total boots i
  total=$(wc -l <"$2")
  boots=$(((total + disks_per_boot - 1) / disks_per_boot))
  awk -v prefix="$1" -v boots="$boots" '{ print > (prefix "-" (NR - 1) % boots + 1 ".list") }' "$2"
  for ((i = 1; i <= boots; i++)); do echo "$1-$i"; done
}

# check_start NAME STAGE: serves the disks of NAME.list and boots the
# check of them in the background.
declare -A nbd_pids=()
check_start() {
  local name=$1 stage=$2 id base journal spec keep state allowed index=0
  local letters=(a b c d e f g h i j k l m n o p q r s t u v w x y z)
  local args=() drives=() sockets=()
  rm -rf "$name.d" && mkdir "$name.d"
  cp expected.manifest "$name.d/"
  : >"$name.d/list"
  while read -r id base journal spec keep state allowed; do
    args+=("$work/c$id.sock=$base@$journal:$spec:$keep")
    sockets+=("$work/c$id.sock")
    drives+=(--nbd "$work/c$id.sock")
    echo "$id /dev/vd${letters[$index]}" >>"$name.d/list"
    index=$((index + 1))
  done <"$name.list"
  tar -cf "$name.tar" -C "$name.d" list expected.manifest
  "$nbd" serve "${args[@]}" >"nbd-$name.log" 2>&1 &
  nbd_pids[$name]=$!
  nbd_wait "${nbd_pids[$name]}" "${sockets[@]}"
  wf_boot_start "$name" "$stage" "${drives[@]}" --disk "$name.tar" -t 900
}

# check_end NAME: waits for the check boot of NAME and judges every disk.
check_end() {
  local name=$1 id base journal spec keep state allowed outcome verdict
  wf_boot_wait "$name" 0
  wf_results "$name" checks-list checks-done >"$name.results" || { cat "$name.results"; fail "$name reported failures"; }
  nbd_end "${nbd_pids[$name]}" "$name"
  while read -r id base journal spec keep state allowed; do
    outcome=$(wf_info "$name" "outcome-$id")
    case "|$allowed|" in
      *"|${outcome:-none}|"*) verdict=ok ;;
      *) verdict=FAIL ;;
    esac
    printf '%-4s %-11s %-5s %-4s %-24s allowed %-28s got %s\n' "$verdict" "$journal" "$spec" "$keep" \
      "${state#*:}" "$allowed" "${outcome:-nothing}"
    [[ $verdict == ok ]] || fail "the cut at $spec of $journal (cache: $keep) left a disk that is ${outcome:-not checked}, not $allowed"
  done <"$name.list"
}

# Names as vm-points keeps them: a colon becomes a space.
cuts enc.journal plain.img "marking the disk  an encryption is in progress" \
  "marking the disk  the copy in the container is whole" plain-whole encrypted-whole >cuts-enc
unique cuts-enc 1 >disks-enc
echo "${0##*/}: the encryption: $(wc -l <cuts-enc) cuts leave $(wc -l <disks-enc) different disks"
mapfile -t pending < <(split_boots check-enc disks-enc)

# Boot 2: the decryption that is recorded, from the encryption's end,
# beside the first check boot.
stage=3
check_start "${pending[0]}" $stage
running=("${pending[0]}")
pending=("${pending[@]:1}")
"$nbd" image --output enc-end.img plain.img@enc.journal:end
"$nbd" record --journal dec.journal --control "$work/dec-c.sock" "$work/dec.sock=enc-end.img" \
  >nbd-dec.log 2>&1 &
dec_pid=$!
nbd_wait "$dec_pid" "$work/dec.sock" "$work/dec-c.sock"
wf_boot record-dec 2 10 --nbd "$work/dec.sock" --nbd "$work/dec-c.sock" -t 600
wf_results record-dec dec-persistent dec-start
nbd_end "$dec_pid" dec

{
  cuts dec.journal enc-end.img "destroying the header of the container" \
    "clearing the conversion mark" encrypted-whole plain-whole
  echo "plain.img err.journal end none err:end refused"
  echo "plain.img err.journal end all err:end-all refused"
} >cuts-dec
unique cuts-dec $(($(wc -l <disks-enc) + 1)) >disks-dec
echo "${0##*/}: the decryption and the write-error run: $(wc -l <cuts-dec) cuts leave $(wc -l <disks-dec) different disks"
mapfile -t more < <(split_boots check-dec disks-dec)
pending+=("${more[@]}")

# The check boots, two at a time.
while [[ ${#pending[@]} -gt 0 || ${#running[@]} -gt 0 ]]; do
  if [[ ${#pending[@]} -gt 0 && ${#running[@]} -lt 2 ]]; then
    stage=$((stage + 1))
    check_start "${pending[0]}" $stage
    running+=("${pending[0]}")
    pending=("${pending[@]:1}")
    continue
  fi
  still=()
  for name in "${running[@]}"; do
    if kill -0 "${wf_pids[$name]}" 2>/dev/null; then still+=("$name"); else check_end "$name"; fi
  done
  [[ ${#still[@]} -lt ${#running[@]} ]] || sleep 1
  running=("${still[@]}")
done
wf_finish
