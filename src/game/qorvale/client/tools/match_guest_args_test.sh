#!/usr/bin/env bash
# match_guest refuses a command line it cannot use with exit code 2 and a message naming the argument, before it
# starts the engine or touches the network.
set -uo pipefail
guest="$1"
refuser="$2"
failed=0
"$refuser" "$guest" <<'CASES' || failed=1

127.0.0.1
127.0.0.1 40000
127.0.0.1 40000 1 1 1
127.0.0.256 40000 1
localhost 40000 1
127.0.0.1 0 1
127.0.0.1 65536 1
127.0.0.1 40000 8
127.0.0.1 40000 -1
127.0.0.1 40000 1 0
127.0.0.1 40000 1 17
CASES
message=$(timeout 30 "$guest" 127.0.0.1 40000 9 2>&1 >/dev/null)
case "$message" in
    *"slot '9'"*) ;;
    *) echo "no message naming the slot: '$message'"; failed=1 ;;
esac
for variable in ZYR_GUEST_FORWARD ZYR_GUEST_BODIES ZYR_GUEST_GRAPHICS ZYR_GUEST_ABILITIES; do
    message=$(env "$variable=yes" timeout 30 "$guest" 127.0.0.1 40000 1 2>&1 >/dev/null)
    code=$?
    if [ "$code" -ne 2 ]; then echo "$variable=yes: exit $code, not 2"; failed=1; fi
    case "$message" in
        *"$variable 'yes'"*) ;;
        *) echo "no message naming $variable: '$message'"; failed=1 ;;
    esac
done
exit "$failed"
