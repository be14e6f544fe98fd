#!/usr/bin/env bash
# Runs the echo client against the python3-websockets echo server on loopback and checks what it prints.
# Usage: ws_echo_client_test.sh <client> <python3> <server script>
set -euo pipefail
client=$1
python=$2
server_script=$3

port_file=$(mktemp)
"$python" "$server_script" >"$port_file" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -f "$port_file"' EXIT
for _ in $(seq 100); do
    [[ -s "$port_file" ]] && break
    sleep 0.1
done
port=$(head -n 1 "$port_file")
[[ -n "$port" ]] || { echo "the echo server printed no port"; exit 1; }

output=$(timeout 30 "$client" "ws://127.0.0.1:$port/echo" "hello" "a second message")
expected=$'hello\na second message'
if [[ "$output" != "$expected" ]]; then
    echo "unexpected output: '$output'"
    exit 1
fi
if timeout 30 "$client" "wss://127.0.0.1:$port/echo" "x" 2>/dev/null; then
    echo "a wss address should fail until TLS is available"
    exit 1
fi
echo "1 passed, 0 failed"
