#!/usr/bin/env bash
# Runs the echo client against the python3-websockets echo server on loopback, plain and over TLS with the
# certificate built into the client, and checks what it prints.
# Usage: ws_echo_client_test.sh <client> <python3> <server script> <folder of the test certificate and key>
set -euo pipefail
client=$1
python=$2
server_script=$3
data=$4

port_file=$(mktemp)
tls_port_file=$(mktemp)
"$python" "$server_script" >"$port_file" &
server=$!
"$python" "$server_script" --tls "$data/server_certificate.pem" "$data/server_key.pem" >"$tls_port_file" &
tls_server=$!
trap 'kill "$server" "$tls_server" 2>/dev/null || true; wait "$server" "$tls_server" 2>/dev/null || true
      rm -f "$port_file" "$tls_port_file"' EXIT
for _ in $(seq 100); do
    [[ -s "$port_file" && -s "$tls_port_file" ]] && break
    sleep 0.1
done
port=$(head -n 1 "$port_file")
tls_port=$(head -n 1 "$tls_port_file")
[[ -n "$port" && -n "$tls_port" ]] || { echo "an echo server printed no port"; exit 1; }

output=$(timeout 30 "$client" "ws://127.0.0.1:$port/echo" "hello" "a second message")
expected=$'hello\na second message'
if [[ "$output" != "$expected" ]]; then
    echo "unexpected output: '$output'"
    exit 1
fi
output=$(timeout 30 "$client" "wss://127.0.0.1:$tls_port/echo" "over tls")
if [[ "$output" != "over tls" ]]; then
    echo "unexpected output over TLS: '$output'"
    exit 1
fi
if timeout 30 "$client" "wss://127.0.0.1:$port/echo" "x" 2>/dev/null; then
    echo "a wss address to a server without TLS should fail"
    exit 1
fi
echo "2 passed, 0 failed"
