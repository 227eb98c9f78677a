#!/bin/bash
# Installs what is missing, builds, and passes every test: once in a plain
# build (the VM tests included), once under AddressSanitizer and
# UndefinedBehaviorSanitizer. Run as root on Debian 12. At its end, pass or
# fail, it lists every skipped test with its reason and prints its time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
report_dirs=()
# The real-system run in the background (see below); a run that fails
# before it is waited for ends it too.
real_pid=""
end_real_system() {
  [[ -z $real_pid ]] || kill -TERM -- "-$real_pid" 2>/dev/null || true
}

# skipped_tests DIR: one line per skipped test in the JUnit reports under
# DIR: those of ctest (a test skipped as a whole, with the last line it
# printed) and those of the GoogleTest binaries (a case skipped inside one,
# with the reason it gave).
skipped_tests() {
  local file
  for file in "$1"/*.xml "$1"/gtest/*.xml; do
    [[ -f $file ]] || continue
    awk -v report="${file#"$root"/}" '
      function attr(line, key) {
        if (!match(line, " " key "=\"[^\"]*\"")) return ""
        return substr(line, RSTART + length(key) + 3, RLENGTH - length(key) - 4)
      }
      function text(s) {
        sub(/.*&#x0A;/, "", s)
        gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s); gsub(/&lt;/, "<", s)
        gsub(/&gt;/, ">", s); gsub(/&amp;/, "\\&", s)
        return s
      }
      /<testcase / {
        name = attr($0, "name"); class = attr($0, "classname")
        if (class != "" && class != name) name = class "." name
        skipped = 0; reason = ""; out = 0; last = ""
      }
      /<skipped / { skipped = 1; reason = text(attr($0, "message")) }
      /<system-out>/ { out = 1; sub(/.*<system-out>/, "") }
      out && /<\/system-out>/ { sub(/<\/system-out>.*/, ""); out = 2 }
      out && $0 != "" { last = $0 }
      out == 2 { out = 0 }
      /<\/testcase>|<testcase .*\/>$/ {
        if (skipped) {
          if (last != "" && reason ~ /^SKIP_RETURN_CODE=/) reason = reason ": " last
          print "  " report ": " name ": " reason
        }
        skipped = 0
      }' "$file"
  done
}

# failed_tests DIR: for each test ctest reports failed under DIR, its name
# and the lines of its output that say what failed (at most 20, the last
# lines otherwise): CI shows only the end of a long run's output.
failed_tests() {
  local file
  for file in "$1"/*.xml; do
    [[ -f $file ]] || continue
    awk '
      function text(s) {
        gsub(/&#x0A;/, "\n", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
        gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&amp;/, "\\&", s)
        return s
      }
      function report(   i, shown, from) {
        print "  " name ":"
        for (i = 1; i <= n && shown < 20; i++)
          if (line[i] ~ /FAIL|[Ff]ailed|[Ee]rror|timed? ?out/ && line[i] !~ /^\[ +(OK|RUN) +\]/) {
            print "    " line[i]; shown++
          }
        if (shown == 0) for (i = (n > 10 ? n - 9 : 1); i <= n; i++) print "    " line[i]
      }
      /<testcase / {
        failed = $0 ~ /status="fail"/
        match($0, / name="[^"]*"/); name = substr($0, RSTART + 7, RLENGTH - 8)
        n = 0; out = 0
      }
      /<system-out>/ { out = 1; sub(/.*<system-out>/, "") }
      out && /<\/system-out>/ { sub(/<\/system-out>.*/, ""); out = 2 }
      out && failed { line[++n] = text($0) }
      out == 2 { out = 0; if (failed) report(); failed = 0 }' "$file"
  done
}

summary() {
  local status=$? dir lines failed
  end_real_system
  failed=$(for dir in "${report_dirs[@]}"; do failed_tests "$dir"; done)
  if [[ -n $failed ]]; then
    echo
    echo "test.sh: what the failed tests said:"
    echo "$failed"
  fi
  lines=$(for dir in "${report_dirs[@]}"; do skipped_tests "$dir"; done)
  echo
  if [[ -n $lines ]]; then
    echo "test.sh: $(grep -c '' <<<"$lines") skipped test(s):"
    echo "$lines"
  else
    echo "test.sh: no test skipped"
  fi
  echo "test.sh: $([[ $status -eq 0 ]] && echo passed || echo FAILED) in $((SECONDS / 60))m$((SECONDS % 60))s"
}
trap summary EXIT
# Stopped from outside, the run has not passed, whatever ran last.
trap 'exit 130' INT
trap 'exit 143' TERM

"$root/scripts/install-dependencies.sh"

build() {  # DIR CMAKE-ARGS...
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
  rm -rf "$dir/test-reports"
  mkdir -p "$dir/test-reports/gtest"
  report_dirs+=("$dir/test-reports")
}

# run_tests DIR NAME CTEST-ARGS...: ctest in DIR, its report and those of the
# GoogleTest binaries in DIR/test-reports.
run_tests() {
  local dir=$1 name=$2
  shift 2
  (cd "$dir" && GTEST_OUTPUT="xml:$dir/test-reports/gtest/" \
    ctest --output-on-failure --output-junit "$dir/test-reports/ctest-$name.xml" "$@")
}

build "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The real-system test (labels package and real-system) takes some 20
# minutes under TCG, longer than the rest of the run after the plain build:
# it starts now, with the package it needs (package_build), in a process
# group of its own, and runs beside the unit suites and the other VM tests.
# Its whole output (-V) is printed when it ends: its timings too.
# VESSMARK_REAL_SYSTEM=0 leaves it out.
real_log="$root/build/real-system.log"
if [[ ${VESSMARK_REAL_SYSTEM:-1} != 0 ]]; then
  set -m
  run_tests "$root/build" real-system -L real-system -V >"$real_log" 2>&1 &
  real_pid=$!
  set +m
fi

run_tests "$root/build" unit -j 4 -LE 'vm|package|real-system'

build "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DVESSMARK_SANITIZE=ON
run_tests "$root/build-asan" unit -j 4 -LE 'vm|package|real-system'

# The Debian package (label package) and the tests that boot or install it.
# The package is built once: by the real-system run when there is one.
package=()
[[ -z $real_pid ]] || package=(-E '^package_build$' -FS vessmark_deb)
# Each VM takes two emulated processors; four at a time where the machine
# has the cores for them.
vm_jobs=3
[[ $jobs -lt 8 ]] || vm_jobs=4
vm_status=0
run_tests "$root/build" vm -j "$vm_jobs" -L 'vm|package' -LE real-system "${package[@]}" || vm_status=$?

real_status=0
if [[ -n $real_pid ]]; then
  wait "$real_pid" || real_status=$?
  real_pid=""
  echo "test.sh: the real-system run (package_build, real_system_e2e):"
  cat "$real_log"
fi
[[ $vm_status -eq 0 && $real_status -eq 0 ]]
