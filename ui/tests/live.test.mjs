// The confirmation dialog and how the page follows the agent's events.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  pageOpener, text, loads, onlineState, cmdSession, termSession, logEntry, tick, emit, calls, actions, T0, ax, axTree, confirmRequest,
} from './harness.mjs';

const open = pageOpener();
const responses = async (page) => (await calls(page, 'respond_confirm')).map((c) => c.args);
const request = confirmRequest;
const confirm = (page, id, over) => emit(page, { type: 'confirm', request: request(id, over) });

test('the dialog shows the kind, reason, command and folder of the request', async () => {
  const page = await open({ state: onlineState() });
  for (const [kind, title] of [['term_open', 'Tembrel想打开一个终端'], ['term', 'Tembrel想在终端里运行'], ['run', 'Tembrel想运行命令'], ['other', 'Tembrel想运行命令']]) {
    await confirm(page, 1, { kind });
    assert.equal(await text(page, '#c-title'), title);
    await emit(page, { type: 'confirm_done', id: 1 });
  }
  await confirm(page, 2);
  assert.equal(await page.locator('#confirm').isVisible(), true);
  assert.equal(await text(page, '#c-reason'), '这条命令会删除很多文件');
  assert.equal(await text(page, '#c-cmd'), 'rm -rf build');
  assert.equal(await text(page, '#c-cwd'), '位置:/home/li/项目');
  assert.equal(await text(page, '#c-deny'), '拒绝(60)');
  assert.equal(await text(page, '#c-allow'), '允许这一次');
  // confirmations do not reload
  await tick(page, 1000);
  assert.equal(await loads(page), 1);
  const long = 'x'.repeat(4000);
  await emit(page, { type: 'confirm_done', id: 2 });
  await confirm(page, 3, { command: long });
  const box = await page.locator('#c-cmd').boundingBox();
  assert.ok(box.height <= 200 && box.width <= 420, JSON.stringify(box));
  assert.ok(await page.locator('#c-allow').isVisible());
});

test('two queued requests: answer one, the next gets a fresh countdown that refuses at 0', async () => {
  const page = await open({ state: onlineState() });
  await confirm(page, 7);
  await confirm(page, 8, { command: 'sudo reboot' });
  assert.equal(await text(page, '#c-cmd'), 'rm -rf build');
  await tick(page, 10000);
  assert.equal(await text(page, '#c-deny'), '拒绝(50)');
  await page.click('#c-allow');
  await tick(page, 0);
  assert.deepEqual(await responses(page), [{ id: 7, allow: true }]);
  assert.equal(await text(page, '#c-cmd'), 'sudo reboot');
  assert.equal(await text(page, '#c-deny'), '拒绝(60)');
  await tick(page, 59000);
  assert.equal(await text(page, '#c-deny'), '拒绝(1)');
  assert.deepEqual(await responses(page), [{ id: 7, allow: true }]);
  await tick(page, 1000);
  assert.deepEqual(await responses(page), [{ id: 7, allow: true }, { id: 8, allow: false }]);
  assert.equal(await page.locator('#confirm').isVisible(), false);
  // the core's confirm_done for answered requests changes nothing
  await emit(page, { type: 'confirm_done', id: 8 });
  await emit(page, { type: 'confirm_done', id: 7 });
  await tick(page, 60000);
  assert.equal((await responses(page)).length, 2);
  assert.equal(await page.locator('#confirm').isVisible(), false);
});

test('refuse answers false; a double click or a repeated key does not answer the next request unseen', async () => {
  const page = await open({ state: onlineState() });
  await confirm(page, 1);
  await confirm(page, 2);
  await page.dblclick('#c-allow');
  await tick(page, 0);
  assert.deepEqual(await responses(page), [{ id: 1, allow: true }]);
  await page.click('#c-deny');
  await tick(page, 0);
  assert.deepEqual(await responses(page), [{ id: 1, allow: true }, { id: 2, allow: false }]);
  assert.equal(await page.locator('#confirm').isVisible(), false);

  // nor does Enter pressed twice on the focused button
  await confirm(page, 3);
  await confirm(page, 4);
  await page.focus('#c-allow');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  await tick(page, 0);
  assert.deepEqual((await responses(page)).slice(2), [{ id: 3, allow: true }]);
  assert.equal(await page.locator('#confirm').isVisible(), true);
});

