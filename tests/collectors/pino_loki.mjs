// Sends log lines to ravix-local's push path through pino and pino-loki, with HTTP Basic (the
// access key id and its ingestion token) and the log unit in a header, and waits until they are sent.
// The end-to-end tests run it; README shows it.
//   node pino_loki.mjs ENDPOINT AK TOKEN UNIT COUNT
import pino from 'pino';
import { pinoLoki } from 'pino-loki';

const [endpoint, ak, token, unit, count] = process.argv.slice(2);

const transport = pinoLoki({
  host: endpoint,
  basicAuth: { username: ak, password: token },
  headers: { 'X-Ravix-Unit': unit },
  labels: { app: 'shop' },
  batching: { interval: 1 },
  silenceErrors: false,
});
const logger = pino({ level: 'info' }, transport);
for (let i = 0; i < Number(count); i++) logger.warn({ orderId: i }, `stock low ${i}`);

// The transport sends its batch on an interval and at its end; wait for both.
await new Promise((resolve) => setTimeout(resolve, 1500));
transport.end();
await new Promise((resolve) => transport.on('close', resolve).on('finish', resolve));
