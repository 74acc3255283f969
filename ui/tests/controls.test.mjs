// What each control sends, what it asks first and what it shows afterwards.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  pageOpener, text, loads, onlineState, loggedOutState, cmdSession, termSession, tick, calls, actions, emit,
} from './harness.mjs';

const open = pageOpener();
const asked = (page) => page.evaluate(() => window.__asked);

test('rename: field, Enter saves the trimmed name, same or empty name sends nothing', async () => {
  const cases = [
    { typed: '  客厅电脑  ', key: 'Enter', sent: '客厅电脑' },
    { typed: '书房电脑', key: 'Enter', sent: null },
    { typed: '   ', click: true, sent: null },
    { typed: '新名字', key: 'Escape', sent: null },
    { typed: '新名字', click: true, sent: '新名字' },
  ];
  for (const c of cases) {
    const page = await open({ state: onlineState() });
    await page.click('#b-rename');
    const field = page.locator('#f-name');
    assert.equal(await field.inputValue(), '书房电脑');
    assert.equal(await field.evaluate((f) => document.activeElement === f && f.selectionStart === 0 && f.selectionEnd === f.value.length), true);
    assert.equal(await field.getAttribute('maxlength'), '60');
    assert.equal(await page.locator('#b-save').count(), 1);
    await field.fill(c.typed);
    if (c.click) await page.click('#b-save');
    else await field.press(c.key);
    await tick(page, 0);
    assert.equal(await page.locator('#f-name').count(), 0, JSON.stringify(c));
    assert.equal(await text(page, '#dev-name'), '书房电脑');
    assert.deepEqual(await actions(page), c.sent ? [{ command: 'set_name', args: { name: c.sent } }] : [], JSON.stringify(c));
    await page.context().close();
  }
});

test('the name field takes the place of the name: nothing below it moves', async () => {
  for (const viewport of [{ width: 460, height: 760 }, { width: 380, height: 520 }]) {
    const page = await open({ state: onlineState() }, { viewport });
    const before = await page.locator('#dev-line').boundingBox();
    const card = await page.locator('#c-device').boundingBox();
    await page.click('#b-rename');
    const after = await page.locator('#dev-line').boundingBox();
    assert.equal(after.y, before.y, JSON.stringify(viewport));
    assert.equal((await page.locator('#c-device').boundingBox()).height, card.height, JSON.stringify(viewport));
    await page.context().close();
  }
});

test('rename while offline shows the error; events wait while editing, its outcome still toasts', async () => {
  const page = await open({ state: onlineState(), errors: { set_name: '连接上之后才能改名' } });
  await page.click('#b-rename');
  await page.fill('#f-name', '新名字');
  await page.evaluate(() => window.__emit({ type: 'status', status: { state: 'connecting', attempt: 1, error: null } }));
  await tick(page, 1000);
  assert.equal(await loads(page), 1);
  await page.press('#f-name', 'Enter');
  await tick(page, 0);
  assert.equal(await text(page, '#toast'), '连接上之后才能改名');
  assert.equal(await page.locator('#toast').getAttribute('class'), 'err');
  assert.equal(await loads(page), 1);

  const ok = await open({ state: onlineState() });
  await ok.click('#b-rename');
  await ok.evaluate(() => window.__emit({ type: 'log', entry: { at: 1, by: 'system', op: 'rename', summary: '本机名改成「客厅」', ok: true, error: null } }));
  await tick(ok, 200);
  assert.equal(await text(ok, '#toast'), '本机名改成「客厅」');
  assert.equal(await ok.locator('#toast').getAttribute('class'), '');
  assert.equal(await loads(ok), 1);
  assert.equal(await ok.locator('#f-name').count(), 1);
  for (const [entry, shown] of [[{ ok: false, error: '名字被占用了' }, '名字被占用了'], [{ ok: false, error: null }, '改名失败']]) {
    await ok.evaluate((e) => window.__emit({ type: 'log', entry: { at: 1, by: 'system', op: 'rename', summary: '改名', ...e } }), entry);
    assert.equal(await text(ok, '#toast'), shown);
    assert.equal(await ok.locator('#toast').getAttribute('class'), 'err');
  }
  // The edit ends: the next event reloads again, with the entries already in the cached log.
  await ok.keyboard.press('Escape');
  assert.equal(await ok.locator('#log .lrow').count(), 3);
  await ok.evaluate(() => window.__emit({ type: 'terms', terms: [] }));
  await tick(ok, 150);
  assert.equal(await loads(ok), 2);
});

