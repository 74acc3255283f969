// What the page shows for each state of the agent.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  pageOpener, text, loads, onlineState, loggedOutState, cmdSession, termSession, logEntry, tick,
  calls, actions, emit, T0,
} from './harness.mjs';

const open = pageOpener();
const clean = (page) => { assert.deepEqual(page.errors, []); return page.evaluate(() => window.__csp); };

test('each status gives its pill, header button and screen', async () => {
  const cases = [
    { status: { state: 'online', device_id: 'd', device_name: 'x', account: null }, paused: true, pill: '已暂停', cls: 'warn', app: true, screen: '#c-device' },
    { status: { state: 'online', device_id: 'd', device_name: 'x', account: null }, paused: false, pill: '已连接', cls: 'on', app: true, screen: '#c-device' },
    { status: { state: 'connecting', attempt: 2, error: '连不上' }, pill: '重连中…', cls: 'warn', app: true, screen: '#c-device' },
    { status: { state: 'connecting', attempt: 0, error: null }, pill: '连接中…', cls: 'warn', app: true, screen: '#c-device' },
    { status: { state: 'linking', code: 'ABCD-1234', url: 'https://t.example/link' }, pill: '登录中…', cls: 'warn', app: false, screen: '#code' },
    { status: { state: 'logged_out' }, pill: '未登录', cls: '', app: false, screen: '#b-login' },
  ];
  for (const c of cases) {
    const state = onlineState({ config: { paused: c.paused === true } });
    state.status = c.status;
    const page = await open({ state });
    const name = JSON.stringify(c.status) + ' paused=' + c.paused;
    assert.equal(await text(page, '#pill'), c.pill, name);
    assert.equal(await page.locator('#pill').getAttribute('class'), c.cls ? 'pill ' + c.cls : 'pill', name);
    assert.equal(await page.locator('#b-app').isVisible(), c.app, name);
    assert.equal(await page.locator(c.screen).count(), 1, name);
    assert.deepEqual(await clean(page), [], name);
    await page.context().close();
  }
});

test('login screen: login is not awaited, the page reloads after 400 ms and on failure', async () => {
  const page = await open({ state: loggedOutState(), hold: ['login'] });
  assert.match(await text(page, '#root'), /让Tembrel帮你操作这台电脑/);
  assert.match(await text(page, '#root'), /会在浏览器里打开授权页,用你的Tembrel账号确认即可/);
  assert.doesNotMatch(await text(page, '.foot'), /用浏览器打开Tembrel/);
  await page.click('#b-login');
  await page.evaluate(() => { window.__stub.state.status = { state: 'linking', code: 'QW12-ER34', url: 'https://t.example/device' }; });
  await tick(page, 399);
  assert.equal((await calls(page, 'get_state')).length, 1);
  await tick(page, 1);
  assert.equal((await calls(page, 'get_state')).length, 2);
  assert.equal(await text(page, '#code'), 'QW12-ER34');
  assert.equal(await text(page, '#pill'), '登录中…');

  // "取消" ends the pending login with its error: shown, then reloaded.
  await page.evaluate(() => { window.__stub.state.status = { state: 'logged_out' }; });
  await page.click('#b-cancel');
  await page.evaluate(() => window.__held.login.reject('已取消登录'));
  await tick(page, 0);
  assert.equal(await text(page, '#toast'), '已取消登录');
  assert.equal(await page.locator('#toast').getAttribute('class'), 'err');
  assert.equal(await page.locator('#b-login').count(), 1);
  assert.deepEqual((await actions(page)).map((c) => c.command), ['login', 'cancel_login']);
  await tick(page, 4999);
  assert.equal(await page.locator('#toast').isVisible(), true);
  await tick(page, 1);
  assert.equal(await page.locator('#toast').isVisible(), false);
});