test('confirm_done: the shown request moves on, a queued one leaves silently', async () => {
  const page = await open({ state: onlineState() });
  await confirm(page, 1, { command: 'one' });
  await confirm(page, 2, { command: 'two' });
  await confirm(page, 3, { command: 'three' });
  await tick(page, 5000);
  await emit(page, { type: 'confirm_done', id: 2 });
  await emit(page, { type: 'confirm_done', id: 99 });
  assert.equal(await text(page, '#c-cmd'), 'one');
  assert.equal(await text(page, '#c-deny'), '拒绝(55)');
  await emit(page, { type: 'confirm_done', id: 1 });
  assert.equal(await text(page, '#c-cmd'), 'three');
  assert.equal(await text(page, '#c-deny'), '拒绝(60)');
  await emit(page, { type: 'confirm_done', id: 3 });
  assert.equal(await page.locator('#confirm').isVisible(), false);
  await tick(page, 61000);
  assert.deepEqual(await responses(page), []);
  assert.equal(await loads(page), 1);
});

test('a request given again to a new page counts down from the time it has left', async () => {
  const page = await open({ state: onlineState() });
  await emit(page, { type: 'confirm', request: request(1), remaining: 20 });
  await emit(page, { type: 'confirm', request: request(2, { command: 'next' }), remaining: 45 });
  // the same request again is not asked twice
  await emit(page, { type: 'confirm', request: request(1), remaining: 20 });
  assert.equal(await text(page, '#c-deny'), '拒绝(20)');
  await tick(page, 20000);
  assert.deepEqual(await responses(page), [{ id: 1, allow: false }]);
  // the next one's time ran on while the first was shown
  assert.equal(await text(page, '#c-cmd'), 'next');
  assert.equal(await text(page, '#c-deny'), '拒绝(25)');
  await tick(page, 25000);
  assert.deepEqual(await responses(page), [{ id: 1, allow: false }, { id: 2, allow: false }]);
  assert.equal(await page.locator('#confirm').isVisible(), false);
});

test('a failing respond_confirm still moves on', async () => {
  const page = await open({ state: onlineState(), errors: { respond_confirm: 'gone' } });
  await confirm(page, 1);
  await confirm(page, 2, { command: 'next' });
  await page.click('#c-allow');
  await tick(page, 0);
  assert.equal(await text(page, '#c-cmd'), 'next');
  assert.equal(await page.locator('#toast').isVisible(), false);
});

test('ten events within 150 ms cause one reload, 150 ms after the last', async () => {
  const page = await open({ state: onlineState() });
  const kinds = [{ type: 'status', status: { state: 'online' } }, { type: 'terms', terms: [] }, { type: 'config' },
    { type: 'notify', title: 't', body: 'b', link: '' }, { type: 'whatever' }, {}, null, 'text', 42, { type: 'log', entry: logEntry() }];
  for (const e of kinds) {
    await emit(page, e);
    await tick(page, 15);
  }
  assert.equal(await loads(page), 1);
  await tick(page, 134);
  assert.equal(await loads(page), 1);
  await tick(page, 1);
  assert.equal(await loads(page), 2);
  await tick(page, 1000);
  assert.equal(await loads(page), 2);
  assert.deepEqual(page.errors, []);
});

test('a log event goes into the cached log at once and keeps 500 entries', async () => {
  const logs = Array.from({ length: 500 }, (_, i) => logEntry({ summary: 'old ' + i }));
  const page = await open({ state: onlineState({ logs }) });
  await emit(page, { type: 'log', entry: logEntry({ summary: 'new one', op: 'delete' }) });
  // shown when the page renders from its cache (an edit ends) even when the reload fails
  await page.evaluate(() => { window.__stub.errors.get_state = 'x'; });
  await page.click('#b-rename');
  await page.keyboard.press('Escape');
  assert.equal(await text(page, '#log .lrow .sum'), 'new one');
  assert.equal(await text(page, '#log .lrow .op'), '删除');
  assert.equal(await page.locator('#log .lrow').count(), 200);
  await tick(page, 150);
  assert.equal(await text(page, '#log .lrow .sum'), 'new one');
});