test('logout asks first and sends only on yes', async () => {
  for (const yes of [false, true]) {
    const page = await open({ state: onlineState(), asks: [yes] });
    await page.click('#b-logout');
    await tick(page, 0);
    const q = await asked(page);
    assert.deepEqual(q, [{ message: '退出登录?Tembrel将不能再操作这台电脑。', opts: { title: 'Tembrel助手', kind: 'warning' } }]);
    assert.deepEqual(await actions(page), yes ? [{ command: 'logout', args: {} }] : []);
    assert.equal(await loads(page), yes ? 2 : 1);
    await page.context().close();
  }
});

test('pause switch: off sends paused true, on sends false, each with its toast', async () => {
  const page = await open({ state: onlineState() });
  await page.click('#c-pause .switch');
  await tick(page, 0);
  assert.deepEqual(await actions(page), [{ command: 'set_paused', args: { paused: true } }]);
  assert.equal(await text(page, '#toast'), '已暂停');
  assert.equal(await loads(page), 2);

  const paused = await open({ state: onlineState({ config: { paused: true } }) });
  await paused.click('#c-pause .switch');
  await tick(paused, 0);
  assert.deepEqual(await actions(paused), [{ command: 'set_paused', args: { paused: false } }]);
  assert.equal(await text(paused, '#toast'), '已继续');
  await tick(paused, 2399);
  assert.equal(await paused.locator('#toast').isVisible(), true);
  await tick(paused, 1);
  assert.equal(await paused.locator('#toast').isVisible(), false);
});

test('a failing action toasts its error, keeps the state and puts the control back', async () => {
  const page = await open({ state: onlineState(), errors: { set_paused: '保存设置失败:磁盘满了' } });
  await page.click('#c-pause .switch');
  await tick(page, 0);
  assert.equal(await text(page, '#toast'), '保存设置失败:磁盘满了');
  assert.equal(await page.locator('#toast').getAttribute('class'), 'err');
  assert.equal(await loads(page), 1);
  assert.equal(await page.locator('#sw-pause').isChecked(), true);
});

test('full mode asks first; no keeps folders selected and sends nothing', async () => {
  for (const yes of [false, true]) {
    const page = await open({ state: onlineState(), asks: [yes] });
    await page.click('input[name="mode"][value="full"]');
    await tick(page, 0);
    assert.deepEqual((await asked(page)).map((a) => a.message), ['改成「整台电脑」?Tembrel将能用你的权限访问这台电脑上的所有文件。']);
    assert.deepEqual(await actions(page), yes ? [{ command: 'set_mode', args: { mode: 'full' } }] : []);
    if (!yes) {
      assert.equal(await page.locator('input[name="mode"][value="folders"]').isChecked(), true);
      assert.equal(await text(page, '#c-access .opt.sel .strong'), '只限选定的文件夹(推荐)');
    }
    await page.context().close();
  }
  const full = await open({ state: onlineState({ config: { mode: 'full' } }) });
  await full.click('input[name="mode"][value="folders"]');
  await tick(full, 0);
  assert.deepEqual(await asked(full), []);
  assert.deepEqual(await actions(full), [{ command: 'set_mode', args: { mode: 'folders' } }]);
});

test('folder rows: read-only / writable at once, remove after a question', async () => {
  const page = await open({ state: onlineState(), asks: [false, true] });
  await page.locator('.frow').nth(0).locator('.ro').click();
  await page.locator('.frow').nth(1).locator('.rw').click();
  await page.locator('.frow').nth(1).locator('.rm').click();
  await tick(page, 0);
  await page.locator('.frow').nth(1).locator('.rm').click();
  await tick(page, 0);
  assert.deepEqual((await asked(page)).map((a) => a.message), ['不再允许Tembrel访问 /home/li/照片?', '不再允许Tembrel访问 /home/li/照片?']);
  assert.deepEqual(await actions(page), [
    { command: 'set_folder_write', args: { path: '/home/li/项目', write: false } },
    { command: 'set_folder_write', args: { path: '/home/li/照片', write: true } },
    { command: 'remove_folder', args: { path: '/home/li/照片' } },
  ]);
  assert.equal(await page.locator('#toast').isVisible(), false);
});