test('code screen reopens the page; without a browser it shows the address to copy', async () => {
  const url = 'https://t.example/device?c=AB12';
  const state = onlineState({ status: { state: 'linking', code: 'AB12', url } });
  const page = await open({ state, errors: { open_url: 'Operation not supported' } });
  assert.match(await text(page, '#root'), /已经在浏览器里打开了授权页,确认那里显示的登录码和这里一样,然后点「授权连接」:/);
  assert.equal(await page.locator('#login-url').count(), 0);
  await page.click('#b-reopen');
  await tick(page, 0);
  assert.deepEqual(await actions(page), [{ command: 'open_url', args: { url } }]);
  assert.equal(await text(page, '#toast'), '没能打开浏览器(Operation not supported)');
  assert.match(await text(page, '#root'), /没能自动打开浏览器。请在这台或任何一台设备的浏览器里打开下面的地址/);
  assert.equal(await text(page, '#login-url'), url);
  assert.equal(await text(page, '#code'), 'AB12');
  assert.equal(await page.locator('#login-url').evaluate((e) => getComputedStyle(e).userSelect), 'text');
  await page.click('#root .addr button');
  await tick(page, 0);
  assert.deepEqual((await actions(page)).slice(1), [{ command: 'clipboard_write', args: { text: url } }]);
  assert.equal(await text(page, '#toast'), '已复制');

  // Opened after all: the usual text again.
  await page.evaluate(() => { delete window.__stub.errors.open_url; });
  await page.click('#b-reopen');
  await tick(page, 0);
  assert.equal(await page.locator('#login-url').count(), 0);
});

test('the code screen says what happened: a code to compare, an address to confirm at, or both', async () => {
  // An address as hostile as a server could send it: shown, copied and opened literally.
  const url = 'https://t.example/device?c=AB12&x="><img src=x>\'';
  const cases = [
    { name: 'both', code: 'AB12', url, address: false,
      intro: '已经在浏览器里打开了授权页,确认那里显示的登录码和这里一样,然后点「授权连接」:' },
    { name: 'both, no browser', code: 'AB12', url, failed: true, address: true,
      intro: '没能自动打开浏览器。请在这台或任何一台设备的浏览器里打开下面的地址,确认那里显示的登录码和这里一样,然后点「授权连接」:' },
    { name: 'a code, no address', code: 'AB12', url: '', address: false,
      intro: '请打开Tembrel网页,确认那里显示的登录码和这里一样,然后点「授权连接」:' },
    { name: 'an address, no code', code: '', url, address: true,
      intro: '已经在浏览器里打开了下面的授权页,在那里点「授权连接」即可。' },
    { name: 'an address, no code, no browser', code: '', url, failed: true, address: true,
      intro: '没能自动打开浏览器。请在这台或任何一台设备的浏览器里打开下面的地址,在那里点「授权连接」即可。' },
  ];
  for (const c of cases) {
    const page = await open({ state: onlineState({ config: { logged_in: false }, status: { state: 'linking', code: c.code, url: c.url } }) });
    if (c.failed) await emit(page, { type: 'open_failed', url: c.url, error: 'Operation not supported' });
    const root = await text(page, '#root');
    assert.equal(await text(page, '.hero h2'), '在浏览器里确认登录', c.name);
    assert.equal(await text(page, '.hero p'), c.intro, c.name);
    // Nothing opened without an address, nothing to compare without a code.
    if (!c.url) assert.doesNotMatch(root, /打开了|授权页/, c.name);
    if (!c.code) assert.doesNotMatch(root, /登录码|和这里一样/, c.name);
    assert.equal(await page.locator('#code').count(), c.code ? 1 : 0, c.name);
    if (c.code) assert.equal(await text(page, '#code'), c.code, c.name);
    assert.equal(await page.locator('#login-url').count(), c.address ? 1 : 0, c.name);
    assert.equal(await page.locator('#b-reopen').count(), c.url ? 1 : 0, c.name);
    const expected = [];
    if (c.address) {
      assert.equal(await text(page, '#login-url'), url, c.name);
      assert.equal(await page.locator('#login-url').evaluate((e) => getComputedStyle(e).userSelect), 'text', c.name);
      await page.click('#root .addr button');
      expected.push({ command: 'clipboard_write', args: { text: url } });
    }
    if (c.url) {
      await page.click('#b-reopen');
      await tick(page, 0);
      expected.push({ command: 'open_url', args: { url } });
      // Opened now: without a code the address is still the one thing to confirm at.
      assert.equal(await page.locator('#login-url').count(), c.code ? 0 : 1, c.name);
    }
    await page.click('#b-cancel');
    await tick(page, 0);
    expected.push({ command: 'cancel_login', args: {} });
    assert.deepEqual(await actions(page), expected, c.name);
    assert.equal(await page.locator('img').count(), 0, c.name);
    assert.deepEqual(await clean(page), [], c.name);
    await page.context().close();
  }
});

