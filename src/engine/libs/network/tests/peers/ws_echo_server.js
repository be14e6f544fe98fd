// A node ws server on 127.0.0.1 for the WebSocket client's tests and benchmarks.
//
// Prints its port on the first line of stdout, serves until it is stopped and
// exits by itself after a bounded time. The request path chooses what it does:
// /echo sends every message back, /ping pings the client once a second and
// sends "pongs 2" after two pongs, /close closes with status 1000 after the
// first message, /drop drops the TCP connection after the first message.
'use strict';
const { WebSocketServer } = require('ws');

const LIFETIME_MS = 300000;

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 64 * 1024 * 1024 });
server.on('listening', () => process.stdout.write(`${server.address().port}\n`));
server.on('connection', (ws, request) => {
  switch (request.url) {
    case '/echo':
      ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
      break;
    case '/ping': {
      let pongs = 0;
      const timer = setInterval(() => ws.ping('zyr'), 1000);
      ws.on('pong', () => {
        pongs += 1;
        if (pongs === 2) {
          clearInterval(timer);
          ws.send(Buffer.from('pongs 2'));
        }
      });
      ws.on('close', () => clearInterval(timer));
      break;
    }
    case '/close':
      ws.once('message', () => ws.close(1000, 'bye'));
      break;
    case '/drop':
      ws.once('message', () => ws.terminate());
      break;
    default:
      ws.terminate();
  }
});
setTimeout(() => process.exit(0), LIFETIME_MS);
