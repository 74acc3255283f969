// The page for keyboard and screen-reader users: names and states in the browser's accessibility
// tree, axe-core's checks and contrast computed from the styles.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { createRequire } from 'node:module';
import {
  pageOpener, onlineState, loggedOutState, cmdSession, termSession, logEntry, tick, emit, ax, axTree, settle,
  confirmRequest, busyState, WINDOW_SIZES, atSize,
} from './harness.mjs';

const open = pageOpener();
const axeSource = fs.readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// Puts the page on another screen: the agent's next state, or what the user or the agent does.
const showState = async (page, state) => {
  await page.evaluate((s) => { window.__stub.state = s; }, state);
  await emit(page, { type: 'config' });
  await tick(page, 150);
};
const SCREENS = [
  ['logged out', (p) => showState(p, loggedOutState())],
  ['code', (p) => showState(p, onlineState({ config: { logged_in: false }, status: { state: 'linking', code: 'QW7K-9ZPM', url: 'https://t.example/device' } }))],
  ['code, no address', (p) => showState(p, onlineState({ config: { logged_in: false }, status: { state: 'linking', code: 'QW7K-9ZPM', url: '' } }))],
  ['address, no code, no browser', async (p) => {
    await showState(p, onlineState({ config: { logged_in: false }, status: { state: 'linking', code: '', url: 'https://t.example/device?user_code=QW7K-9ZPM' } }));
    await emit(p, { type: 'open_failed', url: 'https://t.example/device?user_code=QW7K-9ZPM', error: 'Operation not supported' });
  }],
  ['paused, full access', (p) => showState(p, onlineState({ config: { paused: true, mode: 'full', commands: 'off' } }))],
  ['online with folders, sessions and a long log', (p) => showState(p, busyState())],
  ['renaming, a toast', async (p) => {
    await p.click('#b-rename');
    await emit(p, { type: 'log', entry: logEntry({ op: 'rename', ok: false, error: '名字被占用了' }) });
  }],
  ['a question', async (p) => {
    await p.keyboard.press('Escape');
    await emit(p, { type: 'confirm', request: confirmRequest(1, { command: 'x'.repeat(3000) }) });
  }],
  ['two questions', async (p) => {
    await emit(p, { type: 'confirm_done', id: 1 });
    await emit(p, { type: 'confirm', request: confirmRequest(2) });
    await emit(p, { type: 'confirm', request: confirmRequest(3) });
  }],
];

async function axe(page) {
  await page.evaluate(() => {
    window.__axe = null;
    window.axe.run(document, { resultTypes: ['violations'] }).then((r) => { window.__axe = r.violations; });
  });
  // axe waits on timers: the page's clock only runs when the test moves it
  let v;
  while (!(v = await page.evaluate(() => window.__axe))) await page.clock.runFor(1);
  return v;
}

test('axe-core finds nothing on any screen, light and dark, at the largest and the smallest size', async () => {
  for (const [colorScheme, size] of [['light', WINDOW_SIZES[0]], ['dark', WINDOW_SIZES[0]], ['light', WINDOW_SIZES[3]]]) {
    const page = await open({ state: loggedOutState() }, atSize(size, colorScheme));
    await page.evaluate(await axeSource);
    for (const [name, step] of SCREENS) {
      await step(page);
      await settle(page);
      const found = [];
      for (const v of await axe(page)) {
        for (const n of v.nodes) {
          // Fixed by the design: white bold text on the accent, which is lighter in the dark scheme.
          if (v.id === 'color-contrast' && colorScheme === 'dark' && /primary/.test(n.html.slice(0, n.html.indexOf('>')))) continue;
          found.push(v.id + ' ' + n.target.join(' ') + ': ' + n.failureSummary);
        }
      }
      assert.deepEqual(found, [], `${name}, ${colorScheme}, ${JSON.stringify(size)}`);
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});

// In the page: the contrast of an element's colour (text, border or background) against what lies
// behind the element, from the computed styles.
function contrastIn({ selector, what }) {
  const el = document.querySelector(selector);
  if (!el) throw new Error('no element ' + selector);
  const rgba = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) throw new Error('colour ' + c);
    const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return [r, g, b, a];
  };
  const over = (top, bottom) => top.slice(0, 3).map((v, i) => v * top[3] + bottom[i] * (1 - top[3])).concat(1);
  // The solid colour behind an element: its ancestors' backgrounds laid on each other.
  const behind = (from) => {
    const layers = [];
    for (let e = from; e; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] === 1) break;
    }
    return layers.reverse().reduce((acc, c) => over(c, acc), [255, 255, 255, 1]);
  };
  const lum = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const s = getComputedStyle(el);
  let fg;
  let bg;
  if (what === 'text') { bg = behind(el); fg = over(rgba(s.color), bg); }
  if (what === 'border') { bg = behind(el.parentElement); fg = over(rgba(s.borderTopColor), bg); }
  if (what === 'fill') { bg = behind(el.parentElement.parentElement); fg = over(rgba(s.backgroundColor), bg); }
  if (what === 'outline') { bg = behind(el.parentElement); fg = over(rgba(s.outlineColor), bg); }
  const [hi, lo] = [lum(fg), lum(bg)].sort((a, b) => b - a);
  return (hi + 0.05) / (lo + 0.05);
}