test('the program reports that no browser took the verification page, also before the state arrived', async () => {
  const url = 'https://t.example/device?c=AB12';
  const cases = [
    { event: { type: 'open_failed', url, error: 'Operation not supported' }, shown: true },
    { event: { type: 'open_failed', url: 'https://t.example/device?c=OLD' }, shown: false },  // an earlier login's
    { event: { type: 'open_failed', url: 7 }, shown: false },
  ];
  for (const c of cases) {
    const state = onlineState({ status: { state: 'linking', code: 'AB12', url } });
    const page = await open({ state, hold: ['get_state'] });
    await emit(page, c.event);
    await page.evaluate((s) => window.__held.get_state.resolve(s), state);
    await tick(page, 0);
    assert.equal(await page.locator('#login-url').count(), c.shown ? 1 : 0, JSON.stringify(c.event));
    if (c.shown) assert.equal(await text(page, '#login-url'), url);
    assert.equal(await loads(page), 1, JSON.stringify(c.event));
    await page.context().close();
  }
});

test('device card: name source, connection line and account', async () => {
  const cases = [
    { status: { state: 'online', device_id: 'd', device_name: '服务器上的名字', account: null }, name: '服务器上的名字', line: '已连接 · 账号 li@example.com', rename: true },
    { status: { state: 'online', device_id: 'd', device_name: '', account: null }, name: '书房电脑', line: '已连接 · 账号 li@example.com', rename: true },
    { status: { state: 'connecting', attempt: 3, error: '连不上服务器:超时' }, name: '书房电脑', line: '连不上服务器:超时 · 账号 li@example.com', rename: false },
    { status: { state: 'connecting', attempt: 0, error: null }, account: '', name: '书房电脑', line: '正在连接…', rename: false },
  ];
  for (const c of cases) {
    const state = onlineState();
    state.status = c.status;
    if (c.account !== undefined) state.config.account = c.account;
    const page = await open({ state });
    assert.equal(await text(page, '#dev-name'), c.name);
    assert.equal(await page.locator('#dev-name').getAttribute('title'), 'Tembrel和网页按这个名字找这台电脑');
    assert.equal(await text(page, '#dev-line'), c.line);
    assert.equal(await page.locator('#b-rename').count(), c.rename ? 1 : 0);
    assert.equal(await page.locator('#b-logout').count(), 1);
    await page.context().close();
  }
});

test('footer: version, and the browser link only when logged in, surviving re-renders', async () => {
  const page = await open({ state: onlineState() });
  assert.equal(await text(page, '.foot'), 'Tembrel助手 0.1.6 · 关掉窗口后会在托盘里继续运行 · 用浏览器打开Tembrel');
  await page.evaluate(() => window.__emit({ type: 'config' }));
  await tick(page, 150);
  await page.click('.foot .link');
  await tick(page, 0);
  assert.deepEqual(await actions(page), [{ command: 'open_tembrel', args: { browser: true } }]);
  assert.equal(await page.locator('#c-browser-fail').count(), 0);
});

test('the browser link without a browser shows the assistant address to copy until it is closed', async () => {
  const page = await open({ state: onlineState({ config: { server: 'https://tembrel.example/base//' } }),
    errors: { open_tembrel: 'Operation not supported' } });
  await page.click('.foot .link');
  await tick(page, 0);
  assert.equal(await text(page, '#toast'), '没能打开浏览器(Operation not supported)');
  assert.equal(await text(page, '#browser-url'), 'https://tembrel.example/base/app');
  await page.evaluate(() => window.__emit({ type: 'config' }));
  await tick(page, 150);
  assert.equal(await text(page, '#browser-url'), 'https://tembrel.example/base/app', 'kept across reloads');
  await page.click('#c-browser-fail .addr button');
  await tick(page, 0);
  assert.deepEqual((await actions(page)).at(-1), { command: 'clipboard_write', args: { text: 'https://tembrel.example/base/app' } });
  await page.click('#b-browser-fail-close');
  await tick(page, 0);
  assert.equal(await page.locator('#c-browser-fail').count(), 0);
});

