// A loopback fake of the maker's hosting API, of a panel node's file links
// and of the node's console daemon, for the hosting tests. Prints its port
// on the first line. The test steers it with POST /_control (a JSON object
// merged into the settings), sends daemon frames with POST /_push and
// reads everything it saw with GET /_log.
'use strict';
const http = require('http');
const crypto = require('crypto');
const fs = require('fs');
const busboy = require('busboy');
const { WebSocketServer } = require('ws');

const settings = {
  consoleStatus: 200,       // the console access reply
  renewStatus: 200,         // console access after the first one
  proxy: 'ok',              // 'ok' | 'refuse'
  node: 'ok',               // 'ok' | 'refuse'
  expectOrigin: '',         // the node refuses another Origin when set
  autoAuth: true,           // answer "auth" with "auth success"
  resourcesState: 'offline',
  uploadStatus: 200, uploadType: 'application/json', uploadBody: '{"status":true}',
  uploadCutAfter: -1,       // bytes of the body after which the socket is cut
  saveUploadTo: '',         // where the received file part is written
  discardUploads: false,    // drain uploads of any method unparsed
  decompressStatus: 200, decompressBody: '{"status":true}',
  renameStatus: 200,        // 404 stands for a server without the folder to rename
  dlSize: 0, dlStatus: 200, dlChunk: 65536, dlEveryMs: 0, dlNoLength: false,
  dlCutAfter: -1,           // bytes of a download after which the socket is cut
  linkQuery: 'token=abc&directory=%2Fold',
  nodeStatus: 200, nodeBody: '',
};
const log = [];
let consoleAsks = 0;
const sockets = new Set();

function record(e) { log.push(e); }
function json(res, status, obj, type) {
  const body = typeof obj === 'string' ? obj : JSON.stringify(obj);
  res.writeHead(status, { 'Content-Type': type || 'application/json' });
  res.end(body);
}
function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

