#!/usr/bin/env bash
# The relay program refuses arguments it cannot use (exit 2) instead of running with a wrapped port or a
# negative delay; a relay given good arguments opens and runs until it is stopped.
set -uo pipefail
relay="$1"
failed=0
"$(dirname "$0")/../tool_args/expect_refused_args.sh" "$relay" <<'CASES' || failed=1
70000 127.0.0.1 9
0 127.0.0.1 70000
0 127.0.0.1 0
-1 127.0.0.1 9
0 127.0.0.1 9x
0 127.0.0.1 9 1.5
0 127.0.0.1 9 -0.1
0 127.0.0.1 9 0 0 0 -5
0 127.0.0.1 9 0 0 0 nan
0 127.0.0.1 9 0 0 0 5 inf
0 127.0.0.1 9 0 0 0 5 20 -3
0 127.0.0.1 9.5
CASES
timeout 1 "$relay" 0 127.0.0.1 9 0.05 0.05 0.3 5 20 7 > /dev/null 2>&1
code=$?
if [ "$code" -ne 124 ]; then
    echo "good arguments gave exit code $code instead of running"
    failed=1
fi
[ "$failed" -eq 0 ] && echo "bad arguments refused; good ones run"
exit "$failed"