test('a log event before the first load only schedules a reload', async () => {
  const page = await open({ state: onlineState(), hold: ['get_state'] });
  await emit(page, { type: 'log', entry: logEntry({ op: 'rename', ok: true, summary: 'x' }) });
  assert.equal(await page.locator('#toast').isVisible(), false);
  await page.evaluate(() => { window.__stub.hold = []; window.__held.get_state.resolve(JSON.parse(JSON.stringify(window.__stub.state))); });
  await tick(page, 150);
  assert.equal(await loads(page), 2);
  assert.equal(await page.locator('#log .lrow').count(), 0);
  assert.deepEqual(page.errors, []);
});

test('the 15 s timer re-renders running times only when a command runs and the page is visible', async () => {
  const page = await open({ state: onlineState({ terms: [cmdSession({ at: T0 + 1000 })], logs: [logEntry()] }) });
  const shown = () => text(page, '.srow.cmd .small');
  assert.equal(await shown(), 'Tembrel运行的命令 · 已运行 0 秒');
  const before = await loads(page);
  await tick(page, 15000);
  assert.equal(await shown(), 'Tembrel运行的命令 · 已运行 15 秒');
  assert.equal(await loads(page), before);

  // hidden page or selected text: nothing changes
  await page.evaluate(() => Object.defineProperty(document, 'hidden', { configurable: true, get: () => true }));
  await tick(page, 15000);
  assert.equal(await shown(), 'Tembrel运行的命令 · 已运行 15 秒');
  await page.evaluate(() => { delete document.hidden; });
  await page.evaluate(() => { const r = document.createRange(); r.selectNodeContents(document.querySelector('.lrow .sum')); getSelection().addRange(r); });
  await tick(page, 15000);
  assert.equal(await shown(), 'Tembrel运行的命令 · 已运行 15 秒');
  await page.evaluate(() => getSelection().removeAllRanges());
  await tick(page, 15000);
  assert.equal(await shown(), 'Tembrel运行的命令 · 已运行 1 分钟');

  // only terminals: the timer leaves the page alone
  const terms = await open({ state: onlineState({ terms: [termSession()] }) });
  await terms.evaluate(() => { window.__marker = document.querySelector('#c-running'); });
  await tick(terms, 30000);
  assert.equal(await terms.evaluate(() => window.__marker === document.querySelector('#c-running')), true);
  assert.deepEqual(await actions(terms), []);
});

test('a listener failure on one event does not stop the next ones', async () => {
  const page = await open({ state: onlineState() });
  await emit(page, { type: 'log', entry: { op: 'rename', ok: false, error: { toString: null } } });
  await confirm(page, 5);
  assert.equal(await page.locator('#confirm').isVisible(), true);
  await emit(page, { type: 'confirm', request: 'not an object' });
  await emit(page, { type: 'confirm_done', id: 5 });
  assert.equal(await page.locator('#confirm').isVisible(), false);
  assert.deepEqual(page.errors, []);
});

const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a === document.body ? 'body' : a.matches('#confirm .box') ? 'box' : a.id || a.getAttribute('data-key');
});
const inertPage = (page) => page.evaluate(() => ['#top', '#root'].map((s) => document.querySelector(s).inert));

