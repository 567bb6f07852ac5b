// Serves the built page on the loopback address with the same content security policy as the
// desktop shell, so policy violations show up in the browser tests.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

export const CSP =
  "default-src 'self' customprotocol: asset:; " +
  "img-src 'self' asset: http://asset.localhost data: blob:; " +
  "media-src 'self' asset: http://asset.localhost http://127.0.0.1:* blob:; " +
  "style-src 'self' 'unsafe-inline'; " +
  'connect-src ipc: http://ipc.localhost; ' +
  "script-src 'self'";

const dist = fileURLToPath(new URL('../../dist/', import.meta.url));
// Small media files the tests play, under /fixtures/.
const fixtures = fileURLToPath(new URL('../fixtures/media/', import.meta.url));
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.woff2': 'font/woff2' };
const port = Number(process.env.UI_TEST_PORT ?? 4317);

createServer(async (request, response) => {
  const url = new URL(request.url ?? '/', 'http://127.0.0.1');
  try {
    let body;
    let type;
    if (url.pathname === '/no-mount.html') {
      // A document without the mount point, loading the same script.
      const page = await readFile(join(dist, 'index.html'), 'utf8');
      body = page.replace(/<div id="app">.*<\/div>/, '<div id="elsewhere"></div>');
      type = types['.html'];
    } else if (url.pathname.startsWith('/fixtures/')) {
      const file = normalize(join(fixtures, url.pathname.slice('/fixtures/'.length)));
      if (!file.startsWith(fixtures)) throw new Error('outside');
      body = await readFile(file);
      type = 'video/webm';
    } else {
      const path = url.pathname === '/' ? '/index.html' : url.pathname;
      const file = normalize(join(dist, path));
      if (!file.startsWith(dist)) throw new Error('outside');
      body = await readFile(file);
      type = types[extname(file)] ?? 'application/octet-stream';
    }
    response.writeHead(200, { 'Content-Type': type, 'Content-Security-Policy': CSP });
    response.end(body);
  } catch {
    response.writeHead(404, { 'Content-Security-Policy': CSP });
    response.end();
  }
}).listen(port, '127.0.0.1');