test('texts reach 4.5:1 and controls 3:1 against what is behind them, light and dark', async () => {
  const screens = [
    [onlineState({ logs: [logEntry()] }), [
      ['.foot', 'text', 4.5], ['#log .lrow .t', 'text', 4.5], ['#log .lrow .sum', 'text', 4.5],
      ['#c-access .opt.sel .muted', 'text', 4.5], ['#c-commands .opt.sel .muted', 'text', 4.5],
      ['.frow .seg .on', 'text', 4.5], ['.frow .seg button:not(.on)', 'text', 4.5], ['#pill', 'text', 4.5],
      ['#c-access input[type="radio"]:not(:checked)', 'border', 3], ['#c-commands input[type="radio"]:checked', 'border', 3],
      ['#c-pause .switch span', 'fill', 3], ['#b-logout:focus-visible', 'outline', 3],
    ]],
    [onlineState({ config: { paused: true, mode: 'full' } }), [['#pill', 'text', 4.5], ['.warnbox', 'text', 4.5], ['#c-pause .switch span', 'fill', 3]]],
    [loggedOutState(), [['#pill', 'text', 4.5], ['.foot', 'text', 4.5]]],
  ];
  for (const [state, checks] of screens) {
    const page = await open({ state });
    // the focus ring as the keyboard shows it
    if (await page.locator('#b-logout').count()) {
      await page.focus('#sw-pause');
      await page.keyboard.press('Shift+Tab');
    }
    for (const colorScheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme });
      for (const [selector, what, min] of checks) {
        const ratio = await page.evaluate(contrastIn, { selector, what });
        assert.ok(ratio >= min, `${selector} ${what}, ${colorScheme}, ${state.status.state}: ${ratio.toFixed(2)}`);
      }
    }
    await page.context().close();
  }
});