// A multipart upload, parsed by busboy: each file part hashed (and saved
// when asked), the socket cut part-way when asked.
function takeUpload(req, res, kind, url) {
  const entry = { kind, path: url.pathname, query: url.search.slice(1), headers: req.headers, files: [] };
  let received = 0;
  if (settings.uploadCutAfter >= 0) {
    req.on('data', (c) => {
      received += c.length;
      if (received > settings.uploadCutAfter) req.socket.destroy();
    });
  }
  const bb = busboy({ headers: req.headers });
  // A saved file is done only when its write stream has flushed, which can
  // come after busboy's close: the reply waits for both.
  let pending = 0;
  let closed = false;
  let answered = false;
  const answer = () => {
    if (!closed || pending > 0 || answered) return;
    answered = true;
    record(entry);
    if (kind === 'node-upload') {
      json(res, settings.nodeStatus, settings.nodeBody || '{}', settings.nodeStatus >= 400 ? 'text/html' : undefined);
    } else {
      json(res, settings.uploadStatus, settings.uploadBody, settings.uploadType);
    }
  };
  bb.on('file', (field, stream, info) => {
    pending++;
    const h = crypto.createHash('sha256');
    let size = 0;
    const out = settings.saveUploadTo ? fs.createWriteStream(settings.saveUploadTo) : null;
    stream.on('data', (c) => { h.update(c); size += c.length; if (out) out.write(c); });
    stream.on('end', () => {
      const done = () => {
        entry.files.push({ field, filename: info.filename, mime: info.mimeType, size, sha256: h.digest('hex') });
        pending--;
        answer();
      };
      if (out) out.end(done); else done();
    });
  });
  bb.on('close', () => {
    closed = true;
    answer();
  });
  bb.on('error', (e) => { record({ kind: 'multipart-error', text: String(e) }); res.destroy(); });
  req.pipe(bb);
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x');
  const p = url.pathname;
  if (p === '/_control') {
    Object.assign(settings, JSON.parse(await readBody(req)));
    return json(res, 200, { ok: true });
  }
  if (p === '/_log') return json(res, 200, log);
  if (p === '/_push') {
    const { frames, binary, close } = JSON.parse(await readBody(req));
    for (const ws of sockets) {
      for (const f of frames || []) ws.send(binary ? Buffer.from(f) : f, { binary: !!binary });
      if (close) ws.terminate();
    }
    return json(res, 200, { sent: sockets.size });
  }
  let m;
  if (settings.discardUploads && p.endsWith('/files-upload')) {
    // Only the bytes' count is kept: a sink as fast as the loopback.
    let size = 0;
    req.on('data', (c) => { size += c.length; });
    req.on('end', () => { record({ kind: 'discarded', method: req.method, size }); json(res, 200, { status: true }); });
    return;
  }
  if ((m = p.match(/^\/api\/hosting\/servers\/([^/]+)\/files-upload$/))) return takeUpload(req, res, 'upload', url);
  if (p === '/node/upload') return takeUpload(req, res, 'node-upload', url);
  if (p === '/node/download') {
    record({ kind: 'node-download', query: url.search.slice(1), headers: req.headers });
    if (settings.dlStatus !== 200) { res.writeHead(settings.dlStatus); return res.end(); }
    const head = { 'Content-Type': 'application/octet-stream' };
    if (!settings.dlNoLength) head['Content-Length'] = String(settings.dlSize);
    res.writeHead(200, head);
    let left = settings.dlSize;
    let sent = 0;
    const step = () => {
      if (settings.dlCutAfter >= 0 && sent >= settings.dlCutAfter) return res.socket.destroy();
      if (left <= 0) return res.end();
      const n = Math.min(left, settings.dlChunk);
      left -= n;
      sent += n;
      res.write(Buffer.alloc(n, 0x61));
      if (settings.dlEveryMs > 0) setTimeout(step, settings.dlEveryMs); else setImmediate(step);
    };
    return step();
  }
  const body = await readBody(req);
  record({ kind: 'http', method: req.method, path: p, query: url.search.slice(1), headers: req.headers, body });
  const port = server.address().port;
  if ((m = p.match(/^\/api\/hosting\/servers\/([^/]+)\/console$/))) {
    consoleAsks++;
    const status = consoleAsks === 1 ? settings.consoleStatus : settings.renewStatus;
    if (status !== 200) return json(res, status, { error: 'no console' });
    if (settings.consoleEmpty) return json(res, 200, { socket: 7, token: '' });
    return json(res, 200, { socket: `ws://127.0.0.1:${port}/node/ws/${m[1]}`, token: `tok-${consoleAsks}` });
  }
  if ((m = p.match(/^\/api\/hosting\/servers\/([^/]+)\/resources$/)))
    return json(res, 200, { resources: { state: settings.resourcesState } });
  if ((m = p.match(/^\/api\/hosting\/servers\/([^/]+)\/files-link$/))) {
    const mode = url.searchParams.get('mode');
    const where = mode === 'upload' ? 'upload' : 'download';
    return json(res, 200, { url: `http://127.0.0.1:${port}/node/${where}?${settings.linkQuery}` });
  }
  if ((m = p.match(/^\/api\/hosting\/servers\/([^/]+)\/files-ops$/))) {
    const op = JSON.parse(body || 'null');
    if (op && op.op === 'decompress') return json(res, settings.decompressStatus, settings.decompressBody);
    if (op && op.op === 'rename' && settings.renameStatus !== 200)
      return json(res, settings.renameStatus, { error: 'not found' });
    return json(res, 200, { status: true });
  }
  json(res, 404, { error: 'no route' });
});

const wss = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://x');
  const via = url.pathname.endsWith('/console-ws') ? 'proxy' : url.pathname.startsWith('/node/ws/') ? 'node' : '';
  const origin = req.headers['origin'] || '';
  record({ kind: 'dial', via, path: url.pathname, origin, authorization: req.headers['authorization'] || '',
           extensions: req.headers['sec-websocket-extensions'] || '' });
  const refuse = !via || settings[via] === 'refuse' || (via === 'node' && settings.expectOrigin && origin !== settings.expectOrigin);
  if (refuse) {
    socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    sockets.add(ws);
    ws.on('close', () => sockets.delete(ws));
    ws.on('message', (data, isBinary) => {
      const text = data.toString('utf8');
      record({ kind: 'frame', via, binary: isBinary, data: text });
      let msg;
      try { msg = JSON.parse(text); } catch (e) { return; }
      if (msg.event === 'auth' && settings.autoAuth) ws.send(JSON.stringify({ event: 'auth success' }));
    });
  });
});

server.listen(0, '127.0.0.1', () => console.log(server.address().port));