test('a question takes the focus and keeps it, the page behind is inert, and the focus goes back after the last', async () => {
  const page = await open({ state: onlineState() });
  await page.focus('#b-logout');
  await confirm(page, 1);
  await confirm(page, 2, { command: 'next' });
  assert.equal(await focused(page), 'box');
  assert.deepEqual(await inertPage(page), [true, true]);
  // Tab and Shift+Tab go round the dialog's own stops only.
  const seen = [];
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press('Tab');
    seen.push(await focused(page));
  }
  assert.deepEqual(seen, ['c-cmd', 'c-deny', 'c-allow', 'c-cmd']);
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(page), 'c-allow');
  // Shift+Tab as WebKitGTK reports it: the key Tab named after its symbol ISO_Left_Tab
  const webkitShiftTab = () => page.evaluate(() => {
    const e = new KeyboardEvent('keydown', { key: 'Unidentified', code: 'Tab', shiftKey: true, bubbles: true, cancelable: true });
    document.activeElement.dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.equal(await webkitShiftTab(), true);
  assert.equal(await focused(page), 'c-deny');
  await page.keyboard.press('Tab');
  // backwards round too
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(page), 'c-allow');
  await page.keyboard.press('Enter');
  await tick(page, 0);
  assert.deepEqual(await responses(page), [{ id: 1, allow: true }]);
  // The next one takes the focus on its box again, not on a button.
  assert.equal(await text(page, '#c-cmd'), 'next');
  assert.equal(await focused(page), 'box');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Space');
  await tick(page, 0);
  assert.deepEqual(await responses(page), [{ id: 1, allow: true }]);
  await page.keyboard.press('Escape');
  await tick(page, 0);
  assert.deepEqual(await responses(page), [{ id: 1, allow: true }, { id: 2, allow: false }]);
  assert.equal(await page.locator('#confirm').isVisible(), false);
  assert.deepEqual(await inertPage(page), [false, false]);
  assert.equal(await focused(page), 'b-logout');
  assert.deepEqual(await actions(page), [{ command: 'respond_confirm', args: { id: 1, allow: true } }, { command: 'respond_confirm', args: { id: 2, allow: false } }]);

  // Nothing had the focus: nothing has it afterwards; a confirm_done ending the run does the same.
  await page.evaluate(() => document.activeElement.blur());
  await confirm(page, 3);
  await emit(page, { type: 'confirm_done', id: 3 });
  assert.equal(await focused(page), 'body');
  assert.deepEqual(await inertPage(page), [false, false]);
});

test('the focus goes back across renders behind the question, to the control that took its place', async () => {
  const page = await open({ state: onlineState({ terms: [cmdSession({ sid: 3 }), cmdSession({ sid: 5, title: 'make' })] }) });
  await page.focus('[data-key="stop:3"]');
  await confirm(page, 1);
  // the command ends while the question shows: the page renders behind it
  await page.evaluate(() => { window.__stub.state.terms = window.__stub.state.terms.slice(1); });
  await emit(page, { type: 'terms', terms: [] });
  await tick(page, 150);
  assert.equal(await page.locator('[data-key="stop:3"]').count(), 0);
  assert.equal(await focused(page), 'box');
  await page.keyboard.press('Escape');
  assert.equal(await focused(page), 'stop:5');
});

test('Esc held or a key held on the answer refuses or acts once only', async () => {
  const page = await open({ state: onlineState(), asks: [false] });
  await confirm(page, 1);
  await confirm(page, 2);
  await page.keyboard.down('Escape');
  await page.keyboard.down('Escape'); // the key repeats
  await tick(page, 0);
  assert.deepEqual(await responses(page), [{ id: 1, allow: false }]);
  await page.keyboard.up('Escape');
  await page.keyboard.press('Escape');
  await tick(page, 0);
  assert.deepEqual(await responses(page), [{ id: 1, allow: false }, { id: 2, allow: false }]);

  // Enter held on "allow" of the last question: its repeats do not press the control the focus
  // goes back to; a new press does.
  await page.focus('#b-logout');
  await confirm(page, 3);
  await page.focus('#c-allow');
  await page.keyboard.down('Enter');
  await page.keyboard.down('Enter');
  await page.keyboard.down('Enter');
  await tick(page, 0);
  assert.equal(await focused(page), 'b-logout');
  assert.deepEqual(await page.evaluate(() => window.__asked), []);
  await page.keyboard.up('Enter');
  await page.keyboard.press('Enter');
  await tick(page, 0);
  assert.deepEqual((await page.evaluate(() => window.__asked)).map((a) => a.message), ['退出登录?Tembrel将不能再操作这台电脑。']);
  assert.deepEqual((await responses(page)).slice(2), [{ id: 3, allow: true }]);
});