test('header button opens the window, falling back to the browser on failure', async () => {
  const page = await open({ state: onlineState(), errors: { open_tembrel: '打不开窗口' } });
  await page.click('#b-app');
  await tick(page, 0);
  assert.deepEqual(await actions(page), [
    { command: 'open_tembrel', args: {} },
    { command: 'open_tembrel', args: { browser: true } },
  ]);
  assert.equal(await text(page, '#toast'), '打不开窗口');
});

test('pause card texts follow paused and running sessions', async () => {
  const cases = [
    { paused: false, terms: [], bold: 'Tembrel可以操作这台电脑', small: '随时可以在这里或托盘菜单里暂停', tip: '暂停', on: true },
    { paused: true, terms: [], bold: '已暂停', small: '暂停期间不接受新的操作', tip: '继续', on: false },
    { paused: true, terms: [termSession()], bold: '已暂停', small: '暂停期间不接受新的操作;已经在运行的命令和终端不会自动停,可以在下面手动停止', tip: '继续', on: false },
    { paused: true, terms: [termSession({ alive: false })], bold: '已暂停', small: '暂停期间不接受新的操作', tip: '继续', on: false },
  ];
  for (const c of cases) {
    const page = await open({ state: onlineState({ config: { paused: c.paused }, terms: c.terms }) });
    assert.equal(await text(page, '#c-pause .strong'), c.bold);
    assert.equal(await text(page, '#c-pause .small'), c.small);
    assert.equal(await page.locator('#c-pause .switch').getAttribute('title'), c.tip);
    assert.equal(await page.locator('#sw-pause').isChecked(), c.on);
    await page.context().close();
  }
});

test('access card: full mode warning, folder rows, shortened paths, empty list', async () => {
  const long = '/home/li/Documents/very-long-folder-name/customers/2026/reports';
  const win = 'C:\\Users\\li\\Documents\\clients\\2026\\quarterly-reports\\final';
  const page = await open({ state: onlineState({ config: { roots: [
    { path: long, write: false }, { path: win, write: true },
    { path: '/a/b/c/d/e', write: false }, { path: '/srv/x/z-that-is-a-rather-long-name-indeed-yes-really', write: false },
  ] } }) });
  const rows = page.locator('.frow .path');
  assert.deepEqual(await rows.allInnerTexts(), [
    '…/customers/2026/reports', '…\\2026\\quarterly-reports\\final', '/a/b/c/d/e', '/srv/x/z-that-is-a-rather-long-name-indeed-yes-really',
  ]);
  assert.equal(await rows.nth(0).getAttribute('title'), long);
  assert.equal(await rows.nth(1).getAttribute('title'), win);
  assert.deepEqual(await page.locator('.frow .seg .on').allInnerTexts(), ['只读', '可写', '只读', '只读']);
  assert.equal(await page.locator('.warnbox').count(), 0);
  assert.equal(await page.locator('input[name="mode"][value="folders"]').isChecked(), true);

  const full = await open({ state: onlineState({ config: { mode: 'full' } }) });
  assert.match(await text(full, '.warnbox'), /^整台电脑模式:Tembrel可以用你的权限读写这台电脑上的任何文件。/);
  assert.equal(await full.locator('.frow').count(), 0);
  assert.equal(await full.locator('#b-add').count(), 0);
  assert.equal(await full.locator('#c-commands .note').count(), 0);

  const empty = await open({ state: onlineState({ config: { roots: [] } }) });
  assert.equal(await text(empty, '.folders'), '还没有添加文件夹:Tembrel现在什么都访问不了。');
});

