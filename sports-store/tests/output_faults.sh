#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The program must not report success when its letters cannot be written:
# non-zero exit status and exactly one line on standard error.
set -u
program=$1
failures=0

check() {  # description, exit status, captured standard error
  local what=$1 status=$2 errors=$3
  local lines
  lines=$(printf '%s' "$errors" | grep -c '')
  if [ "$status" -eq 0 ]; then
    echo "FAIL: $what: exit status 0"; failures=$((failures + 1))
  elif [ "$lines" -ne 1 ]; then
    echo "FAIL: $what: $lines lines on standard error:"; printf '%s\n' "$errors"
    failures=$((failures + 1))
  else
    echo "ok: $what: status $status, error: $errors"
  fi
}

errors=$("$program" 2>&1 >/dev/full); check "output to /dev/full" $? "$errors"
errors=$("$program" 2>&1 >&-); check "output closed" $? "$errors"

# A reader that goes away without reading: the program may still finish,
# report the failure, or be stopped by SIGPIPE as any console program is,
# but it must neither hang nor crash.
errfile=$(mktemp)
trap 'rm -f "$errfile"' EXIT
timeout 20 "$program" 2>"$errfile" | true
status=${PIPESTATUS[0]}
case $status in
  0 | 1 | 141) echo "ok: reader gone: status $status" ;;
  124) echo "FAIL: reader gone: the program hung"; failures=$((failures + 1)) ;;
  *) echo "FAIL: reader gone: status $status"; failures=$((failures + 1)) ;;
esac
if grep -q -E 'Sanitizer|runtime error' "$errfile"; then
  echo "FAIL: reader gone: crash report:"; cat "$errfile"; failures=$((failures + 1))
fi

exit $((failures > 0))
