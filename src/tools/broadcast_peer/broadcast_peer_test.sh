#!/usr/bin/env bash
# Two peer programs through the relay program (5% loss, duplication, reordering): every numbered message arrives
# once and in order.
set -euo pipefail
peer="$1"
relay="$2"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

"$peer" 0 8 > "$work/server.txt" &
for _ in $(seq 50); do grep -q "open on port" "$work/server.txt" 2>/dev/null && break; sleep 0.1; done
server_port="$(sed -n 's/open on port //p' "$work/server.txt")"
"$relay" 0 127.0.0.1 "$server_port" 0.05 0.05 0.3 5 20 7 > "$work/relay.txt" &
for _ in $(seq 50); do grep -q "relay on port" "$work/relay.txt" 2>/dev/null && break; sleep 0.1; done
relay_port="$(sed -n 's/relay on port //p' "$work/relay.txt")"
"$peer" 0 6 127.0.0.1 "$relay_port" 2000 > "$work/client.txt"
wait %1 || true

grep -q "^connected" "$work/client.txt" || { echo "client never connected"; cat "$work/client.txt"; exit 1; }
grep -o '^arrived [0-9]*' "$work/server.txt" | awk '{print $2}' > "$work/numbers.txt"
seq 0 1999 > "$work/expected.txt"
if ! diff -q "$work/numbers.txt" "$work/expected.txt" > /dev/null; then
    echo "numbers differ: $(wc -l < "$work/numbers.txt") arrived"
    exit 1
fi
echo "2000 messages arrived once and in order"
