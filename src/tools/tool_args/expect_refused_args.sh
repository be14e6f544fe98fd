#!/usr/bin/env bash
# Runs program once with each line of standard input as its arguments and expects each run to refuse them with
# exit code 2; prints every line that did otherwise and exits 1 when there was one.
set -uo pipefail
program="$1"
failed=0
while read -r args; do
    # The time-out guards against a hang only: a sanitized program can take seconds to start on a loaded machine.
    # shellcheck disable=SC2086
    timeout 30 "$program" $args > /dev/null 2>&1 < /dev/null
    code=$?
    if [ "$code" -ne 2 ]; then
        echo "'$args' gave exit code $code, not 2"
        failed=1
    fi
done
exit "$failed"
