#!/usr/bin/env bash
# The peer program refuses arguments it cannot use (exit 2) instead of opening a wrapped port or running for a
# wrapped time; a peer given good arguments runs for its time and exits 0.
set -uo pipefail
peer="$1"
failed=0
"$(dirname "$0")/../tool_args/expect_refused_args.sh" "$peer" <<'CASES' || failed=1
70000 1
-1 1
x 1
0 -1
0 nan
0 1s
0 1 127.0.0.1 70000 5
0 1 127.0.0.1 0 5
0 1 127.0.0.1 9 -1
0 1 127.0.0.1 9 2.5
CASES
timeout 5 "$peer" 0 0.2 > /dev/null 2>&1
code=$?
if [ "$code" -ne 0 ]; then
    echo "good arguments gave exit code $code"
    failed=1
fi
[ "$failed" -eq 0 ] && echo "bad arguments refused; good ones run"
exit "$failed"