test('command card: selected policy and the note of each system', async () => {
  const cases = [
    { os: 'windows', note: '注意:Windows 上命令和终端不受文件夹限制(拥有你的全部权限),文件夹限制只约束Tembrel的文件操作。担心的话把命令改成「每次都问我」。' },
    { os: 'linux', note: '注意:Linux 上命令和终端不受文件夹限制(拥有你的全部权限),文件夹限制只约束Tembrel的文件操作。担心的话把命令改成「每次都问我」。' },
    { os: 'macos', sandbox_available: true, box: true },
    { os: 'macos', sandbox_available: false },
  ];
  for (const c of cases) {
    const page = await open({ state: onlineState({ os: c.os, sandbox_available: c.sandbox_available === true, config: { commands: 'ask', sandbox: true } }) });
    assert.equal(await page.locator('input[name="policy"][value="ask"]').isChecked(), true);
    assert.equal(await page.locator('#c-commands .opt.sel').count(), 1);
    if (c.note) assert.equal(await text(page, '#c-commands .note'), c.note);
    else assert.equal(await page.locator('#c-commands .note').count(), 0);
    assert.equal(await page.locator('#cb-sandbox').count(), c.box ? 1 : 0);
    if (c.box) assert.equal(await page.locator('#cb-sandbox').isChecked(), true);
    await page.context().close();
  }
});

test('running card: commands first, their running time, terminals after', async () => {
  const terms = [
    termSession({ sid: 1, by: 'agent', title: 'bash', cwd: '/tmp' }),
    cmdSession({ sid: 2, at: T0 + 1000 - 59400, by: 'owner', background: true }),
    cmdSession({ sid: 5, at: T0 + 1000 - 3599000, title: 'make', command: null }),
    cmdSession({ sid: 6, at: T0 + 1000 - 3660000 }),
    cmdSession({ sid: 7, at: T0 + 1000 - 90000000 }),
    cmdSession({ sid: 8, at: T0 + 60000 }),
    cmdSession({ sid: 9, alive: false }),
  ];
  const page = await open({ state: onlineState({ terms }) });
  assert.deepEqual(await page.locator('#c-running .srow.cmd .small').allInnerTexts(), [
    '你运行的命令 · 后台 · 已运行 59 秒',
    'Tembrel运行的命令 · 已运行 59 分钟',
    'Tembrel运行的命令 · 已运行 1 小时 1 分',
    'Tembrel运行的命令 · 已运行 1 天 1 小时',
    'Tembrel运行的命令 · 已运行 0 秒',
  ]);
  assert.equal(await page.locator('.srow.cmd .mono').nth(0).getAttribute('title'), 'npm run build\necho done');
  assert.equal(await page.locator('.srow.cmd .mono').nth(1).getAttribute('title'), 'make');
  assert.deepEqual(await page.locator('#c-running .srow.term .small').allInnerTexts(), ['Tembrel开的终端 · /tmp']);
  assert.match(await text(page, '#c-running'), /在Tembrel网页的「本机」页可以实时看它们的输出。$/);
  const order = await page.locator('#c-running .srow').evaluateAll((rows) => rows.map((r) => r.className));
  assert.deepEqual(order, ['srow cmd', 'srow cmd', 'srow cmd', 'srow cmd', 'srow cmd', 'srow term']);

  const none = await open({ state: onlineState({ terms: [cmdSession({ alive: false })] }) });
  assert.equal(await none.locator('#c-running').count(), 0);
});

test('activity log: labels, who, failures, at most 200 rows, empty text', async () => {
  const logs = [
    logEntry({ op: 'run', by: 'owner', ok: false, error: '用户没有同意运行这条命令', summary: 'rm -rf /tmp/x' }),
    logEntry({ op: '上传到云端', by: 'agent' }),
    logEntry({ op: 'revoked', by: 'system' }),
    logEntry({ op: 'constructor', by: 'agent' }),
    ...Array.from({ length: 300 }, (_, i) => logEntry({ summary: 'f' + i })),
  ];
  const page = await open({ state: onlineState({ logs }) });
  const rows = page.locator('#log .lrow');
  assert.equal(await rows.count(), 200);
  const first = await rows.evaluateAll((rs) => rs.slice(0, 4).map((r) =>
    [...r.children].map((c) => c.textContent).concat(r.className, r.getAttribute('title'))));
  assert.deepEqual(first, [
    ['12:29', '你', '运行命令 ✗', 'rm -rf /tmp/x', 'lrow bad', '用户没有同意运行这条命令'],
    ['12:29', 'Tembrel', '传到云端', '/home/li/项目/a.txt', 'lrow', null],
    ['12:29', '系统', '被移除', '/home/li/项目/a.txt', 'lrow', null],
    ['12:29', 'Tembrel', 'constructor', '/home/li/项目/a.txt', 'lrow', null],
  ]);
  const color = await page.locator('#log .lrow.bad .op').evaluate((e) => getComputedStyle(e).color);
  assert.equal(color, 'rgb(179, 38, 30)');

  const empty = await open({ state: onlineState() });
  assert.equal(await text(empty, '#log'), '还没有操作。Tembrel每做一件事都会记在这里。');
});

