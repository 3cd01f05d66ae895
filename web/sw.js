// Streams a download that the receiving page feeds chunk by chunk, so that a large file never
// sits whole in memory. The page hands over a port per download, then opens /web/dl/<id>.
const pending = new Map();

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));

self.addEventListener('message', (e) => {
  const m = e.data;
  if (!m || m.type !== 'stream' || !e.ports[0] || !/^[A-Za-z0-9_-]{16,64}$/.test(m.id)) return;
  const port = e.ports[0];
  const queue = [];
  let wake = null;
  const stream = new ReadableStream({
    pull(c) {
      return new Promise((resolve) => {
        const take = () => {
          const x = queue.shift();
          if (x.end) c.close();
          else if (x.abort) c.error(new Error('transfer stopped'));
          else {
            c.enqueue(x.chunk);
            port.postMessage({ ack: x.chunk.byteLength });
          }
          resolve();
        };
        if (queue.length) take();
        else wake = take;
      });
    },
    cancel() {
      port.postMessage({ cancelled: true });
    },
  }, { highWaterMark: 4 });
  port.onmessage = (ev) => {
    queue.push(ev.data);
    if (wake) {
      const w = wake;
      wake = null;
      w();
    }
  };
  pending.set(m.id, { stream, name: String(m.name), size: m.size });
  // Forget a download whose page never opened it.
  setTimeout(() => pending.delete(m.id), 60000);
  port.postMessage({ ready: true });
});

self.addEventListener('fetch', (e) => {
  const url = new URL(e.request.url);
  const m = url.pathname.match(/^\/web\/dl\/([A-Za-z0-9_-]{16,64})$/);
  if (!m || !pending.has(m[1])) return;
  const d = pending.get(m[1]);
  pending.delete(m[1]);
  const headers = {
    'Content-Type': 'application/octet-stream',
    'Content-Disposition': "attachment; filename*=UTF-8''" + encodeURIComponent(d.name),
    'X-Content-Type-Options': 'nosniff',
  };
  if (d.size >= 0) headers['Content-Length'] = String(d.size);
  e.respondWith(new Response(d.stream, { headers }));
});
