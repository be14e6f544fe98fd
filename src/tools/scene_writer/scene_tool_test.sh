#!/usr/bin/env bash
# The scene tool refuses arguments it does not know (exit code 2) and fails (exit code 1) when it cannot write its
# folder; the written fixture and model assets themselves are loaded by the graphics scene archive test.
set -euo pipefail
tool="$1"
printf '%s\n' "" "nothing" "fixture-assets" "fixture-assets a b" "model-assets" "model-assets a b" |
    "$(dirname "$0")/../tool_args/expect_refused_args.sh" "$tool"
for command in fixture-assets model-assets; do
    code=0
    "$tool" "$command" /nonexistent/folder 2> /dev/null || code=$?
    [ "$code" -eq 1 ] || { echo "$command into an unwritable folder gave exit code $code, not 1"; exit 1; }
done
echo "scene tool arguments checked"
