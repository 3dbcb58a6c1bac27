// One HTTP request with its headers as given, Host included, the way curl -H
// sends them (node's fetch always names the URL's host). `ask(url, request)`
// answers { status, text }. Run as a program, `node http_ask.mjs <base URL>
// <requests as JSON>` asks each request in turn (in another network
// namespace, say) and prints their statuses as one JSON array.
import http from 'node:http';
import { pathToFileURL } from 'node:url';

// request: { method, path, host (the Host header; default the URL's), token
// (sent as "Authorization: Bearer <token>"), body (sent as JSON) }.
export function ask(base, { method = 'GET', path = '/', host, token, body } = {}) {
  const url = new URL(path, base);
  const headers = { Connection: 'close' };
  if (host) headers.Host = host;
  if (token) headers.Authorization = `Bearer ${token}`;
  const payload = body === undefined ? undefined : JSON.stringify(body);
  if (payload !== undefined) {
    headers['Content-Type'] = 'application/json';
    headers['Content-Length'] = Buffer.byteLength(payload);
  }
  return new Promise((resolve, reject) => {
    const request = http.request(url, { method, headers, timeout: 30_000 }, (reply) => {
      let text = '';
      reply.setEncoding('utf8');
      reply.on('data', (piece) => { text += piece; });
      reply.on('end', () => resolve({ status: reply.statusCode, text }));
    });
    request.on('timeout', () => request.destroy(new Error(`no answer from ${url} within 30 s`)));
    request.on('error', reject);
    request.end(payload);
  });
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [base, requests] = process.argv.slice(2);
  const statuses = [];
  for (const request of JSON.parse(requests)) statuses.push((await ask(base, request)).status);
  process.stdout.write(`${JSON.stringify(statuses)}\n`);
}
