// The window zoomed in and at its smallest: nothing cut off, and Tab reaches every control in view.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  pageOpener, onlineState, loggedOutState, cmdSession, termSession, tick, emit, settle, confirmRequest, busyState,
  WINDOW_SIZES, atSize,
} from './harness.mjs';

const open = pageOpener();

// In the page: why the element is not wholly to be seen where it is, or null. A scrolling area
// needs only a line's height in view (it may be taller than the window).
function notSeen(sel) {
  const el = sel ? document.querySelector(sel) : document.activeElement;
  const r = el.getBoundingClientRect();
  const scroller = el.scrollHeight > el.clientHeight + 1 && getComputedStyle(el).overflowY !== 'visible';
  const name = (e) => e.id ? '#' + e.id : e.tagName.toLowerCase() + (e.className ? '.' + String(e.className).split(' ')[0] : '');
  const inside = (L, T, R, B) => (scroller
    ? r.left >= L - 0.5 && r.right <= R + 0.5 && Math.min(r.bottom, B) - Math.max(r.top, T) >= Math.min(20, r.height)
    : r.left >= L - 0.5 && r.top >= T - 0.5 && r.right <= R + 0.5 && r.bottom <= B + 0.5);
  if (!inside(0, 0, innerWidth, innerHeight)) return name(el) + ' is outside the window: ' + JSON.stringify(r);
  for (let a = el.parentElement; a; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
    const q = a.getBoundingClientRect();
    const L = q.left + a.clientLeft;
    const T = q.top + a.clientTop;
    if (!inside(L, T, L + a.clientWidth, T + a.clientHeight)) return name(el) + ' is cut off by ' + name(a);
  }
  if (!scroller && el.scrollWidth > el.clientWidth + 1) return name(el) + "'s text is cut off";
  return null;
}

test('zoomed to 200 % and in the smallest window nothing is cut off, and Tab reaches every control in view', async () => {
  const screens = [
    // one control of each kind, and a log that scrolls
    ['online', { state: onlineState({ logs: busyState().logs, terms: [cmdSession(), termSession()] }) }],
    ['paused, full access, no browser', { state: onlineState({ config: { paused: true, mode: 'full' } }), errors: { open_tembrel: 'Operation not supported' } },
      async (p) => { await p.click('.foot .link'); await tick(p, 0); }],
    ['logged out', { state: loggedOutState() }],
    ['code', { state: onlineState({ config: { logged_in: false }, status: { state: 'linking', code: 'QW7K-9ZPM', url: 'https://t.example/device' } }) }],
    ['address, no code', { state: onlineState({ config: { logged_in: false }, status: { state: 'linking', code: '', url: 'https://t.example/device?user_code=QW7K-9ZPM&from=desktop' } }) }],
    ['a question', { state: onlineState() }, (p) => emit(p, { type: 'confirm', request: confirmRequest(1, { command: Array(80).fill('echo a long line of the command').join('\n') }) })],
  ];
  // (the default size has room to spare over the smallest)
  for (const size of WINDOW_SIZES.slice(1)) {
    for (const [name, cfg, step] of screens) {
      const where = `${name}, ${JSON.stringify(size)}`;
      const page = await open(cfg, atSize(size));
      if (step) await step(page);
      await settle(page);
      if (!size.zoom && name === 'online') assert.equal(await page.locator('#top').evaluate((e) => e.offsetHeight), 46, where);
      const wide = await page.evaluate(() => [document.documentElement.scrollWidth, document.querySelector('#root').scrollWidth,
        document.querySelector('#root').clientWidth, document.querySelector('#top').scrollWidth, document.querySelector('#top').clientWidth]);
      assert.ok(wide[0] <= size.width && wide[1] <= wide[2] && wide[3] <= wide[4], where + ': ' + JSON.stringify(wide));
      for (const sel of ['#top .brand', '#pill', '#b-app']) {
        if (await page.locator(sel).isVisible()) assert.equal(await page.evaluate(notSeen, sel), null, where);
      }
      // Tab round every stop: each comes into view whole when it takes the focus.
      // (a group of radio buttons is one stop)
      const all = await page.evaluate(() => new Set(Array.from(document.querySelectorAll('button, input, [tabindex="0"]'))
        .filter((e) => e.getClientRects().length && !e.closest('[inert]') && getComputedStyle(e).visibility !== 'hidden')
        .map((e) => (e.type === 'radio' ? 'radio ' + e.name : e))).size);
      await page.evaluate(`window.__notSeen = ${notSeen}`);
      const seen = new Set();
      for (let i = 0; i < 80; i++) {
        await page.keyboard.press('Tab');
        const [at, cut] = await page.evaluate(() => {
          const a = document.activeElement;
          if (a === document.body) return [null, null];
          a.dataset.tabSeen = a.dataset.tabSeen || String(Math.random());
          return [a.dataset.tabSeen, window.__notSeen(null)];
        });
        if (at === null) continue; // past the last stop: the next Tab starts again at the top
        if (seen.has(at)) break;
        seen.add(at);
        assert.equal(cut, null, where);
      }
      assert.equal(seen.size, all, where + ': every control is a stop');
      assert.deepEqual(page.errors, [], where);
      await page.context().close();
    }
  }
});