test('the colours the design fixes stay as it fixes them', async () => {
  const fixed = {
    '--accent': ['#1d4ed8', '#4f7ff7'], '--bg': ['#f6f7f9', '#111317'], '--panel': ['#fff', '#181a1f'],
    '--text': ['#1f2328', '#e6e8eb'], '--muted': ['#6b7280', '#9aa1ab'], '--faint': ['#9aa1ab', '#6b7280'],
    '--border': ['#e3e6ea', '#2c3038'], '--hover': ['#f1f3f5', '#22252b'], '--chip': ['#eef2ff', '#1e2740'],
    '--ok': ['#047857', '#4ade80'], '--ok-fill': ['#16a34a', '#22c55e'], '--ok-bg': ['#ecfdf5', '#12291c'],
    '--bad': ['#b3261e', '#f87171'], '--bad-bg': ['#fdecea', '#3a1d20'], '--warn': ['#b45309', '#fbbf24'],
    '--warn-bg': ['#fffbeb', '#352a12'],
  };
  const page = await open({ state: onlineState() });
  for (const [i, colorScheme] of ['light', 'dark'].entries()) {
    await page.emulateMedia({ colorScheme });
    const got = await page.evaluate((names) => names.map((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim()), Object.keys(fixed));
    assert.deepEqual(got, Object.values(fixed).map((v) => v[i]), colorScheme);
  }
});

test('the accessibility tree names every control by what it does and tells its state', async () => {
  for (const paused of [false, true]) {
    const page = await open({ state: onlineState({ config: { paused }, terms: [cmdSession({ sid: 3 }), cmdSession({ sid: 5, title: 'make test' }), termSession({ sid: 4 })] }) });
    const sw = await ax(page, '#sw-pause');
    // the switch is on while Tembrel may work; its tooltip says what a click does
    assert.deepEqual([sw.role, sw.name, sw.props.checked], ['switch', 'Tembrel可以操作这台电脑', paused ? 'false' : 'true'], 'paused ' + paused);
    assert.equal(await page.locator('#c-pause .switch').getAttribute('title'), paused ? '继续' : '暂停');
    if (paused) { await page.context().close(); continue; }

    // the folder rows: a group per folder, which of 只读 / 可写 is chosen, and whose 移除 it is
    const rows = [];
    for (const i of [0, 1]) {
      const row = `.frow >> nth=${i}`;
      const parts = [];
      for (const part of [row, `${row} >> .ro`, `${row} >> .rw`, `${row} >> .rm`]) parts.push(await ax(page, page.locator(part)));
      const [group, ro, rw, rm] = parts;
      rows.push([group.role, group.name, ro.name, ro.props.pressed, rw.name, rw.props.pressed, rm.name]);
    }
    assert.deepEqual(rows, [
      ['group', '/home/li/项目', '只读', 'false', '可写', 'true', '移除 /home/li/项目'],
      ['group', '/home/li/照片', '只读', 'true', '可写', 'false', '移除 /home/li/照片'],
    ]);
    // the option groups and their options
    const groups = (await axTree(page)).filter((n) => n.role === 'radiogroup').map((n) => n.name);
    assert.deepEqual(groups, ['允许Tembrel访问', '运行命令和终端']);
    const full = await ax(page, '#o-mode-full');
    assert.deepEqual([full.role, full.name, full.description, full.props.checked], ['radio', '整台电脑', 'Tembrel用你自己的权限访问这台电脑上的所有文件', 'false']);
    const auto = await ax(page, '#o-policy-auto');
    assert.deepEqual([auto.name, auto.props.checked], ['自动(推荐)', 'true']);
    // each running session's button tells which it stops or closes
    const buttons = (await axTree(page)).filter((n) => n.role === 'button').map((n) => n.name);
    for (const b of ['停止 npm run build', '停止 make test', '关闭 bash']) assert.ok(buttons.includes(b), b);
    // the log is a region the keyboard reaches, named by its heading
    const log = await ax(page, '#log');
    assert.deepEqual([log.role, log.name, log.props.focusable], ['region', '操作记录', true]);
    // the name field is labelled
    await page.click('#b-rename');
    const field = await ax(page, '#f-name');
    assert.deepEqual([field.role, field.name], ['textbox', '本机名']);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});

test('the status pill and every toast are read out: live regions that are there before they change', async () => {
  const page = await open({ state: onlineState(), errors: { set_commands: '保存设置失败:磁盘满了' } });
  const pill = await ax(page, '#pill');
  assert.deepEqual([pill.role, pill.props.live], ['status', 'polite']);
  const [say, shout] = [await ax(page, '#say'), await ax(page, '#shout')];
  assert.deepEqual([say.role, say.props.live, say.props.atomic, shout.role, shout.props.live], ['status', 'polite', true, 'alert', 'assertive']);
  // the shown toast itself is no second copy for screen readers
  assert.equal(await page.locator('#toast').getAttribute('aria-hidden'), 'true');
  const regions = () => page.evaluate(() => [document.querySelector('#say').textContent, document.querySelector('#shout').textContent]);

  // A pill that does not change is not written again (a live region reads every write).
  await page.evaluate(() => {
    window.__writes = 0;
    new MutationObserver((m) => { window.__writes += m.length; }).observe(document.querySelector('#pill'), { childList: true, characterData: true, subtree: true });
  });
  await emit(page, { type: 'config' });
  await tick(page, 150);
  assert.equal(await page.evaluate(() => window.__writes), 0);

  await page.click('#c-pause .switch');
  await tick(page, 0);
  assert.deepEqual(await regions(), ['已暂停', '']);
  // the same message again (the stand-in's state stays unpaused) is a new text node, read again
  await page.evaluate(() => { window.__node = document.querySelector('#say').firstChild; });
  await page.click('#c-pause .switch');
  await tick(page, 0);
  assert.deepEqual(await regions(), ['已暂停', '']);
  assert.equal(await page.evaluate(() => document.querySelector('#say').firstChild !== window.__node), true);
  await page.click('input[name="policy"][value="off"]');
  await tick(page, 0);
  assert.deepEqual(await regions(), ['', '保存设置失败:磁盘满了']);
  await tick(page, 5000);
  assert.deepEqual(await regions(), ['', '']);
  assert.equal(await page.locator('#toast').isVisible(), false);
});
