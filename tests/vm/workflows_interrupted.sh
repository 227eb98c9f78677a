#!/bin/bash
# Power cuts that lose what the disk had not flushed, at the start and in
# the middle of every step of both conversions, and a disk that fails
# writes for a while during the copy back. The disks come from vm-nbd,
# which keeps the guest's writes in a volatile cache and journals them with
# the service's log lines (vm-points) among them; so one run of each
# conversion records every cut, and the disk each cut leaves (the writes
# flushed before it, and of those still cached none or all) is made again
# and checked in a few boots, many disks to a boot:
#   before the first rewrite: the old layout, whole (plain: it mounts with
#     the whole tree; encrypted: it unlocks with the whole tree);
#   from the first rewrite until the copy back is durable: refused as an
#     incomplete copy (status says so, unlock refuses);
#   from then on: the new layout, whole, never called lost;
#   within the one step that moves from one phase to the next: either.
# The write-error run must answer a failure, and its disk is refused.
# usage: workflows_interrupted.sh --work DIR --manifest-bin PATH --service PATH
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../../tools/vm/workflows-lib.sh
. "$here/../../tools/vm/workflows-lib.sh"

wf_test_start "$@"
tools=$(cd "$(dirname "$manifest_bin")" && pwd)
nbd=$tools/vm-nbd
[[ -x $nbd && -f $tools/vm-points.so ]] || { echo "missing $nbd or vm-points.so (build them)"; exit 2; }
disks_per_boot=24

"$wf_dir/make-root-image.sh" --output plain.img --size 700M --manifest expected.manifest \
  --manifest-bin "$manifest_bin"
wf_login_material login
wf_build_initrd initrd.img "$here/workflows_interrupted_scenario.sh" "$service" "$manifest_bin" login \
  --file "$tools/vm-points.so:/usr/lib/vm-points.so"

# nbd_wait PID SOCKET...: until vm-nbd listens on every SOCKET (10 s at most).
nbd_wait() {
  local pid=$1 socket i
  shift
  for socket in "$@"; do
    for ((i = 0; i < 100; i++)); do
      [[ -S $socket ]] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    [[ -S $socket ]] || { fail "vm-nbd does not listen on $socket"; return 1; }
  done
}

# nbd_end PID NAME: vm-nbd ends once qemu has gone (10 s at most).
nbd_end() {
  local i
  for ((i = 0; i < 100; i++)); do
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

# Boot 2: the decryption that is recorded, from the encryption's end.
"$nbd" image --output enc-end.img plain.img@enc.journal:end
"$nbd" record --journal dec.journal --control "$work/dec-c.sock" "$work/dec.sock=enc-end.img" \
  >nbd-dec.log 2>&1 &
dec_pid=$!
nbd_wait "$dec_pid" "$work/dec.sock" "$work/dec-c.sock"
wf_boot record-dec 2 10 --nbd "$work/dec.sock" --nbd "$work/dec-c.sock" -t 600
wf_results record-dec dec-persistent dec-start
nbd_end "$dec_pid" dec

# The cuts. phases JOURNAL BASE FIRST-TEXT FIRST-END WHOLE-TEXT OLD NEW:
# for every cut (each point, and the middle of the writes after it), the
# outcomes it allows, by where it lies: up to the start of the step logged
# FIRST-TEXT (the first rewrite) OLD; in that step (up to the next point)
# OLD or refused; then refused up to the start of the step logged
# WHOLE-TEXT (the copy durable); in that step refused or NEW; then NEW.
# One line per cut and KEEP: "BASE JOURNAL SPEC KEEP STATE ALLOWED", STATE
# naming the disk it leaves, so that equal disks are checked once.
phases() {
  local journal=$1 base=$2
  "$nbd" points "$journal" | awk -v journal="$journal" -v base="$base" -v first="$3" \
    -v whole="$4" -v old="$5" -v new="$6" '
    { spec[NR] = $1; flush[NR] = $2; writes[NR] = $3; name = $0
      sub(/^[^ ]+ [^ ]+ [^ ]+ /, "", name)
      if ($1 !~ /~$/ && first_at == "" && index(name, first)) first_at = $1
      if ($1 !~ /~$/ && whole_at == "" && index(name, whole)) whole_at = $1 }
    END {
      if (first_at == "" || whole_at == "") { print "no point for a phase" > "/dev/stderr"; exit 1 }
      for (i = 1; i <= NR; i++) {
        s = spec[i]; pos = s == "end" ? 1e9 : s + 0; if (s ~ /~$/) pos += 0.5
        if (pos <= first_at) allowed = old
        else if (pos < first_at + 1) allowed = old "|refused"
        else if (pos <= whole_at) allowed = "refused"
        else if (pos < whole_at + 1) allowed = "refused|" new
        else allowed = new
        print base, journal, s, "none", journal ":f" flush[i], allowed
        print base, journal, s, "all", journal ":w" writes[i], allowed
      }
    }'
}

# Names as vm-points keeps them: a colon becomes a space.
{
  phases enc.journal plain.img "marking the disk  an encryption is in progress" \
    "marking the disk  the copy in the container is whole" plain-whole encrypted-whole
  phases dec.journal enc-end.img "destroying the header of the container" \
    "clearing the conversion mark" encrypted-whole plain-whole
  echo "plain.img err.journal end none err:end refused"
  echo "plain.img err.journal end all err:end-all refused"
} >cuts.all
# One disk per STATE; what it allows is what every cut leaving it allows.
awk '{
    key = $5
    if (!(key in allowed)) { order[++n] = key; line[key] = $1 " " $2 " " $3 " " $4; allowed[key] = $6; next }
    split(allowed[key], a, "|"); split($6, b, "|"); both = ""
    for (i in a) for (j in b) if (a[i] == b[j]) both = both (both == "" ? "" : "|") a[i]
    allowed[key] = both == "" ? "contradiction" : both
  }
  END { for (i = 1; i <= n; i++) print i, line[order[i]], allowed[order[i]] }' cuts.all >cuts
