// A node ws client that measures echo round trips against a server on 127.0.0.1, for the WebSocket benchmark.
// Usage: node ws_echo_client_bench.js <port> <message bytes> <round trips>. Prints "p50 p99" in microseconds.
'use strict';
const { WebSocket } = require('ws');

const [port, size, count] = process.argv.slice(2).map(Number);
const ws = new WebSocket(`ws://127.0.0.1:${port}/echo`, { perMessageDeflate: false });
const message = Buffer.alloc(size, 0x5a);
const times = [];
let started = 0n;

function send() {
  started = process.hrtime.bigint();
  ws.send(message, { binary: true });
}

ws.on('open', () => {
  ws._socket.setNoDelay(true);
  send();
});
ws.on('message', () => {
  times.push(Number(process.hrtime.bigint() - started) / 1000);
  if (times.length < count) {
    send();
    return;
  }
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  process.stdout.write(`${at(0.5).toFixed(2)} ${at(0.99).toFixed(2)}\n`);
  ws.close();
});
ws.on('error', (error) => {
  process.stderr.write(`${error}\n`);
  process.exit(1);
});
setTimeout(() => process.exit(2), 120000).unref();
