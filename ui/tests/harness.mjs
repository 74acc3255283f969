// Serves the page's files under the desktop window's content-security policy and opens them in
// Debian's chromium with a recording stand-in for the native bridge.
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';

const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };
export const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'";

export async function startServer() {
  const server = http.createServer(async (req, res) => {
    const name = new URL(req.url, 'http://x').pathname.replace(/^\/+/, '') || 'index.html';
    const ext = path.extname(name);
    if (name.includes('/') || !TYPES[ext]) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await fs.readFile(path.join(UI_DIR, name));
      res.writeHead(200, { 'Content-Type': TYPES[ext], 'Content-Security-Policy': CSP }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.HAND_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // Keyboard scrolling lands at once, not over the frames of an animation.
    args: ['--no-sandbox', '--disable-smooth-scrolling'],
  });
}

// Runs in the page before its scripts. `cfg`: state, autostart, errors {command: text},
// hold [commands whose answer the test gives], dialogs (offer native ask/open), asks [answers],
// pick (the folder the picker returns, or {error}), global (where the bridge goes), kept (what a
// page let go of held: offers keep/restore).
function bridgeStub(cfg) {
  const stub = Object.assign({ autostart: false, errors: {}, hold: [], dialogs: true, asks: [], pick: null }, cfg);
  window.__stub = stub;
  window.__calls = [];
  window.__asked = [];
  window.__picked = [];
  window.__held = {};
  window.__csp = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(e.violatedDirective + ' ' + e.blockedURI));
  const listeners = [];
  window.__emit = (payload) => listeners.forEach((f) => f(payload));
  const bridge = {
    invoke(command, args) {
      window.__calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      if (Object.hasOwn(stub.errors, command)) return Promise.reject(stub.errors[command]);
      if (stub.hold.includes(command)) {
        return new Promise((resolve, reject) => { window.__held[command] = { resolve, reject }; });
      }
      if (command === 'get_state') return Promise.resolve(JSON.parse(JSON.stringify(stub.state)));
      if (command === 'get_autostart') return Promise.resolve(stub.autostart);
      return Promise.resolve(null);
    },
    listen(cb) { listeners.push(cb); },
  };
  if (stub.dialogs) {
    bridge.ask = (message, opts) => {
      window.__asked.push({ message, opts });
      return Promise.resolve(stub.asks.length ? stub.asks.shift() : true);
    };
    bridge.open = (opts) => {
      window.__picked.push(opts);
      if (stub.pick && typeof stub.pick === 'object') return Promise.reject(stub.pick.error);
      return Promise.resolve(stub.pick);
    };
  }
  if (Object.hasOwn(stub, 'kept')) {
    // A shell that lets the page go while hidden: what the page held, given back to this one.
    bridge.restore = () => Promise.resolve(stub.kept);
    bridge.keep = (provider) => { window.__keeper = provider; };
  }
  window[stub.global || 'handBridge'] = bridge;
}

export const T0 = Date.UTC(2026, 5, 1, 4, 30, 0); // 12:30 in Asia/Shanghai