test('start-at-login reflects get_autostart and keeps it when the query fails', async () => {
  const page = await open({ state: onlineState(), autostart: true });
  assert.equal(await page.locator('#cb-auto').isChecked(), true);
  await page.evaluate(() => { window.__stub.errors.get_autostart = 'boom'; });
  await page.evaluate(() => window.__emit({ type: 'config' }));
  await tick(page, 150);
  assert.equal((await calls(page, 'get_state')).length, 2);
  assert.equal(await page.locator('#cb-auto').isChecked(), true);
});

test('outside the shell the page uses the developer mock of the bridge', async () => {
  const page = await open({ state: onlineState(), global: '__HAND_MOCK__' });
  assert.equal(await page.evaluate(() => 'handBridge' in window), false);
  assert.equal(await text(page, '#pill'), '已连接');
  await page.evaluate(() => window.__emit({ type: 'config' }));
  await tick(page, 150);
  assert.equal(await loads(page), 2);
});

test('a failing get_state at start leaves the page empty and quiet', async () => {
  const page = await open({ state: onlineState(), errors: { get_state: 'nope' } });
  assert.equal(await text(page, '#pill'), '…');
  assert.equal(await page.locator('#root').innerHTML(), '');
  assert.deepEqual(page.errors, []);
});

test('a state of wrong shapes still renders, without script errors', async () => {
  const state = onlineState({
    config: { roots: [null, 5, { path: 7 }], account: 0, paused: 'yes' },
    status: { state: 'online', device_name: null },
    logs: [null, 3, { at: 'later', op: null }],
    terms: [null, 'x', { alive: true, kind: 'cmd', at: 'soon', title: 5, sid: 1 }, { alive: true }],
    version: null,
  });
  const page = await open({ state });
  assert.equal(await text(page, '#pill'), '已连接');
  assert.equal(await page.locator('.frow').count(), 3);
  assert.equal(await page.locator('#log .lrow').count(), 3);
  assert.deepEqual(await page.locator('.srow .small').allInnerTexts(), ['Tembrel运行的命令 · 已运行 0 秒', 'Tembrel开的终端 ·']);
  await page.click('#b-rename');
  await page.keyboard.press('Escape');
  assert.deepEqual(page.errors, []);
});

test('a long account keeps together on its own line, cut rather than broken', async () => {
  const account = 'zhang.san.the.second.with.a.long.name@example-company.com.cn';
  const page = await open({ state: onlineState({ config: { account } }) }, { viewport: { width: 380, height: 520 } });
  const box = await page.locator('#dev-line .acct').boundingBox();
  const lineHeight = await page.locator('#dev-line').evaluate((e) => parseFloat(getComputedStyle(e).lineHeight));
  assert.ok(box.height <= lineHeight + 1, 'one line: ' + box.height);
  assert.equal(await page.locator('#dev-line .acct').getAttribute('title'), account);
  assert.match(await text(page, '#dev-line'), /^已连接\s/);
  assert.ok(await page.locator('#dev-line').evaluate((e) => e.scrollWidth <= e.clientWidth));
});

