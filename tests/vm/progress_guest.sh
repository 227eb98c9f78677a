# shellcheck shell=sh
# Guest side (busybox sh): follows a conversion through the status answer
# while its request runs, as a second operator session would. Source after
# workflows-guest.sh with ". /usr/lib/progress-guest.sh".
# shellcheck disable=SC2154 # api_base comes from workflows-guest.sh

# _pw_number KEY: the integer member KEY of the last sample.
_pw_number() { sed -n "s/.*\"$1\":\\([0-9][0-9]*\\).*/\\1/p" /tmp/pw.body; }

# _pw_bad TEXT: the first fault of the samples, reported at once.
_pw_bad() {
  [ -n "$_pw_failed" ] && return
  _pw_failed=y
  vmtest_fail "$_pw_name-progress-answered" "$*"
}

# _pw_ok CHECK: reports CHECK once.
_pw_ok() {
  case " $_pw_reported " in *" $1 "*) return ;; esac
  _pw_reported="$_pw_reported $1"
  vmtest_ok "$_pw_name-progress-$1"
}

# _pw_sample: one status request, checked against the samples before it.
# The verdicts are reported as soon as they are known: the machine
# restarts one second after the conversion's answer.
_pw_sample() {
  _pw_code=$(curl -s -o /tmp/pw.body -w '%{http_code}' "$api_base/encryption")
  _pw_samples=$((_pw_samples + 1))
  if [ "$_pw_code" != 200 ]; then
    # The restart may have stopped the service.
    [ -f /tmp/pw.done ] || _pw_bad "HTTP $_pw_code: $(cat /tmp/pw.body)"
    return
  fi
  if ! grep -q '"conversion":{' /tmp/pw.body; then
    # Before the request has begun, the disk's own answer.
    [ -n "$_pw_steps" ] && _pw_bad "no conversion member after step $_pw_last"
    return
  fi
  _pw_n=$(_pw_number step-number) _pw_s=$(_pw_number steps)
  _pw_c=$(_pw_number copied-bytes) _pw_t=$(_pw_number total-bytes)
  if [ -z "$_pw_n" ] || [ -z "$_pw_s" ] || [ -z "$_pw_c" ] || [ -z "$_pw_t" ] ||
    ! grep -q '"elapsed-seconds":[0-9]' /tmp/pw.body; then
    _pw_bad "incomplete: $(cat /tmp/pw.body)"
    return
  fi
  [ -n "$_pw_steps" ] && [ "$_pw_s" != "$_pw_steps" ] && _pw_bad "steps $_pw_steps then $_pw_s"
  [ "$_pw_n" -lt "$_pw_last" ] && _pw_bad "step $_pw_last then $_pw_n"
  [ "$_pw_n" = "$_pw_last" ] && [ "$_pw_c" -lt "$_pw_copied" ] &&
    _pw_bad "step $_pw_n copied $_pw_copied then $_pw_c bytes"
  [ "$_pw_c" -gt "$_pw_t" ] && _pw_bad "step $_pw_n copied $_pw_c of $_pw_t bytes"
  [ -z "$_pw_failed" ] && _pw_ok answered
  if [ "$_pw_n" != "$_pw_last" ]; then
    _pw_seen="$_pw_seen $_pw_n"
  fi
  if [ "$_pw_n" = "$_pw_last" ]; then _pw_run=$((_pw_run + 1)); else _pw_run=1; fi
  if [ "$_pw_t" -gt 0 ]; then
    case " $_pw_copies " in *" $_pw_n "*) ;; *) _pw_copies="$_pw_copies $_pw_n" ;; esac
    if [ "$_pw_run" -ge 3 ]; then
      case " $_pw_long " in *" $_pw_n "*) ;; *) _pw_long="$_pw_long $_pw_n" ;; esac
    fi
    if [ "$_pw_c" -gt 0 ] && [ "$_pw_c" -lt "$_pw_t" ]; then
      _pw_moving=$((_pw_moving + 1))
      case " $_pw_moved " in *" $_pw_n "*) ;; *) _pw_moved="$_pw_moved $_pw_n" ;; esac
    fi
  fi
  _pw_steps=$_pw_s _pw_last=$_pw_n _pw_copied=$_pw_c
  # shellcheck disable=SC2086 # lists of numbers
  {
    set -- $_pw_seen
    # Several steps, up to the last ones (the copy back and after).
    [ $# -ge 3 ] && [ "$_pw_n" -ge $((_pw_s - 3)) ] && _pw_ok steps
    set -- $_pw_copies
    [ $# -gt "$_pw_byte_steps" ] && _pw_bad "byte figures in steps$_pw_copies"
  }
}

# _pw_copies_verdict: the two copies (and an encryption's overwrite of the
# container's unused space), and only they, with byte figures; each one
# that several samples saw was seen under way (bytes done, not yet all),
# and at least one was. A copy of a small root can be over between two
# samples.
_pw_copies_verdict() {
  # shellcheck disable=SC2086 # lists of numbers
  set -- $_pw_copies
  [ $# -ge "${_pw_byte_steps%-*}" ] && [ $# -le "${_pw_byte_steps#*-}" ] && [ -n "$_pw_moved" ] ||
    return 0
  for _pw_step in $_pw_long; do
    case " $_pw_moved " in *" $_pw_step "*) ;; *) return 0 ;; esac
  done
  _pw_ok copies
}

# watch_conversion NAME BYTE-STEPS COMMAND...: runs COMMAND (the conversion request)
# in the background and samples the status about ten times a second until
# it has answered; returns COMMAND's status. Reports NAME-progress-answered
# (every sample a 200 with a complete conversion member once one had it,
# the step number and a step's copied bytes never going back, never past
# the total), NAME-progress-steps (several steps seen, up to the last
# ones) and NAME-progress-copies (BYTE-STEPS steps, or from N to M of them
# for "N-M", and only they, with byte figures: the two copies, and the
# overwrite of an encryption; each seen under way when several samples saw
# it).
watch_conversion() {
  _pw_name=$1 _pw_byte_steps=$2
  shift 2
  rm -f /tmp/pw.done
  ("$@"; echo $? >/tmp/pw.done) &
  _pw_samples=0 _pw_failed="" _pw_reported="" _pw_steps="" _pw_last=0 _pw_copied=0 _pw_seen=""
  _pw_copies="" _pw_moving=0 _pw_moved="" _pw_run=0 _pw_long=""
  while [ ! -f /tmp/pw.done ]; do
    _pw_sample
    sleep 0.1
  done
  _pw_copies_verdict
  vmtest_info "$_pw_name-progress-samples" "$_pw_samples samples, steps$_pw_seen of $_pw_steps," \
    "copies in steps$_pw_copies, $_pw_moving samples of them under way (in steps$_pw_moved)"
  return "$(cat /tmp/pw.done)"
}