test('add folder: picker, the write question, and what each answer sends', async () => {
  const question = '允许Tembrel修改「/home/li/文档」里的文件吗?\n\n可写:能新建、修改,删除会进废纸篓\n只读:只能查看';
  const cases = [
    { pick: '/home/li/文档', answer: true, sent: true, toast: '已添加(可写)' },
    { pick: '/home/li/文档', answer: false, sent: false, toast: '已添加(只读)' },
    { pick: null },
    { pick: { error: '没有可用的文件选择器' }, toast: '没有可用的文件选择器', err: true },
  ];
  for (const c of cases) {
    const page = await open({ state: onlineState(), pick: c.pick, asks: [c.answer] });
    await page.click('#b-add');
    await tick(page, 0);
    assert.deepEqual(await page.evaluate(() => window.__picked), [{ directory: true, multiple: false, title: '选择允许Tembrel访问的文件夹' }]);
    const q = await asked(page);
    if (c.sent === undefined) {
      assert.deepEqual(q, []);
      assert.deepEqual(await actions(page), []);
    } else {
      assert.deepEqual(q, [{ message: question, opts: { title: 'Tembrel助手', kind: 'info', okLabel: '可写', cancelLabel: '只读' } }]);
      assert.deepEqual(await actions(page), [{ command: 'add_folder', args: { path: '/home/li/文档', write: c.sent } }]);
    }
    if (c.toast) {
      assert.equal(await text(page, '#toast'), c.toast);
      assert.equal(await page.locator('#toast').getAttribute('class'), c.err ? 'err' : '');
    } else {
      assert.equal(await page.locator('#toast').isVisible(), false);
    }
    await page.context().close();
  }
});

test('without native dialogs the questions and the picker use the web view boxes', async () => {
  const page = await open({ state: onlineState(), dialogs: false });
  const seen = [];
  const answers = [['prompt', '/home/li/下载'], ['confirm', false], ['confirm', true]];
  page.on('dialog', async (d) => {
    seen.push([d.type(), d.message()]);
    const [, value] = answers.shift();
    if (value === false) await d.dismiss();
    else await d.accept(typeof value === 'string' ? value : undefined);
  });
  await page.click('#b-add');
  await tick(page, 0);
  await page.click('#b-logout');
  await tick(page, 0);
  assert.deepEqual(seen, [
    ['prompt', '选择允许Tembrel访问的文件夹'],
    ['confirm', '允许Tembrel修改「/home/li/下载」里的文件吗?\n\n可写:能新建、修改,删除会进废纸篓\n只读:只能查看'],
    ['confirm', '退出登录?Tembrel将不能再操作这台电脑。'],
  ]);
  assert.deepEqual(await actions(page), [
    { command: 'add_folder', args: { path: '/home/li/下载', write: false } },
    { command: 'logout', args: {} },
  ]);
});

test('command policy and sandbox send at once, without a question', async () => {
  const page = await open({ state: onlineState({ os: 'macos', sandbox_available: true }) });
  await page.click('input[name="policy"][value="off"]');
  await tick(page, 0);
  await page.click('input[name="policy"][value="ask"]');
  await tick(page, 0);
  await page.click('#cb-sandbox');
  await tick(page, 0);
  assert.deepEqual(await asked(page), []);
  assert.deepEqual(await actions(page), [
    { command: 'set_commands', args: { policy: 'off' } },
    { command: 'set_commands', args: { policy: 'ask' } },
    { command: 'set_sandbox', args: { on: true } },
  ]);
});