test('long unbroken texts never widen the page at the smallest window size', async () => {
  const long = 'x'.repeat(300);
  const state = onlineState({
    config: { device_name: long, account: long + '@example.com', roots: [{ path: '/' + long, write: true }] },
    status: { state: 'connecting', attempt: 1, error: long },
    logs: [logEntry({ summary: long, op: long, ok: false, error: long })],
    terms: [cmdSession({ title: long, command: long }), termSession({ title: long, cwd: '/' + long })],
    version: long,
  });
  const page = await open({ state }, { viewport: { width: 380, height: 520 } });
  await page.evaluate((l) => window.__emit({ type: 'confirm', request: { id: 1, kind: 'run', command: l, cwd: '/' + l, reason: l } }), long);
  const overflow = await page.evaluate(() => [document.documentElement.scrollWidth, document.querySelector('#root').scrollWidth,
    document.querySelector('#confirm .box').scrollWidth, document.querySelector('#confirm .box').clientWidth]);
  assert.ok(overflow[0] <= 380 && overflow[1] <= 380 && overflow[2] <= overflow[3], JSON.stringify(overflow));
  const allow = await page.locator('#c-allow').boundingBox();
  assert.ok(allow.y >= 0 && allow.y + allow.height <= 520, JSON.stringify(allow));
  const linking = await open({ state: onlineState({ status: { state: 'linking', code: long, url: 'https://x' } }) }, { viewport: { width: 380, height: 520 } });
  assert.ok(await linking.evaluate(() => document.querySelector('#root').scrollWidth <= 380));
});

test('server and user texts are shown literally everywhere', async () => {
  const evil = '<img src=x onerror=alert(1)>';
  const quote = evil + '"\'&amp;';
  const state = onlineState({
    config: { device_name: quote, account: quote, roots: [{ path: '/home/' + quote, write: true }] },
    status: { state: 'online', device_id: 'd', device_name: '', account: null },
    logs: [logEntry({ summary: quote, op: quote, ok: false, error: quote })],
    terms: [cmdSession({ title: quote, command: quote }), termSession({ title: quote, cwd: quote })],
    version: quote,
  });
  const page = await open({ state });
  page.on('dialog', (d) => { page.errors.push('dialog ' + d.message()); d.dismiss(); });
  assert.equal(await page.locator('#root img').count(), 0);
  assert.equal(await text(page, '#dev-name'), quote);
  assert.equal(await text(page, '#dev-line'), '已连接 · 账号 ' + quote);
  assert.equal(await page.locator('.frow .path').getAttribute('title'), '/home/' + quote);
  assert.equal(await text(page, '.lrow .sum'), quote);
  assert.equal(await text(page, '.lrow .op'), quote + ' ✗');
  assert.equal(await page.locator('.lrow').getAttribute('title'), quote);
  assert.equal(await text(page, '.srow.cmd .mono'), quote);
  assert.equal(await page.locator('.srow.cmd .mono').getAttribute('title'), quote);
  assert.equal(await text(page, '.srow.term .ell'), quote);
  assert.equal(await text(page, '.srow.term .small'), '你开的终端 · ' + quote);
  assert.match(await text(page, '.foot'), new RegExp('^Tembrel助手 ' + quote.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));

  // the rename field holds the name as its value
  await page.click('#b-rename');
  assert.equal(await page.inputValue('#f-name'), quote);
  await page.keyboard.press('Escape');

  // the confirmation dialog
  await page.evaluate((q) => window.__emit({ type: 'confirm', request: { id: 1, kind: 'run', command: q, cwd: q, reason: q } }), quote);
  assert.equal(await text(page, '#c-cmd'), quote);
  assert.equal(await text(page, '#c-reason'), quote);
  assert.equal(await text(page, '#c-cwd'), '位置:' + quote);
  assert.equal(await page.locator('#confirm img').count(), 0);

  // the login code and a rename outcome
  const linking = await open({ state: onlineState({ status: { state: 'linking', code: evil, url: 'https://x' } }) });
  assert.equal(await text(linking, '#code'), evil);
  await linking.evaluate((q) => window.__emit({ type: 'log', entry: { at: 1, by: 'system', op: 'rename', summary: q, ok: true, error: null } }), quote);
  assert.equal(await text(linking, '#toast'), quote);
  assert.equal(await linking.locator('img').count(), 0);
  await tick(page, 1000);
  assert.deepEqual(page.errors, []);
  assert.deepEqual(await page.evaluate(() => window.__csp), []);
});
