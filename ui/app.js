// The settings page of Tembrel助手. It owns no data: it shows what the agent reports and sends
// every change back as a page command, then reloads.
//
// Native bridge. The desktop shell injects `window.handBridge` before this script runs:
//   handBridge.invoke(command, args) -> Promise
//       `args` is an object of named arguments (sent as {} when there are none). The promise
//       resolves with the command's JSON answer and rejects with the error text (a string).
//   handBridge.listen(callback)
//       `callback(payload)` is called with the payload object of every app event "hand"
//       ({"type": "confirm" | "confirm_done" | "log" | "status" | "terms" | "config" | "notify", ...}),
//       and {"type": "open_failed", "url", "error"} when no browser took the login's verification page.
//   handBridge.invoke("clipboard_write", {text}) puts a text on the clipboard.
// Optional members, used when the shell offers native dialogs:
//   handBridge.ask(message, {title, kind, okLabel, cancelLabel}) -> Promise<boolean>
//   handBridge.open({directory, multiple, title}) -> Promise<path text | null>
//   handBridge.keep(provider) registers a function whose result (a JSON object) the shell keeps
//   when it lets the page go; handBridge.restore() -> Promise<that object | null> gives it back.
// Without them the page falls back to the web view's own confirm and prompt boxes.
// Opened outside the shell, the page uses `window.__HAND_MOCK__`, an object of the same shape.
// Nothing else of the shell is used. Everything runs under a content-security policy that allows
// no inline script, so controls are bound here, never through attributes.
'use strict';

