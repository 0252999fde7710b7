// Helpers every script a page test runs in the page starts with. They act
// as a user's input does: the element is scrolled into view and gets the
// same sequence of DOM events a pointer or a keyboard gives it, so the
// page's own handlers (React's included) run as they would for a player.
const kx = window.__kxe2e || (window.__kxe2e = (() => {
  const find = (sel) => {
    const el = typeof sel === 'string' ? document.querySelector(sel) : sel;
    if (!el) throw new Error('no element matches ' + sel);
    return el;
  };
  const all = (sel) => Array.from(document.querySelectorAll(sel));
  const visible = (el) => {
    if (!el || !el.isConnected) return false;
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) return false;
    const st = getComputedStyle(el);
    return st.visibility !== 'hidden' && st.display !== 'none' && Number(st.opacity) !== 0;
  };
  const shown = (sel) => { const el = document.querySelector(sel); return visible(el); };
  const text = (sel) => { const el = document.querySelector(sel); return el ? el.textContent.trim() : null; };
  const center = (el) => {
    el.scrollIntoView({ block: 'center', inline: 'center' });
    const r = el.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  };
  const rect = (sel) => {
    const el = find(sel);
    const c = center(el);
    return { x: Math.round(c.x), y: Math.round(c.y) };
  };
  const pointer = (el, type, at, extra) => {
    const o = Object.assign({ bubbles: true, cancelable: true, composed: true, clientX: at.x, clientY: at.y,
      screenX: at.x, screenY: at.y, button: 0, view: window }, extra || {});
    const Ctor = type.startsWith('pointer') ? PointerEvent : MouseEvent;
    if (Ctor === PointerEvent) Object.assign(o, { pointerId: 1, pointerType: 'mouse', isPrimary: true });
    return el.dispatchEvent(new Ctor(type, o));
  };
  const click = (sel) => {
    const el = find(sel);
    if (el.disabled) throw new Error('element is disabled: ' + sel);
    const at = center(el);
    const target = document.elementFromPoint(at.x, at.y) || el;
    // What the user would hit must be the element or inside it, else an
    // overlay hides it and a real click would land elsewhere.
    if (target !== el && !el.contains(target)) throw new Error('element is covered at its centre: ' + sel);
    pointer(target, 'pointerover', at); pointer(target, 'mouseover', at);
    pointer(target, 'pointerdown', at, { buttons: 1 }); pointer(target, 'mousedown', at, { buttons: 1 });
    if (typeof el.focus === 'function') el.focus();
    pointer(target, 'pointerup', at); pointer(target, 'mouseup', at);
    pointer(target, 'click', at, { detail: 1 });
    return true;
  };
  const key = (el, type, k, extra) => el.dispatchEvent(new KeyboardEvent(type, Object.assign({
    key: k, code: k.length === 1 ? 'Key' + k.toUpperCase() : k, bubbles: true, cancelable: true, composed: true,
  }, extra || {})));
  const nativeSetter = (el) => {
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype
      : el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    return Object.getOwnPropertyDescriptor(proto, 'value').set;
  };
  // Types into a field one character at a time; replace clears it first
  // as a select-all and delete would.
  const type = (sel, value, opts) => {
    const el = find(sel);
    const replace = !opts || opts.replace !== false;
    el.focus();
    const set = nativeSetter(el);
    let v = replace ? '' : String(el.value);
    if (replace && el.value !== '') {
      set.call(el, '');
      el.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'deleteContentBackward' }));
    }
    for (const ch of String(value)) {
      if (!key(el, 'keydown', ch)) continue;
      key(el, 'keypress', ch);
      v += ch;
      set.call(el, v);
      el.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: ch }));
      key(el, 'keyup', ch);
    }
    return el.value;
  };
  // A value set at once, as a slider drag or a choice from a list gives.
  const setValue = (sel, value) => {
    const el = find(sel);
    el.focus();
    nativeSetter(el).call(el, String(value));
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
    return el.value;
  };
  const check = (sel, on) => {
    const el = find(sel);
    if (el.checked !== on) click(el);
    return el.checked;
  };
  const press = (sel, k, extra) => {
    const el = sel ? find(sel) : (document.activeElement || document.body);
    const down = key(el, 'keydown', k, extra);
    key(el, 'keyup', k, extra);
    return down;
  };
  const blur = (sel) => { const el = find(sel); el.blur(); el.dispatchEvent(new FocusEvent('focusout', { bubbles: true })); return true; };
  // files: [{name, type, text}] or [{name, type, base64}]
  const drop = (sel, files) => {
    const el = find(sel);
    const at = center(el);
    const dt = new DataTransfer();
    for (const f of files) {
      const bytes = f.base64 !== undefined ? Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0)) : f.text;
      dt.items.add(new File([bytes], f.name, { type: f.type || 'application/octet-stream' }));
    }
    const uris = files.filter((f) => f.path).map((f) => 'file://' + encodeURI(f.path));
    if (uris.length) dt.setData('text/uri-list', uris.join('\r\n'));
    const o = { bubbles: true, cancelable: true, composed: true, clientX: at.x, clientY: at.y, dataTransfer: dt };
    el.dispatchEvent(new DragEvent('dragenter', o));
    el.dispatchEvent(new DragEvent('dragover', o));
    const taken = !el.dispatchEvent(new DragEvent('drop', o));
    el.dispatchEvent(new DragEvent('dragleave', o));
    return taken;
  };
  // Resolves true as soon as pred() is truthy, false when ms pass first.
  // pred is tried on every change of the document and every frame.
  const waitFor = (pred, ms) => new Promise((resolve) => {
    let done = false, raf = 0, timer = 0;
    const obs = new MutationObserver(() => attempt());
    const finish = (v) => {
      if (done) return;
      done = true;
      obs.disconnect();
      cancelAnimationFrame(raf);
      clearTimeout(timer);
      clearInterval(tick);
      resolve(v);
    };
    const attempt = () => {
      if (done) return;
      let ok = false;
      try { ok = !!pred(); } catch (e) { ok = false; }
      if (ok) finish(true);
    };
    const frame = () => { attempt(); if (!done) raf = requestAnimationFrame(frame); };
    // Frames stop while the window is hidden; the interval keeps trying.
    const tick = setInterval(attempt, 100);
    obs.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    timer = setTimeout(() => finish(false), ms);
    frame();
  });
  // Frame times while fn runs; the next frames after each step.
  const nextFrame = () => new Promise((r) => requestAnimationFrame(r));
  return { find, all, visible, shown, text, rect, click, type, setValue, check, press, blur, drop, waitFor, nextFrame };
})());
