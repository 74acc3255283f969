// Pictures of the page for review: node screenshots.mjs OUT_DIR
// Light and dark, at the window's default and smallest sizes.
import fs from 'node:fs/promises';
import path from 'node:path';
import {
  startServer, launch, openPage, onlineState, loggedOutState, cmdSession, termSession, logEntry, emit, settle, T0,
} from './harness.mjs';

const out = process.argv[2];
if (!out) {
  console.error('usage: node screenshots.mjs OUT_DIR');
  process.exit(2);
}
await fs.mkdir(out, { recursive: true });

const logs = [
  logEntry({ at: T0 - 30000, op: 'run', summary: 'npm run build', by: 'agent' }),
  logEntry({ at: T0 - 90000, op: 'delete', summary: '/home/li/项目/old-build', ok: false, error: '用户没有同意' }),
  logEntry({ at: T0 - 200000, op: '上传到云端', summary: '/home/li/照片/2026-05-01.jpg' }),
  logEntry({ at: T0 - 400000, op: 'rename', by: 'system', summary: '本机名改成「书房电脑」' }),
  logEntry({ at: T0 - 600000, op: 'login', by: 'system', summary: '已登录' }),
];
const full = onlineState({
  logs,
  terms: [cmdSession({ at: T0 - 754000, background: true }), termSession()],
  config: { roots: [{ path: '/home/li/项目', write: true }, { path: '/home/li/Documents/clients/2026/quarterly-reports', write: false }] },
});
const scenes = [
  ['settings', { state: full }],
  ['settings-bottom', { state: full }, async (p) => { await p.locator('#root').evaluate((r) => { r.scrollTop = r.scrollHeight; }); }],
  ['paused-full', { state: onlineState({ config: { paused: true, mode: 'full' }, status: { state: 'online', device_name: '书房电脑' } }) }],
  ['reconnecting', { state: onlineState({ status: { state: 'connecting', attempt: 3, error: '连不上服务器:connection refused' } }) }],
  ['login', { state: loggedOutState() }],
  ['code', { state: onlineState({ config: { logged_in: false }, status: { state: 'linking', code: 'QW7K-9ZPM', url: 'https://t.example/device' } }) }],
  ['confirm', { state: full }, async (p) => {
    await emit(p, { type: 'confirm', request: { id: 1, kind: 'run', command: 'sudo rm -rf /var/cache/apt/archives/*.deb && apt-get clean', cwd: '/home/li/项目', reason: '这条命令用 sudo 提权,需要你确认' } });
  }],
  ['long-account', { state: onlineState({ config: { account: 'zhang.san.the.second.with.a.long.name@example-company.com.cn' } }) }],
  ['renaming', { state: onlineState() }, async (p) => { await p.click('#b-rename'); }],
  ['code-no-browser', { state: onlineState({ config: { logged_in: false }, status: { state: 'linking', code: 'QW7K-9ZPM', url: 'https://t.example/device?user_code=QW7K-9ZPM' } }) },
    async (p) => { await emit(p, { type: 'open_failed', url: 'https://t.example/device?user_code=QW7K-9ZPM', error: 'Operation not supported' }); }],
  ['code-no-address', { state: onlineState({ config: { logged_in: false }, status: { state: 'linking', code: 'QW7K-9ZPM', url: '' } }) }],
  ['address-no-code', { state: onlineState({ config: { logged_in: false }, status: { state: 'linking', code: '', url: 'https://t.example/device?user_code=QW7K-9ZPM' } }) }],
  ['address-no-code-no-browser', { state: onlineState({ config: { logged_in: false }, status: { state: 'linking', code: '', url: 'https://t.example/device?user_code=QW7K-9ZPM' } }) },
    async (p) => { await emit(p, { type: 'open_failed', url: 'https://t.example/device?user_code=QW7K-9ZPM', error: 'Operation not supported' }); }],
  ['browser-fail', { state: onlineState(), errors: { open_tembrel: 'Operation not supported' } }, async (p) => {
    await p.locator('#root').evaluate((r) => { r.scrollTop = r.scrollHeight; });
    await p.click('.foot .link');
    await settle(p);
    await p.locator('#root').evaluate((r) => { r.scrollTop = r.scrollHeight; });
  }],
  ['toast-err', { state: full }, async (p) => { await p.click('#c-pause .switch'); }, { errors: { set_paused: '保存设置失败:No space left on device' } }],
];

const server = await startServer();
const browser = await launch();
for (const scheme of ['light', 'dark']) {
  for (const [w, h] of [[460, 760], [380, 520]]) {
    for (const [name, cfg, step, extra] of scenes) {
      const page = await openPage(browser, server.url, { ...cfg, ...(extra || {}) }, { viewport: { width: w, height: h }, colorScheme: scheme });
      if (step) await step(page);
      await settle(page);
      await page.screenshot({ path: path.join(out, `${name}-${scheme}-${w}x${h}.png`) });
      await page.context().close();
    }
  }
}
await browser.close();
await server.close();