echo "${0##*/}: $(wc -l <cuts.all) cuts leave $(wc -l <cuts) different disks"

# The check boots.
letters=(a b c d e f g h i j k l m n o p q r s t u v w x y z)
total=$(wc -l <cuts)
boot=0
for ((first = 1; first <= total; first += disks_per_boot)); do
  boot=$((boot + 1))
  rm -rf "checks-$boot" && mkdir "checks-$boot"
  cp expected.manifest "checks-$boot/"
  args=()
  index=0
  : >"checks-$boot/list"
  while read -r id base journal spec keep allowed; do
    args+=("$work/chk-$id.sock=$base@$journal:$spec:$keep")
    echo "$id /dev/vd${letters[$index]}" >>"checks-$boot/list"
    index=$((index + 1))
  done < <(awk -v a="$first" -v b="$((first + disks_per_boot - 1))" '$1 >= a && $1 <= b' cuts)
  tar -cf "checks-$boot.tar" -C "checks-$boot" list expected.manifest
  "$nbd" serve "${args[@]}" >"nbd-check-$boot.log" 2>&1 &
  pid=$!
  sockets=()
  drives=()
  for arg in "${args[@]}"; do
    sockets+=("${arg%%=*}")
    drives+=(--nbd "${arg%%=*}")
  done
  nbd_wait "$pid" "${sockets[@]}"
  wf_boot "check-$boot" $((boot + 2)) 0 "${drives[@]}" --disk "checks-$boot.tar" -t 900
  wf_results "check-$boot" checks-list checks-done
  nbd_end "$pid" "check-$boot"
  while read -r id base journal spec keep allowed; do
    outcome=$(wf_info "check-$boot" "outcome-$id")
    case "|$allowed|" in
      *"|${outcome:-none}|"*) verdict=ok ;;
      *) verdict=FAIL ;;
    esac
    printf '%-4s %-12s %-5s %-4s allowed %-28s got %s\n' "$verdict" "$journal" "$spec" "$keep" \
      "$allowed" "${outcome:-nothing}"
    [[ $verdict == ok ]] || fail "the cut at $spec of $journal (cache: $keep) left a disk that is ${outcome:-not checked}, not $allowed"
  done < <(awk -v a="$first" -v b="$((first + disks_per_boot - 1))" '$1 >= a && $1 <= b' cuts)
done
wf_finish