test('stopping a command asks first, closing a terminal does not', async () => {
  const terms = [termSession({ sid: 4 }), cmdSession({ sid: 3 })];
  const page = await open({ state: onlineState({ terms }), asks: [false, true] });
  await page.click('.srow.term .close');
  await tick(page, 0);
  assert.deepEqual(await asked(page), []);
  assert.deepEqual(await actions(page), [{ command: 'close_term', args: { sid: 4 } }]);
  assert.equal(await page.locator('#toast').isVisible(), false);
  await page.click('.srow.cmd .stop');
  await tick(page, 0);
  await page.click('.srow.cmd .stop');
  await tick(page, 0);
  assert.deepEqual((await asked(page)).map((a) => a.message), ['停止这条命令?它开出来的子进程也会一起结束。', '停止这条命令?它开出来的子进程也会一起结束。']);
  assert.deepEqual((await actions(page)).slice(1), [{ command: 'close_term', args: { sid: 3 } }]);
  assert.equal(await text(page, '#toast'), '已停止');
});

test('start at login switches with its toasts', async () => {
  const page = await open({ state: onlineState() });
  await page.evaluate(() => { window.__stub.autostart = true; });
  await page.click('#cb-auto');
  await tick(page, 0);
  assert.equal(await text(page, '#toast'), '开机会自动启动');
  assert.equal(await page.locator('#cb-auto').isChecked(), true);
  await page.click('#cb-auto');
  await tick(page, 0);
  assert.equal(await text(page, '#toast'), '已关闭开机自启');
  assert.deepEqual(await actions(page), [
    { command: 'set_autostart', args: { on: true } },
    { command: 'set_autostart', args: { on: false } },
  ]);
});

test('a re-render keeps the scroll positions of the page and of the log', async () => {
  const logs = Array.from({ length: 120 }, (_, i) => ({ at: 1, by: 'agent', op: 'read', summary: 'file ' + i, ok: true, error: null }));
  const page = await open({ state: onlineState({ logs }) }, { viewport: { width: 380, height: 520 } });
  await page.locator('#log').evaluate((l) => { l.scrollTop = 300; });
  await page.locator('#root').evaluate((r) => { r.scrollTop = 400; });
  await page.evaluate(() => window.__emit({ type: 'config' }));
  await tick(page, 150);
  assert.equal(await loads(page), 2);
  assert.equal(await page.locator('#log').evaluate((l) => l.scrollTop), 300);
  assert.equal(await page.locator('#root').evaluate((r) => r.scrollTop), 400);
});

test('a page let go gives what it held to the next page, which looks as it did', async () => {
  const logs = Array.from({ length: 120 }, (_, i) => ({ at: 1, by: 'agent', op: 'read', summary: 'file ' + i, ok: true, error: null }));
  const state = onlineState({ logs });
  const viewport = { viewport: { width: 380, height: 520 } };
  const first = await open({ state, kept: null, errors: { open_tembrel: 'no browser' } }, viewport);
  await first.click('.foot .link');
  await tick(first, 0);
  await first.click('#b-rename');
  await first.fill('#f-name', '还没保存的名字');
  await first.locator('#log').evaluate((l) => { l.scrollTop = 300; });
  await first.locator('#root').evaluate((r) => { r.scrollTop = 400; });
  const kept = JSON.parse(JSON.stringify(await first.evaluate(() => window.__keeper())));

  const next = await open({ state, kept }, viewport);
  assert.equal(await next.locator('#f-name').inputValue(), '还没保存的名字');
  assert.equal(await next.evaluate(() => document.activeElement.id), 'f-name');
  assert.equal(await text(next, '#browser-url'), state.config.server.replace(/\/+$/, '') + '/app');
  assert.equal(await next.locator('#log').evaluate((l) => l.scrollTop), 300);
  assert.equal(await next.locator('#root').evaluate((r) => r.scrollTop), 400);
  assert.deepEqual(await next.evaluate(() => window.__keeper()), kept);
  assert.deepEqual(await actions(next), []);
  // Saving goes on from the edit as it was.
  await next.press('#f-name', 'Enter');
  await tick(next, 0);
  assert.deepEqual(await actions(next), [{ command: 'set_name', args: { name: '还没保存的名字' } }]);

  // A name being edited when the page went, and no name to edit now: events reload again.
  const out = await open({ state: loggedOutState(), kept: { renaming: true, name: 'x' } });
  await emit(out, { type: 'config' });
  await tick(out, 150);
  assert.equal(await loads(out), 2);

  // Nothing kept, or something the page cannot use: a page as it starts.
  for (const odd of [null, 'text', { renaming: 'yes', scroll: 'far', loginOpenFail: { url: 3 } }]) {
    const fresh = await open({ state, kept: odd });
    assert.equal(await fresh.locator('#f-name').count(), 0);
    assert.equal(await fresh.locator('#c-browser-fail').count(), 0);
    assert.deepEqual(fresh.errors, []);
  }
});

