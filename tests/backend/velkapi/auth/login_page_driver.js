// Runs the loopback page's script against a small stand-in of the browser:
// elements by id, a scripted fetch of "/auth/status", timers run at once
// in order, and window.close. Prints what the page did as JSON.
//
//   node login_page_driver.js page.html '<answers as JSON>'
//
// Each answer is a status record, or "fail" for a request that fails; when
// the answers run out the last one repeats.
'use strict';
const fs = require('fs');
const vm = require('vm');

const html = fs.readFileSync(process.argv[2], 'utf8');
const answers = JSON.parse(process.argv[3]);
const script = html.match(/<script>([\s\S]*)<\/script>/)[1];

const elements = {};
function el(id) {
  if (!elements[id]) {
    elements[id] = {className: '', textContent: '', innerHTML: '', listeners: {},
                    addEventListener(type, fn) { this.listeners[type] = fn; }};
  }
  return elements[id];
}
const initialText = (id) => {
  const m = html.match(new RegExp('id="' + id + '">([^<]*)<'));
  return m ? m[1] : '';
};
el('wait-text').textContent = initialText('wait-text');
el('err-text').textContent = initialText('err-text');

const timers = [];
let requests = 0;
const visible = [];
const sandbox = {
  document: {
    getElementById: el,
    querySelector: () => ({innerHTML: 'LOGO'}),
  },
  window: {closed: 0, close() { this.closed++; }},
  setTimeout(fn, ms) { timers.push({fn, ms}); },
  fetch(url, opts) {
    if (url !== '/auth/status' || !opts || opts.cache !== 'no-store') throw new Error('unexpected fetch ' + url);
    const a = answers[Math.min(requests, answers.length - 1)];
    requests++;
    if (a === 'fail') return Promise.reject(new TypeError('Failed to fetch'));
    return Promise.resolve({json: () => Promise.resolve(a)});
  },
};
vm.createContext(sandbox);
vm.runInContext(script, sandbox);

const shown = () => ['waiting', 'ok', 'error'].filter((n) => el('v-' + n).className === 'view on');

(async () => {
  const delays = [];
  for (let i = 0; i < 2000; i++) {
    await new Promise((r) => setImmediate(r));
    const t = timers.shift();
    if (!t) {
      // Settle pending promise chains before deciding the page is idle.
      await new Promise((r) => setImmediate(r));
      if (timers.length === 0) break;
      continue;
    }
    delays.push(t.ms);
    visible.push(shown().join(','));
    t.fn();
  }
  const result = {
    requests,
    shown: shown(),
    waitText: el('wait-text').textContent,
    errText: el('err-text').textContent,
    badge: el('badge').textContent,
    badgeShown: el('badge').className === 'badge on',
    pollDelays: [...new Set(delays)],
  };
  // The close button: a try to close, then the hand-written note.
  el('close').listeners.click();
  const later = timers.shift();
  result.closeDelay = later ? later.ms : null;
  if (later) later.fn();
  result.closed = sandbox.window.closed;
  result.card = el('card').innerHTML;
  process.stdout.write(JSON.stringify(result));
})();