// Opens the page. Timers run on a paused fake clock at T0 that only the test advances.
export async function openPage(browser, base, cfg, opts = {}) {
  const context = await browser.newContext({
    viewport: opts.viewport || { width: 460, height: 760 },
    deviceScaleFactor: opts.deviceScaleFactor || 1,
    colorScheme: opts.colorScheme || 'light',
    timezoneId: 'Asia/Shanghai',
    locale: 'zh-CN',
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // The fake clock runs until it is paused: installed a minute early, so that however slowly
  // the browser answers, the pause is never in its past (nothing is loaded yet to see it).
  await page.clock.install({ time: T0 - 60_000 });
  await page.clock.pauseAt(T0 + 1000);
  await page.addInitScript(bridgeStub, cfg);
  await page.goto(base);
  await settle(page);
  page.errors = errors;
  return page;
}

// One server and one browser for a test file; `open(cfg, opts)` opens the page in a fresh context.
export function pageOpener() {
  let server;
  let browser;
  before(async () => { server = await startServer(); browser = await launch(); });
  after(async () => { await browser?.close(); await server?.close(); });
  return (cfg, opts) => openPage(browser, server.url, cfg, opts);
}

export const text = (page, sel) => page.locator(sel).first().innerText();

// Lets pending promise chains of the page run (no timers).
export async function settle(page) {
  for (let i = 0; i < 3; i++) await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
}

export const calls = (page, command) =>
  page.evaluate((c) => window.__calls.filter((x) => !c || x.command === c), command);

// The calls that change something (not the loads).
export const actions = async (page) =>
  (await calls(page)).filter((c) => c.command !== 'get_state' && c.command !== 'get_autostart');

export const loads = async (page) => (await calls(page, 'get_state')).length;

export const emit = (page, payload) => page.evaluate((p) => window.__emit(p), payload);

export async function tick(page, ms) {
  await page.clock.runFor(ms);
  await settle(page);
}

// ---- fixtures ----

export function onlineState(over = {}) {
  const s = {
    config: {
      account: 'li@example.com', commands: 'auto', device_name: '书房电脑', logged_in: true,
      mode: 'folders', paused: false, roots: [{ path: '/home/li/项目', write: true }, { path: '/home/li/照片', write: false }],
      sandbox: false, server: 'https://tembrel.example',
    },
    logs: [],
    os: 'linux',
    sandbox_available: false,
    status: { state: 'online', device_id: 'd1', device_name: '书房电脑', account: 'li@example.com' },
    terms: [],
    version: '0.1.6',
  };
  return merge(s, over);
}

export function loggedOutState(over = {}) {
  return merge(onlineState({ config: { account: null, logged_in: false }, status: { state: 'logged_out' } }), over);
}

function merge(a, b) {
  const out = Array.isArray(a) ? [...a] : { ...a };
  for (const [k, v] of Object.entries(b)) {
    out[k] = v && typeof v === 'object' && !Array.isArray(v) && a[k] && typeof a[k] === 'object' && !Array.isArray(a[k])
      ? merge(a[k], v) : v;
  }
  return out;
}

export function cmdSession(over = {}) {
  return {
    sid: 3, title: 'npm run build', cwd: '/home/li/项目', by: 'agent', alive: true, at: T0 - 90000,
    exit_code: null, kind: 'cmd', command: 'npm run build\necho done', status: 'running', background: false,
    job: '3-' + (T0 - 90000), duration_ms: 90000, ...over,
  };
}

export function termSession(over = {}) {
  return {
    sid: 4, title: 'bash', cwd: '/home/li', by: 'owner', alive: true, at: T0 - 5000, exit_code: null,
    kind: 'term', command: null, status: null, background: false, job: null, duration_ms: null, ...over,
  };
}

// A confirmation request as the agent sends it.
export function confirmRequest(id, over = {}) {
  return { id, kind: 'run', command: 'rm -rf build', cwd: '/home/li/项目', reason: '这条命令会删除很多文件', ...over };
}

// Everything on screen at once: folders, commands and terminals, a log that scrolls.
export function busyState() {
  return onlineState({
    logs: Array.from({ length: 30 }, (_, i) => logEntry({ summary: '/home/li/项目/file-' + i + '.txt', ok: i % 9 !== 0, error: '没有权限' })),
    terms: [cmdSession({ sid: 3 }), cmdSession({ sid: 5, title: 'make test' }), termSession({ sid: 4 }), termSession({ sid: 6, cwd: '/tmp' })],
    config: { roots: [{ path: '/home/li/项目', write: true }, { path: '/home/li/照片', write: false }, { path: '/home/li/Documents/clients/2026/quarterly-reports', write: false }] },
  });
}

// The window's sizes: its default and its smallest, at 100 % and zoomed to 200 % (half the CSS
// pixels, each drawn twice as large); `atSize` gives the options of `openPage` for one.
export const WINDOW_SIZES = [
  { width: 460, height: 760 }, { width: 380, height: 520 },
  { width: 230, height: 380, zoom: 2 }, { width: 190, height: 260, zoom: 2 },
];
export const atSize = (size, colorScheme) => ({
  viewport: { width: size.width, height: size.height }, deviceScaleFactor: size.zoom || 1, colorScheme,
});

export function logEntry(over = {}) {
  return { at: T0 - 60000, by: 'agent', op: 'write', summary: '/home/li/项目/a.txt', ok: true, error: null, ...over };
}

// ---- the browser's own accessibility tree ----

const cdpOf = new WeakMap();
async function cdp(page) {
  if (!cdpOf.has(page)) cdpOf.set(page, await page.context().newCDPSession(page));
  return cdpOf.get(page);
}

const axValue = (v) => (v && 'value' in v ? v.value : undefined);
function axNode(n) {
  const props = {};
  for (const p of n.properties || []) props[p.name] = axValue(p.value);
  return {
    role: axValue(n.role), name: axValue(n.name), description: axValue(n.description),
    ignored: n.ignored === true, props,
  };
}

// The accessibility node of the first element that matches the selector (CSS, or a locator).
export async function ax(page, selector) {
  if (typeof selector !== 'string') {
    const tag = await selector.evaluate((e) => {
      e.dataset.axTag = String(Math.random()).slice(2);
      return e.dataset.axTag;
    });
    selector = `[data-ax-tag="${tag}"]`;
  }
  const s = await cdp(page);
  const { root } = await s.send('DOM.getDocument', { depth: 0 });
  const { nodeId } = await s.send('DOM.querySelector', { nodeId: root.nodeId, selector });
  if (!nodeId) throw new Error('no element ' + selector);
  const { nodes } = await s.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
  return axNode(nodes[0]);
}

// Every node that assistive technology is given (ignored ones left out).
export async function axTree(page) {
  const s = await cdp(page);
  const { nodes } = await s.send('Accessibility.getFullAXTree');
  return nodes.map(axNode).filter((n) => !n.ignored);
}