// The key the page finds a control again by, or what else has the focus.
const focusedKey = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a === document.body ? 'body' : a.id || a.getAttribute('data-key');
});
// Marks the focused element, to tell afterwards that a render replaced it.
const markFocused = (page) => page.evaluate(() => { document.activeElement.__old = true; });
const replaced = (page) => page.evaluate(() => document.activeElement !== document.body && !document.activeElement.__old);

test('a re-render keeps the keyboard focus on its control', async () => {
  const cases = [
    { name: 'pause switch by Space', focus: '#sw-pause', key: 'Space', then: 'sw-pause' },
    { name: '只读 by Enter', focus: '.frow >> nth=1 >> .rw', key: 'Enter', then: 'rw:/home/li/照片' },
    { name: '可写 by Space', focus: '.frow >> nth=0 >> .ro', key: 'Space', then: 'ro:/home/li/项目' },
    { name: 'policy by arrow', focus: '#o-policy-auto', key: 'ArrowDown', then: 'o-policy-ask' },
    { name: 'start at login', focus: '#cb-auto', key: 'Space', then: 'cb-auto' },
    { name: 'rename saved by Enter', focus: '#b-rename', key: 'Enter', type: '客厅', after: 'Enter', then: 'b-rename' },
    { name: 'rename ended by Esc', focus: '#b-rename', key: 'Enter', after: 'Escape', then: 'b-rename' },
    { name: 'a log event', focus: '#log', event: { type: 'log', entry: { at: 1, by: 'agent', op: 'read', summary: 'x', ok: true, error: null } }, then: 'log' },
    { name: 'a status event', focus: '[data-key="stop:3"]', event: { type: 'status', status: { state: 'online' } }, then: 'stop:3' },
    { name: 'the 15 s timer', focus: '[data-key="close:4"]', wait: 15000, then: 'close:4' },
  ];
  // One page for all: each case leaves it as the agent's state (which stays as it is) shows it.
  const page = await open({ state: onlineState({ terms: [cmdSession({ sid: 3, at: undefined }), termSession({ sid: 4 })] }) });
  for (const c of cases) {
    await page.locator(c.focus).focus();
    await markFocused(page);
    if (c.key) await page.keyboard.press(c.key);
    if (c.type) await page.keyboard.type(c.type);
    if (c.after) await page.keyboard.press(c.after);
    if (c.event) await emit(page, c.event);
    await tick(page, c.wait || 150);
    assert.equal(await focusedKey(page), c.then, c.name);
    assert.equal(await replaced(page), true, c.name + ': rendered again, a new control');
  }
  assert.deepEqual(page.errors, []);
});

test('a control that goes away gives the focus to the one after it, else before it', async () => {
  const page = await open({ state: onlineState({ terms: [cmdSession({ sid: 3 })] }) });
  await page.focus('[data-key="stop:3"]');
  await page.evaluate(() => { window.__stub.state.terms = []; });
  await emit(page, { type: 'terms', terms: [] });
  await tick(page, 150);
  assert.equal(await page.locator('#c-running').count(), 0);
  assert.equal(await focusedKey(page), 'log');

  // the last control: the one before it
  const off = await open({ state: onlineState(), errors: { open_tembrel: 'no browser' } });
  await off.click('.foot .link');
  await tick(off, 0);
  await off.focus('#b-browser-fail-close');
  await off.keyboard.press('Enter');
  await tick(off, 0);
  assert.equal(await off.locator('#c-browser-fail').count(), 0);
  assert.equal(await focusedKey(off), 'b-browser');

  // "改名" goes when the connection drops: the control after it
  const conn = await open({ state: onlineState() });
  await conn.click('#b-rename');
  await conn.evaluate(() => { window.__stub.state.status = { state: 'connecting', attempt: 1, error: null }; });
  await conn.press('#f-name', 'Escape');
  await emit(conn, { type: 'status' });
  await tick(conn, 150);
  assert.equal(await focusedKey(conn), 'b-logout');
});