(function () {
  const B = window.handBridge || window.__HAND_MOCK__ || null;

  let S = null;
  let autostart = false;
  const confirmQ = [];
  // Requests given again to a page loaded while they waited: when the core stops waiting.
  const confirmDeadline = new WeakMap();
  let renaming = false;
  let toastTimer = null;
  let countdown = null;
  let remaining = 60;
  let reloadTimer = null;
  // Addresses that no browser took, shown for opening elsewhere: the login's verification
  // page ({url, error}) and the assistant in the browser.
  let loginOpenFail = null;
  let browserOpenFail = null;

  const OPN = new Map([
    ['run', '运行命令'], ['write', '写文件'], ['delete', '删除'], ['move', '移动'],
    ['mkdir', '建文件夹'], ['read', '读文件'], ['上传到云端', '传到云端'],
    ['从云端接收', '从云端接收'], ['term_open', '开终端'], ['term_send', '终端输入'],
    ['term_close', '关终端'], ['login', '登录'], ['revoked', '被移除'], ['rename', '改名'],
  ]);

  const $ = (sel, el) => (el || document).querySelector(sel);
  const $$ = (sel, el) => Array.from((el || document).querySelectorAll(sel));

  const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  function esc(v) {
    if (v === null || v === undefined) return '';
    return String(v).replace(/[&<>"']/g, (c) => ESC[c]);
  }

  function invoke(cmd, args) {
    try {
      return Promise.resolve(B.invoke(cmd, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function errText(e) {
    return e !== null && typeof e === 'object' && 'message' in e ? String(e.message) : String(e);
  }

  function toast(text, kind) {
    const t = $('#toast');
    t.textContent = text == null ? '' : String(text);
    t.className = kind || '';
    t.hidden = false;
    // The shown toast comes and goes; screen readers hear it through a region that stays. A new
    // text node each time, so that the same message twice is read twice.
    $('#say').replaceChildren(kind === 'err' ? '' : document.createTextNode(t.textContent));
    $('#shout').replaceChildren(kind === 'err' ? document.createTextNode(t.textContent) : '');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      t.hidden = true;
      $('#say').replaceChildren();
      $('#shout').replaceChildren();
    }, kind === 'err' ? 5000 : 2400);
  }

  function act(cmd, args, msg) {
    return invoke(cmd, args)
      .then(() => {
        if (msg) toast(msg);
        return load();
      })
      .catch((e) => {
        toast(errText(e), 'err');
        // Controls the user just flipped go back to what the state says.
        if (S) keepScroll(render);
      });
  }

  function ask(message, opts) {
    const o = Object.assign({ title: 'Tembrel助手', kind: 'warning' }, opts || {});
    if (B && typeof B.ask === 'function') {
      // A question closed unanswered (a confirmation came) does nothing; the controls go back.
      return Promise.resolve(B.ask(message, o)).then((v) => v === true, (e) => {
        if (S) keepScroll(render);
        throw e;
      });
    }
    return Promise.resolve(window.confirm(message));
  }

  function pickFolder(title) {
    const p = B && typeof B.open === 'function'
      ? Promise.resolve(B.open({ directory: true, multiple: false, title }))
      : Promise.resolve(window.prompt(title, ''));
    return p.then((v) => {
      if (Array.isArray(v)) v = v[0];
      return typeof v === 'string' && v !== '' ? v : null;
    });
  }

  // ---- keyboard focus across renders ----
  // A render replaces the controls; the focused one is found again by its key: its id, else its
  // data-key (which always holds a colon, so the two never meet).

  const keyOf = (el) => (el.id ? el.id : el.getAttribute('data-key'));
  const FOCUSABLE = 'button, input, [tabindex]';
  const shown = (el) => !el.hidden && el.getClientRects().length > 0 && !el.closest('[inert]');

  function byKey(k) {
    if (!k) return null;
    const el = k.includes(':') ? $$('[data-key]').find((e) => e.getAttribute('data-key') === k) : document.getElementById(k);
    return el && el.matches(FOCUSABLE) && !el.disabled && shown(el) ? el : null;
  }

  // A control that gives way to another in the same place.
  const TAKES_PLACE = { 'f-name': 'b-rename', 'b-save': 'b-rename' };

  // Where the focus is, with the controls after and before it as fallbacks should it go away.
  function focusMark() {
    const a = document.activeElement;
    if (!a || a === document.body || a.closest('#confirm')) return null;
    const els = $$(FOCUSABLE).filter((el) => !el.closest('#confirm'));
    const i = els.indexOf(a);
    if (i < 0) return null;
    const keys = els.map(keyOf);
    return [keys[i], TAKES_PLACE[keys[i]]].concat(keys.slice(i + 1), keys.slice(0, i).reverse());
  }

  function focusBack(mark) {
    for (const k of mark || []) {
      const el = byKey(k);
      if (el) {
        if (document.activeElement !== el) el.focus({ preventScroll: true });
        return true;
      }
    }
    return false;
  }

  function keepScroll(fn) {
    const root = $('#root');
    const top = root.scrollTop;
    const log = $('#log');
    const logTop = log ? log.scrollTop : 0;
    const focused = document.activeElement;
    const mark = focusMark();
    fn();
    if (mark && !focused.isConnected) focusBack(mark);
    root.scrollTop = top;
    const log2 = $('#log');
    if (log2) log2.scrollTop = logTop;
  }

  const two = (n) => String(n).padStart(2, '0');
  function hm(ms) {
    const d = new Date(Number(ms));
    if (isNaN(d.getTime())) return '';
    return two(d.getHours()) + ':' + two(d.getMinutes());
  }

  function dur(ms) {
    let s = Math.round(Number(ms) / 1000);
    if (!(s > 0)) s = 0;
    if (s < 60) return s + ' 秒';
    if (s < 3600) return Math.floor(s / 60) + ' 分钟';
    if (s < 86400) return Math.floor(s / 3600) + ' 小时 ' + Math.floor((s % 3600) / 60) + ' 分';
    return Math.floor(s / 86400) + ' 天 ' + Math.floor((s % 86400) / 3600) + ' 小时';
  }

  function shortPath(path) {
    const p = path == null ? '' : String(path);
    const parts = p.split(/[\\/]/).filter((x) => x !== '');
    if (Array.from(p).length <= 42 || parts.length <= 3) return p;
    const sep = p.includes('\\') ? '\\' : '/';
    return '…' + sep + parts.slice(-3).join(sep);
  }

  async function load() {
    S = await invoke('get_state');
    try {
      autostart = (await invoke('get_autostart')) === true;
    } catch (e) {
      // keep the last known value
    }
    keepScroll(render);
  }

  const obj = (v) => (v !== null && typeof v === 'object' ? v : {});
  const list = (v) => (Array.isArray(v) ? v : []);
  const status = () => obj(S && S.status);
  const config = () => obj(S && S.config);
  const alive = () => list(S && S.terms).filter((t) => t && t.alive === true);

  function renderHeader() {
    const st = status();
    let text = '未登录';
    let cls = '';
    if (st.state === 'online') {
      [text, cls] = config().paused === true ? ['已暂停', 'warn'] : ['已连接', 'on'];
    } else if (st.state === 'connecting') {
      [text, cls] = [Number(st.attempt) > 0 ? '重连中…' : '连接中…', 'warn'];
    } else if (st.state === 'linking') {
      [text, cls] = ['登录中…', 'warn'];
    }
    const pill = $('#pill');
    // A live region: written only when it changes, so that a render does not read it again.
    if (pill.textContent !== text) pill.textContent = text;
    pill.className = 'pill' + (cls ? ' ' + cls : '');
    $('#b-app').hidden = !(st.state === 'online' || st.state === 'connecting');
  }

  function footer() {
    const browser = config().logged_in === true
      ? ' · <button type="button" class="link" id="b-browser" data-open-browser>用浏览器打开Tembrel</button>'
      : '';
    return '<footer class="foot">Tembrel助手 ' + esc(S.version) +
      ' · 关掉窗口后会在托盘里继续运行' + browser + '</footer>';
  }

  function render() {
    if (!S) return;
    renderHeader();
    const root = $('#root');
    const state = status().state;
    if (state === 'online' || state === 'connecting') {
      root.innerHTML = settingsHtml() + footer();
      bindSettings();
    } else if (state === 'linking') {
      root.innerHTML = codeHtml() + footer();
      bindCode();
    } else {
      root.innerHTML = loginHtml() + footer();
      bindLogin();
    }
  }

  // ---- login and code screens ----

  function loginHtml() {
    return '<section class="card hero">' +
      '<h2>让Tembrel帮你操作这台电脑</h2>' +
      '<p>登录后,云端的Tembrel可以在你授权的范围内读写这台电脑上的文件、运行命令、开终端,也能把文件在电脑和云端之间来回复制。<br><br>' +
      '默认只能用你选的文件夹;你随时可以暂停,或者在Tembrel网页的「本机」页里移除这台电脑。</p>' +
      '<button type="button" id="b-login" class="primary big">登录</button>' +
      '<div class="small muted">会在浏览器里打开授权页,用你的Tembrel账号确认即可</div>' +
      '</section>';
  }

  function bindLogin() {
    $('#b-login').addEventListener('click', () => {
      // The command answers only when the whole login ends.
      invoke('login').catch((e) => {
        toast(errText(e), 'err');
        load().catch(() => {});
      });
      setTimeout(() => { load().catch(() => {}); }, 400);
    });
  }

  // An address to open by hand, selectable, with a copy button.
  function addressHtml(id, url) {
    return '<div class="addr"><span class="url mono" id="' + id + '">' + esc(url) + '</span>' +
      '<button type="button" class="small" data-copy="' + esc(url) + '" data-key="copy:' + id + '">复制</button></div>';
  }

  function openFailText(e) {
    return '没能打开浏览器(' + errText(e) + ')';
  }

  // The sign-in as the agent has it: a code to compare, an address to confirm at, or both.
  // Without an address nothing was opened; without a code there is nothing to compare.
  function signIn() {
    const st = status();
    return { code: typeof st.code === 'string' ? st.code : '', url: typeof st.url === 'string' ? st.url : '' };
  }

  function codeHtml() {
    const { code, url } = signIn();
    const failed = url !== '' && loginOpenFail !== null && loginOpenFail.url === url;
    let intro;
    if (url === '') {
      intro = '请打开Tembrel网页,确认那里显示的登录码和这里一样,然后点「授权连接」:';
    } else if (code === '') {
      intro = failed
        ? '没能自动打开浏览器。请在这台或任何一台设备的浏览器里打开下面的地址,在那里点「授权连接」即可。'
        : '已经在浏览器里打开了下面的授权页,在那里点「授权连接」即可。';
    } else {
      intro = failed
        ? '没能自动打开浏览器。请在这台或任何一台设备的浏览器里打开下面的地址,确认那里显示的登录码和这里一样,然后点「授权连接」:'
        : '已经在浏览器里打开了授权页,确认那里显示的登录码和这里一样,然后点「授权连接」:';
    }
    // Without a code the address is all there is to confirm at, so it shows even when opened.
    const address = url !== '' && (failed || code === '');
    return '<section class="card hero">' +
      '<h2>在浏览器里确认登录</h2><p>' + intro + '</p>' +
      (address ? addressHtml('login-url', url) : '') +
      (code !== '' ? '<div class="code" id="code">' + esc(code) + '</div>' : '') +
      '<div class="row center">' +
      (url !== '' ? '<button type="button" id="b-reopen">重新打开授权页</button>' : '') +
      '<button type="button" id="b-cancel">取消</button>' +
      '</div></section>';
  }

  function bindCode() {
    const { url } = signIn();
    const reopen = $('#b-reopen');
    if (reopen) {
      reopen.addEventListener('click', () => {
        invoke('open_url', { url }).then(() => {
          loginOpenFail = null;
          keepScroll(render);
        }, (e) => {
          loginOpenFail = { url, error: errText(e) };
          keepScroll(render);
          toast(openFailText(e), 'err');
        });
      });
    }
    $('#b-cancel').addEventListener('click', () => act('cancel_login', {}, ''));
  }

  // ---- settings ----

  function shownName() {
    const st = status();
    const c = config();
    if (st.state === 'online') return st.device_name ? st.device_name : c.device_name;
    return c.device_name;
  }

  function deviceHtml() {
    const st = status();
    const c = config();
    const online = st.state === 'online';
    // A long account keeps together after the state and is cut rather than broken anywhere.
    let line = esc(online ? '已连接' : (st.error ? st.error : '正在连接…'));
    if (c.account) line += ' <span class="acct" title="' + esc(c.account) + '">· 账号 ' + esc(c.account) + '</span>';
    const name = renaming
      ? '<input id="f-name" type="text" maxlength="60" aria-labelledby="dev-label" value="' + esc(shownName()) + '">'
      : '<div class="name ell" id="dev-name" title="Tembrel和网页按这个名字找这台电脑">' + esc(shownName()) + '</div>';
    let btns = '';
    if (renaming) btns += '<button type="button" id="b-save" class="primary">保存</button>';
    else if (online) btns += '<button type="button" id="b-rename">改名</button>';
    btns += '<button type="button" id="b-logout">退出登录</button>';
    return '<section class="card" id="c-device">' +
      '<div class="label small muted" id="dev-label">本机名</div>' +
      '<div class="row"><div class="grow">' + name +
      '<div class="small muted" id="dev-line">' + line + '</div></div>' +
      '<div class="btnrow">' + btns + '</div></div></section>';
  }

  function pauseHtml() {
    const paused = config().paused === true;
    const small = paused
      ? (alive().length
        ? '暂停期间不接受新的操作;已经在运行的命令和终端不会自动停,可以在下面手动停止'
        : '暂停期间不接受新的操作')
      : '随时可以在这里或托盘菜单里暂停';
    return '<section class="card row" id="c-pause"><div class="grow">' +
      '<div class="strong">' + (paused ? '已暂停' : 'Tembrel可以操作这台电脑') + '</div>' +
      '<div class="small muted">' + small + '</div></div>' +
      '<label class="switch" title="' + (paused ? '继续' : '暂停') + '">' +
      // Named by what "on" means; the tooltip tells what a click does.
      '<input type="checkbox" role="switch" id="sw-pause" aria-label="Tembrel可以操作这台电脑"' + (paused ? '' : ' checked') +
      '><span></span></label>' +
      '</section>';
  }

  function option(name, value, current, title, desc) {
    const on = value === current;
    const id = 'o-' + name + '-' + value;
    return '<label class="opt' + (on ? ' sel' : '') + '">' +
      '<input type="radio" id="' + id + '" name="' + name + '" value="' + value + '"' + (on ? ' checked' : '') +
      ' aria-labelledby="' + id + '-t" aria-describedby="' + id + '-d">' +
      '<span><span class="strong" id="' + id + '-t">' + title + '</span><span class="small muted" id="' + id + '-d">' + desc +
      '</span></span></label>';
  }

  // The options of a card as one group, named by the card's heading.
  const optionGroup = (heading, options) => '<div role="radiogroup" aria-labelledby="' + heading + '">' + options + '</div>';

  function accessHtml() {
    const c = config();
    const mode = c.mode === 'full' ? 'full' : 'folders';
    let h = '<section class="card" id="c-access"><h2 class="ch" id="h-access">允许Tembrel访问</h2>' + optionGroup('h-access',
      option('mode', 'folders', mode, '只限选定的文件夹(推荐)',
        'Tembrel只能读写下面列出的文件夹;每个文件夹可以设成只读或可写') +
      option('mode', 'full', mode, '整台电脑', 'Tembrel用你自己的权限访问这台电脑上的所有文件'));
    if (mode === 'full') {
      h += '<div class="warnbox">整台电脑模式:Tembrel可以用你的权限读写这台电脑上的任何文件。只在你信任当前任务时打开,用完建议切回「选定的文件夹」。</div>';
    } else {
      const roots = list(c.roots);
      h += '<div class="folders">';
      if (!roots.length) h += '<div class="small muted empty">还没有添加文件夹:Tembrel现在什么都访问不了。</div>';
      for (const r of roots) {
        const w = obj(r).write === true;
        const path = esc(obj(r).path);
        // Each row a group named by its folder; the remove buttons tell their folders apart.
        h += '<div class="frow" role="group" aria-label="' + path + '"><span class="path ell" title="' + path + '">' +
          esc(shortPath(obj(r).path)) + '</span>' +
          '<span class="seg"><button type="button" class="ro' + (w ? '' : ' on') + '" aria-pressed="' + !w +
          '" data-key="ro:' + path + '">只读</button>' +
          '<button type="button" class="rw' + (w ? ' on' : '') + '" aria-pressed="' + w + '" data-key="rw:' + path + '">可写</button></span>' +
          '<button type="button" class="rm small" title="移除" aria-label="移除 ' + path + '" data-key="rm:' + path + '">移除</button></div>';
      }
      h += '</div><button type="button" id="b-add">添加文件夹…</button>';
    }
    return h + '</section>';
  }

  function commandsHtml() {
    const c = config();
    const policy = c.commands === 'ask' || c.commands === 'off' ? c.commands : 'auto';
    let h = '<section class="card" id="c-commands"><h2 class="ch" id="h-commands">运行命令和终端</h2>' + optionGroup('h-commands',
      option('policy', 'auto', policy, '自动(推荐)',
        '直接执行;明显高风险的命令(删除大量文件、sudo、格式化磁盘等)会先弹窗问你') +
      option('policy', 'ask', policy, '每次都问我', 'Tembrel每运行一条命令都要你点「允许」') +
      option('policy', 'off', policy, '不允许', 'Tembrel不能运行命令、不能开终端,只能操作文件'));
    if (c.mode !== 'full') {
      const os = S.os;
      if (os === 'windows' || os === 'linux') {
        // Commands run with the user's own rights on either system; the folders bind file operations only.
        const sys = os === 'windows' ? 'Windows' : 'Linux';
        h += '<div class="note small">注意:' + sys + ' 上命令和终端不受文件夹限制(拥有你的全部权限),文件夹限制只约束Tembrel的文件操作。担心的话把命令改成「每次都问我」。</div>';
      } else if (os === 'macos' && S.sandbox_available === true) {
        h += '<label class="check"><input type="checkbox" id="cb-sandbox"' + (c.sandbox === true ? ' checked' : '') +
          '> 命令和终端在系统沙箱里运行(推荐):只能写可写的文件夹,读不到主目录里授权范围外的文件</label>';
      }
    }
    return h + '</section>';
  }

  function runningParts() {
    const a = alive();
    return { cmds: a.filter((t) => t.kind === 'cmd'), terms: a.filter((t) => t.kind !== 'cmd') };
  }

  function runningHtml() {
    const { cmds, terms } = runningParts();
    if (!cmds.length && !terms.length) return '';
    const now = Date.now();
    let h = '<section class="card" id="c-running"><h2 class="ch">正在运行</h2>';
    for (const t of cmds) {
      const at = typeof t.at === 'number' ? t.at : now;
      const tip = t.command ? t.command : t.title;
      h += '<div class="srow cmd"><div class="grow"><div class="mono ell" title="' + esc(tip) + '">' + esc(t.title) + '</div>' +
        '<div class="small muted">' + (t.by === 'owner' ? '你' : 'Tembrel') + '运行的命令' +
        (t.background === true ? ' · 后台' : '') + ' · 已运行 ' + dur(now - at) + '</div></div>' +
        '<button type="button" class="stop" aria-label="停止 ' + esc(t.title) + '" data-key="stop:' + esc(t.sid) + '">停止</button></div>';
    }
    for (const t of terms) {
      h += '<div class="srow term"><div class="grow"><div class="ell">' + esc(t.title) + '</div>' +
        '<div class="small muted ell">' + (t.by === 'owner' ? '你开的终端' : 'Tembrel开的终端') + ' · ' + esc(t.cwd) + '</div></div>' +
        '<button type="button" class="close" aria-label="关闭 ' + esc(t.title) + '" data-key="close:' + esc(t.sid) + '">关闭</button></div>';
    }
    return h + '<div class="small muted">在Tembrel网页的「本机」页可以实时看它们的输出。</div></section>';
  }

  function logHtml() {
    const logs = list(S.logs).slice(0, 200);
    // Focusable, so that the keyboard scrolls it in every engine.
    let h = '<section class="card" id="c-log"><h2 class="ch" id="h-log">操作记录</h2>' +
      '<div id="log" class="log" tabindex="0" role="region" aria-labelledby="h-log">';
    if (!logs.length) h += '<div class="small muted empty">还没有操作。Tembrel每做一件事都会记在这里。</div>';
    for (const raw of logs) {
      const e = obj(raw);
      const ok = e.ok !== false;
      const who = e.by === 'owner' ? '你' : e.by === 'system' ? '系统' : 'Tembrel';
      const label = OPN.has(e.op) ? OPN.get(e.op) : e.op;
      h += '<div class="lrow' + (ok ? '' : ' bad') + '"' + (ok ? '' : ' title="' + esc(e.error) + '"') + '>' +
        '<span class="t">' + hm(e.at) + '</span><span class="who">' + who + '</span>' +
        '<span class="op">' + esc(label) + (ok ? '' : ' ✗') + '</span>' +
        '<span class="sum mono ell">' + esc(e.summary) + '</span></div>';
    }
    return h + '</div></section>';
  }

  function autostartHtml() {
    return '<section class="card" id="c-auto"><label class="check"><input type="checkbox" id="cb-auto"' +
      (autostart ? ' checked' : '') + '> 开机时自动启动(在托盘里静默运行)</label></section>';
  }

  function browserFailHtml() {
    if (browserOpenFail === null) return '';
    return '<section class="card" id="c-browser-fail"><div class="row"><div class="grow strong">没能打开浏览器</div>' +
      '<button type="button" class="small" id="b-browser-fail-close">关闭</button></div>' +
      '<div class="small muted">可以在这台或任何一台设备的浏览器里打开这个地址:</div>' +
      addressHtml('browser-url', browserOpenFail.url) + '</section>';
  }

  function settingsHtml() {
    return deviceHtml() + pauseHtml() + accessHtml() + commandsHtml() + runningHtml() + logHtml() + autostartHtml() +
      browserFailHtml();
  }

  function saveName() {
    const field = $('#f-name');
    const v = field ? field.value.trim() : '';
    const old = shownName();
    renaming = false;
    keepScroll(render);
    if (v && v !== old) act('set_name', { name: v }, '');
  }

  function bindSettings() {
    const rename = $('#b-rename');
    if (rename) {
      rename.addEventListener('click', () => {
        renaming = true;
        keepScroll(render);
        const f = $('#f-name');
        f.focus();
        f.select();
      });
    }
    const save = $('#b-save');
    if (save) save.addEventListener('click', saveName);
    const field = $('#f-name');
    if (field) {
      field.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          saveName();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          renaming = false;
          keepScroll(render);
        }
      });
    }
    $('#b-logout').addEventListener('click', () => {
      ask('退出登录?Tembrel将不能再操作这台电脑。').then((y) => { if (y) act('logout', {}, ''); });
    });

    $('#sw-pause').addEventListener('change', (e) => {
      const on = e.target.checked;
      act('set_paused', { paused: !on }, on ? '已继续' : '已暂停');
    });

    for (const r of $$('input[name="mode"]')) {
      r.addEventListener('change', () => {
        if (r.value === 'full') {
          ask('改成「整台电脑」?Tembrel将能用你的权限访问这台电脑上的所有文件。').then((y) => {
            if (y) act('set_mode', { mode: 'full' }, '');
            else keepScroll(render);
          });
        } else {
          act('set_mode', { mode: 'folders' }, '');
        }
      });
    }

    const roots = list(config().roots);
    $$('.frow').forEach((row, i) => {
      const path = obj(roots[i]).path;
      $('.ro', row).addEventListener('click', () => act('set_folder_write', { path, write: false }, ''));
      $('.rw', row).addEventListener('click', () => act('set_folder_write', { path, write: true }, ''));
      $('.rm', row).addEventListener('click', () => {
        ask('不再允许Tembrel访问 ' + path + '?').then((y) => { if (y) act('remove_folder', { path }, ''); });
      });
    });
    const add = $('#b-add');
    if (add) add.addEventListener('click', addFolder);

    for (const r of $$('input[name="policy"]')) {
      r.addEventListener('change', () => act('set_commands', { policy: r.value }, ''));
    }
    const sandbox = $('#cb-sandbox');
    if (sandbox) sandbox.addEventListener('change', () => act('set_sandbox', { on: sandbox.checked }, ''));

    const { cmds, terms } = runningParts();
    $$('.srow.cmd .stop').forEach((b, i) => {
      const sid = cmds[i].sid;
      b.addEventListener('click', () => {
        ask('停止这条命令?它开出来的子进程也会一起结束。').then((y) => { if (y) act('close_term', { sid }, '已停止'); });
      });
    });
    $$('.srow.term .close').forEach((b, i) => {
      const sid = terms[i].sid;
      b.addEventListener('click', () => act('close_term', { sid }, ''));
    });

    const failClose = $('#b-browser-fail-close');
    if (failClose) {
      failClose.addEventListener('click', () => {
        browserOpenFail = null;
        keepScroll(render);
      });
    }

    const auto = $('#cb-auto');
    auto.addEventListener('change', () => {
      const on = auto.checked;
      act('set_autostart', { on }, on ? '开机会自动启动' : '已关闭开机自启');
    });
  }

  function addFolder() {
    pickFolder('选择允许Tembrel访问的文件夹').then((path) => {
      if (!path) return;
      const q = '允许Tembrel修改「' + path + '」里的文件吗?\n\n可写:能新建、修改,删除会进废纸篓\n只读:只能查看';
      return ask(q, { kind: 'info', okLabel: '可写', cancelLabel: '只读' }).then((write) =>
        act('add_folder', { path, write }, write ? '已添加(可写)' : '已添加(只读)'));
    }, (e) => toast(errText(e), 'err'));
  }

  // ---- confirmation dialog ----

  const KIND = { term_open: '打开一个终端', term: '在终端里运行' };
  // Where the focus was before the first question of a run: it goes back there afterwards.
  let focusBeforeConfirm = null;

  // While a question shows, the page behind it takes no focus, no click and no screen reader.
  function pageInert(on) {
    for (const el of [$('#top'), $('#root')]) el.toggleAttribute('inert', on);
  }

  // A text part of the question that scrolls takes the focus too, so that the keyboard scrolls it.
  function focusableIfScrolls(el) {
    if (el.scrollHeight > el.clientHeight) el.setAttribute('tabindex', '0');
    else el.removeAttribute('tabindex');
  }

  function showConfirm() {
    clearInterval(countdown);
    countdown = null;
    const overlay = $('#confirm');
    if (!confirmQ.length) {
      if (overlay.hidden) return;
      const a = document.activeElement;
      const lost = !a || a === document.body || overlay.contains(a);
      overlay.hidden = true;
      pageInert(false);
      const back = focusBeforeConfirm;
      focusBeforeConfirm = null;
      if (lost && !focusBack(back) && overlay.contains(a)) a.blur();
      return;
    }
    const r = confirmQ[0];
    remaining = 60;
    if (confirmDeadline.has(r)) {
      remaining = Math.min(60, Math.max(1, Math.ceil((confirmDeadline.get(r) - Date.now()) / 1000)));
    }
    $('#c-title').textContent = 'Tembrel想' + (Object.hasOwn(KIND, r.kind) ? KIND[r.kind] : '运行命令');
    $('#c-reason').textContent = r.reason == null ? '' : String(r.reason);
    $('#c-cmd-text').textContent = r.command == null ? '' : String(r.command);
    $('#c-cwd').textContent = '位置:' + (r.cwd == null ? '' : String(r.cwd));
    const deny = $('#c-deny');
    deny.textContent = '拒绝(' + remaining + ')';
    if (overlay.hidden) {
      focusBeforeConfirm = focusMark();
      pageInert(true);
      overlay.hidden = false;
    }
    // each request is read from its start (the box itself scrolls in a zoomed-in window)
    $('#c-cmd').scrollTop = 0;
    $('#confirm .box').scrollTop = 0;
    focusableIfScrolls($('#c-reason'));
    focusableIfScrolls($('#c-cwd'));
    // The focus goes to the box itself, not to a button: a key held or pressed twice on the last
    // answer must not answer this request unseen. Given anew for each request, so that screen
    // readers read each one out.
    const box = $('#confirm .box');
    if (document.activeElement === box) box.blur();
    box.focus();
    countdown = setInterval(() => {
      remaining -= 1;
      deny.textContent = '拒绝(' + remaining + ')';
      if (remaining <= 0) answer(false);
    }, 1000);
  }

  function answer(allow) {
    clearInterval(countdown);
    countdown = null;
    const r = confirmQ.shift();
    if (r) invoke('respond_confirm', { id: r.id, allow }).catch(() => {});
    showConfirm();
  }

  // The second click of a double click would land on the next request, unseen.
  $('#c-allow').addEventListener('click', (e) => { if (e.detail < 2) answer(true); });
  $('#c-deny').addEventListener('click', (e) => { if (e.detail < 2) answer(false); });

  // The key that answered, while it is held: its repeats must not act on the page behind either.
  let heldKey = null;
  document.addEventListener('keydown', (e) => {
    const overlay = $('#confirm');
    if (overlay.hidden) {
      if (!e.repeat) heldKey = null;
      else if (e.key === heldKey) {
        e.preventDefault();
        e.stopImmediatePropagation();
      }
      return;
    }
    if (!e.repeat) heldKey = e.key;
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopImmediatePropagation();
      if (!e.repeat) answer(false);
    } else if (e.key === 'Tab' || e.code === 'Tab') {
      // Round the dialog's own stops, whatever has the focus. (WebKitGTK names Shift+Tab
      // "Unidentified", after its key symbol ISO_Left_Tab; the key itself is still Tab.)
      e.preventDefault();
      const stops = $$('[tabindex="0"], button', overlay).filter(shown);
      const i = stops.indexOf(document.activeElement);
      const n = stops.length;
      if (n) stops[i < 0 ? (e.shiftKey ? n - 1 : 0) : (i + (e.shiftKey ? n - 1 : 1)) % n].focus();
    }
  }, true);
  document.addEventListener('keyup', (e) => { if (e.key === heldKey) heldKey = null; }, true);
  // A click on the dimmed page leaves the focus in the dialog.
  $('#confirm').addEventListener('mousedown', (e) => { if (e.target === e.currentTarget) e.preventDefault(); });

  // ---- live updates ----

  function scheduleReload() {
    clearTimeout(reloadTimer);
    reloadTimer = setTimeout(() => {
      reloadTimer = null;
      if (!renaming) load().catch(() => {});
    }, 150);
  }

  function onHand(payload) {
    const p = obj(payload);
    if (p.type === 'confirm') {
      if (p.request === null || typeof p.request !== 'object') return;
      if (confirmQ.some((r) => r.id === p.request.id)) return;
      if (typeof p.remaining === 'number' && p.remaining > 0) {
        confirmDeadline.set(p.request, Date.now() + Math.min(60, p.remaining) * 1000);
      }
      confirmQ.push(p.request);
      if (confirmQ.length === 1) showConfirm();
      return;
    }
    if (p.type === 'confirm_done') {
      const i = confirmQ.findIndex((r) => r.id === p.id);
      if (i === 0) {
        confirmQ.shift();
        showConfirm();
      } else if (i > 0) {
        confirmQ.splice(i, 1);
      }
      return;
    }
    if (p.type === 'open_failed') {
      // The login's verification page found no browser: the code screen shows the address.
      if (typeof p.url !== 'string') return;
      loginOpenFail = { url: p.url, error: typeof p.error === 'string' ? p.error : '' };
      if (S) keepScroll(render);
      return;
    }
    if (p.type === 'log' && S && p.entry !== null && typeof p.entry === 'object') {
      const e = p.entry;
      const logs = list(S.logs);
      logs.unshift(e);
      if (logs.length > 500) logs.length = 500;
      S.logs = logs;
      if (e.op === 'rename') {
        if (e.ok === true) toast(e.summary);
        else toast(e.error ? e.error : '改名失败', 'err');
      }
    }
    scheduleReload();
  }

  setInterval(() => {
    if (!S || renaming || document.hidden) return;
    const sel = window.getSelection();
    if (sel && sel.toString() !== '') return;
    if (!runningParts().cmds.length) return;
    keepScroll(render);
  }, 15000);

  // ---- start ----

  $('#b-app').addEventListener('click', () => {
    invoke('open_tembrel').catch((e) => {
      toast(errText(e), 'err');
      invoke('open_tembrel', { browser: true }).catch(() => {});
    });
  });
  // The assistant's address as the browser variant forms it: the server without trailing "/", then "/app".
  function browserAddress() {
    return String(config().server == null ? '' : config().server).replace(/\/+$/, '') + '/app';
  }

  document.addEventListener('click', (e) => {
    const el = e.target instanceof Element ? e.target : null;
    if (el && el.closest('[data-open-browser]')) {
      invoke('open_tembrel', { browser: true }).then(() => {
        if (browserOpenFail === null) return;
        browserOpenFail = null;
        keepScroll(render);
      }, (err) => {
        browserOpenFail = { url: browserAddress(), error: errText(err) };
        keepScroll(render);
        toast(openFailText(err), 'err');
      });
    }
    const copy = el ? el.closest('[data-copy]') : null;
    if (copy) {
      invoke('clipboard_write', { text: copy.getAttribute('data-copy') })
        .then(() => toast('已复制'), (err) => toast(errText(err), 'err'));
    }
  });
  // ---- what the page holds that the agent does not ----
  // The shell may let the page go while the window is hidden; it asks for this first and gives
  // it to the next page, which then looks as this one did.

  function keptState() {
    const root = $('#root');
    const log = $('#log');
    const field = $('#f-name');
    return {
      scroll: root.scrollTop,
      logScroll: log ? log.scrollTop : 0,
      renaming,
      name: renaming && field ? field.value : null,
      loginOpenFail,
      browserOpenFail,
    };
  }

  const openFail = (v) => (v !== null && typeof v === 'object' && typeof v.url === 'string'
    ? { url: v.url, error: typeof v.error === 'string' ? v.error : '' } : null);

  // Before the first render: the cards and the edit as they were.
  function takeKept(k) {
    loginOpenFail = openFail(k.loginOpenFail);
    browserOpenFail = openFail(k.browserOpenFail);
    renaming = k.renaming === true;
  }

  // After it: the edited text and the scroll positions.
  function placeKept(k) {
    const field = $('#f-name');
    if (renaming && field) {
      if (typeof k.name === 'string') field.value = k.name;
      field.focus();
    } else {
      // No name to edit on this screen any more: the page follows the events again.
      renaming = false;
    }
    const log = $('#log');
    if (log && typeof k.logScroll === 'number') log.scrollTop = k.logScroll;
    if (typeof k.scroll === 'number') $('#root').scrollTop = k.scroll;
  }

  function start() {
    if (!B || typeof B.restore !== 'function') return load();
    if (typeof B.keep === 'function') B.keep(keptState);
    return Promise.resolve(B.restore()).catch(() => null).then((k) => {
      const kept = k !== null && typeof k === 'object' ? k : null;
      if (kept) takeKept(kept);
      return load().then(() => { if (kept) placeKept(kept); });
    });
  }

  if (B && typeof B.listen === 'function') {
    B.listen((payload) => {
      try {
        onHand(payload);
      } catch (e) {
        // one malformed event must not stop the page from following the others
      }
    });
  }
  start().catch(() => {});
})();