test('a long command, reason or folder scrolls by keyboard; short ones are no stops', async () => {
  const command = Array.from({ length: 80 }, (_, i) => 'echo line ' + (i + 1)).join('\n');
  const page = await open({ state: onlineState() });
  await confirm(page, 1, { command });
  await page.keyboard.press('Tab');
  const cmd = page.locator('#c-cmd');
  assert.equal(await cmd.evaluate((e) => document.activeElement === e), true);
  assert.equal(await cmd.evaluate((e) => e.scrollTop), 0);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('PageDown');
  assert.ok(await cmd.evaluate((e) => e.scrollTop > 0));
  await page.keyboard.press('End');
  assert.ok(await cmd.evaluate((e) => e.scrollTop + e.clientHeight >= e.scrollHeight - 1));
  assert.deepEqual(await page.evaluate(() => ['#c-reason', '#c-cwd'].map((s) => document.querySelector(s).hasAttribute('tabindex'))), [false, false]);

  await emit(page, { type: 'confirm_done', id: 1 });
  const long = Array.from({ length: 150 }, (_, i) => 'part' + i).join(' ');
  await confirm(page, 2, { reason: long, cwd: '/' + long.replaceAll(' ', '/') });
  const stops = [];
  for (let i = 0; i < 5; i++) {
    await page.keyboard.press('Tab');
    stops.push(await focused(page));
  }
  assert.deepEqual(stops, ['c-reason', 'c-cmd', 'c-cwd', 'c-deny', 'c-allow']);
  await page.focus('#c-reason');
  await page.keyboard.press('End');
  assert.ok(await page.locator('#c-reason').evaluate((e) => e.scrollTop > 0));
  // the next question with short texts: no stops left over
  await emit(page, { type: 'confirm_done', id: 2 });
  await confirm(page, 3);
  assert.deepEqual(await page.evaluate(() => ['#c-reason', '#c-cwd'].map((s) => document.querySelector(s).hasAttribute('tabindex'))), [false, false]);
});

test('screen readers are given the question alone: a focused modal dialog with its reason, command and folder', async () => {
  const page = await open({ state: onlineState() });
  await confirm(page, 1, { kind: 'term', command: 'sudo apt-get install tmux' });
  const dialog = await ax(page, '#confirm .box');
  assert.equal(dialog.role, 'dialog');
  assert.equal(dialog.name, 'Tembrel想在终端里运行');
  assert.equal(dialog.description, '这条命令会删除很多文件 sudo apt-get install tmux 位置:/home/li/项目');
  assert.equal(dialog.props.modal, true);
  assert.equal(dialog.props.focused, true);
  const tree = await axTree(page);
  const names = tree.map((n) => n.name).filter(Boolean);
  for (const behind of ['退出登录', '已连接', '操作记录', '打开Tembrel']) assert.ok(!names.includes(behind), behind);
  assert.ok(tree.some((n) => n.role === 'button' && n.name === '允许这一次'));
  await emit(page, { type: 'confirm_done', id: 1 });
  assert.ok((await axTree(page)).some((n) => n.role === 'button' && n.name === '退出登录'));
});

test('typing a name when a question comes: Enter and Esc go to the question, the edit waits for it', async () => {
  const page = await open({ state: onlineState() });
  await page.click('#b-rename');
  await page.keyboard.type('客厅');
  await confirm(page, 1);
  await page.keyboard.press('Enter');
  await page.keyboard.type('x');
  await tick(page, 0);
  assert.deepEqual(await actions(page), []);
  await page.keyboard.press('Escape');
  await tick(page, 0);
  assert.deepEqual(await actions(page), [{ command: 'respond_confirm', args: { id: 1, allow: false } }]);
  assert.equal(await focused(page), 'f-name');
  assert.equal(await page.inputValue('#f-name'), '客厅');
  await page.keyboard.press('Enter');
  await tick(page, 0);
  assert.deepEqual((await actions(page)).slice(1), [{ command: 'set_name', args: { name: '客厅' } }]);
});
