#!/usr/bin/python3
"""The desktop program under a private X server and session bus: window, second launch,
tray menu (read over D-Bus as a StatusNotifierItem host would), page commands through the
real bridge, login against the fake server, notifications (python-dbusmock daemon),
assistant windows, confirmations, logout and quit.
Also: how the program ends (tray, signals, a lost display, kill -9 and the next start) with a
background command running, pop-ups and addresses of assistant windows, sign-in without a
browser, and the page's view created on demand and released while hidden.
Run as: xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- gui_test.py PROGRAM OUTDIR"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_server  # noqa: E402

PROGRAM, OUTDIR = sys.argv[1], sys.argv[2]
APP_ID = "com.quillomere.tembrel-assistant"
APP_PATH = "/com/quillomere/tembrel_assistant"
FAILURES = []

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        FAILURES.append(what)


def wait_for(fn, timeout=20.0, step=0.1):
    end = time.time() + timeout
    while True:
        v = fn()
        if v or time.time() > end:
            return v
        time.sleep(step)


class Watcher:
    """The host side of the tray: registers as the watcher and reads the item's menu."""

    def __init__(self, bus):
        self.bus = bus
        self.items = []
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        bus.register_object("/StatusNotifierWatcher", node.interfaces[0], self.call, self.prop, None)
        self.owner = Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                                    None, None)

    def call(self, conn, sender, path, iface, method, params, inv):
        if method == "RegisterStatusNotifierItem":
            item = params.unpack()[0]
            self.items.append((sender, item if item.startswith("/") else "/StatusNotifierItem"))
        inv.return_value(None)

    def prop(self, conn, sender, path, iface, name):
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", [s for s, _ in self.items]),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}[name]

    def item_prop(self, name):
        sender, path = self.items[-1]
        v = self.bus.call_sync(sender, path, "org.freedesktop.DBus.Properties", "Get",
                               GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), None, 0, 3000, None)
        return v.unpack()[0]

    def menu(self):
        """[(id, label, enabled)] of the tray menu's top level."""
        sender = self.items[-1][0]
        menu_path = self.item_prop("Menu")
        layout = self.bus.call_sync(sender, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                    GLib.Variant("(iias)", (0, -1, [])), None, 0, 3000, None).unpack()[1]
        out = []
        for child in layout[2]:
            cid, props = child[0], child[1]
            if props.get("type") == "separator":
                out.append((cid, "-", False))
            else:
                out.append((cid, props.get("label", ""), props.get("enabled", True)))
        return out

    def click(self, label):
        sender = self.items[-1][0]
        menu_path = self.item_prop("Menu")
        cid = [i for i, l, _ in self.menu() if l == label][0]
        self.bus.call_sync(sender, menu_path, "com.canonical.dbusmenu", "Event",
                           GLib.Variant("(isvu)", (cid, "clicked", GLib.Variant("s", ""), 0)), None, 0, 3000, None)


class App:
    def __init__(self, env, out):
        self.env, self.out = env, out
        self.proc = None

    def start(self, *args, env=None):
        self.proc = subprocess.Popen([PROGRAM, *args], env=env or self.env, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(OUTDIR, "program.log"), "a"))
        ok = wait_for(lambda: self.action_ok("test-state"), 30)
        check(bool(ok), "the program starts and offers its test actions")

    def wait(self, timeout=30):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def js_at(self, window, body, timeout=30):
        tag = "js%f" % time.time()
        self.action("test-js-at", window + "\n" + tag + "\n" + body)
        found = wait_for(lambda: self.lines(tag), timeout)
        return found[-1] if found else {"ok": False, "error": "no answer"}

    def action(self, name, param=None):
        v = GLib.Variant("av", [] if param is None else [GLib.Variant("s", param)])
        BUS.call_sync(APP_ID, APP_PATH, "org.gtk.Actions", "Activate", GLib.Variant.new_tuple(GLib.Variant("s", name), v, GLib.Variant("a{sv}", {})),
                      None, 0, 5000, None)

    def action_ok(self, name):
        try:
            self.action(name)
            return True
        except GLib.Error:
            return False

    def lines(self, tag):
        try:
            with open(self.out) as f:
                return [json.loads(l) for l in f if l.strip() and json.loads(l).get("tag") == tag]
        except FileNotFoundError:
            return []

    def state(self):
        before = len(self.lines("state"))
        self.action("test-state")
        wait_for(lambda: len(self.lines("state")) > before, 10)
        return self.lines("state")[-1]

    def window(self, name):
        for w in self.state()["windows"]:
            if w["name"] == name:
                return w
        return None

    def js(self, body, timeout=30):
        tag = "js%f" % time.time()
        self.action("test-js", tag + "\n" + body)
        found = wait_for(lambda: self.lines(tag), timeout)
        return found[-1] if found else {"ok": False, "error": "no answer"}

    def invoke(self, command, args=None, timeout=30):
        """The page's own call: {"ok", "value"} or {"ok": false, "error"}."""
        r = self.js("try { return {ok: true, value: await window.handBridge.invoke(%s, %s)}; }"
                    " catch (e) { return {ok: false, error: e}; }" % (json.dumps(command), json.dumps(args or {})), timeout)
        v = r.get("value") if r.get("ok") else {"ok": False, "error": r.get("error")}
        if isinstance(v, dict) and v.get("ok") is True:
            return v.get("value")
        return v


def proc_table():
    """pid -> (comm, state, ppid) of every process."""
    out = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                st = f.read()
        except OSError:
            continue
        r = st.rindex(")")
        fields = st[r + 2:].split()
        out[int(d)] = (st[st.index("(") + 1:r], fields[0], int(fields[1]))
    return out


def web_processes(pid):
    """The program's web-view process and its WebKit processes (its descendants)."""
    table = proc_table()
    kids = {}
    for p, (_, _, pp) in table.items():
        kids.setdefault(pp, []).append(p)
    out, todo = [], [pid]
    while todo:
        for k in kids.get(todo.pop(), []):
            todo.append(k)
            if (table[k][0].startswith("WebKit") or table[k][0] == "tembrel-web") and table[k][1] != "Z":
                out.append(k)
    return out


def sleepers(seconds):
    """Live processes running `sleep SECONDS`."""
    out = []
    for pid, (_, state, _) in proc_table().items():
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if f.read() == b"sleep\0%d\0" % seconds and state != "Z":
                    out.append(pid)
        except OSError:
            pass
    return out


def install_fake_browser(home):
    """The user's default handler of web addresses: records what it is given in opened.txt.
    Without its execute bit there is no browser at all (the system's are unregistered)."""
    os.makedirs(home + "/bin")
    script = home + "/bin/fake-browser"
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s/opened.txt'\n" % home)
    os.chmod(script, 0o755)
    os.makedirs(home + "/data/applications")
    with open(home + "/data/applications/fake-browser.desktop", "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Fake browser\nExec=%s %%u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % script)
    os.makedirs(home + "/config", exist_ok=True)
    with open(home + "/config/mimeapps.list", "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
                "x-scheme-handler/https=fake-browser.desktop\n[Removed Associations]\n"
                "x-scheme-handler/http=chromium.desktop;\nx-scheme-handler/https=chromium.desktop;\n")
    return script


def opened(home):
    try:
        with open(home + "/opened.txt") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def click_link_for_real(app, window, address):
    """A link with a new-window target over the top left of the window's page, clicked with the
    X server's test extension as a mouse would; how many clicks the page saw (None without the
    extension: the link is then clicked by script)."""
    app.js_at(window, "const a = document.createElement('a'); a.href = %s; a.target = '_blank'; a.textContent = 'x';"
              " a.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:200px;display:block;z-index:9999';"
              " window.__clicks = 0; a.addEventListener('click', () => { window.__clicks++; });"
              " document.body.appendChild(a); return true;" % json.dumps(address))
    try:
        import ctypes
        x11, xtest = ctypes.CDLL("libX11.so.6"), ctypes.CDLL("libXtst.so.6")
    except OSError as e:
        print("note: no X test extension (%s), the link is clicked by script" % e, flush=True)
        app.js_at(window, "document.body.lastElementChild.click(); return true;")
        return None
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtest.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    xtest.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    w = app.window(window)
    dpy = x11.XOpenDisplay(None)
    xtest.XTestFakeMotionEvent(dpy, -1, w["x"] + 100, w["y"] + 100, 0)
    for down in (1, 0):
        xtest.XTestFakeButtonEvent(dpy, 1, down, 0)
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)
    return wait_for(lambda: app.js_at(window, "return window.__clicks;").get("value"), 10)


def clipboard_text():
    r = subprocess.run(["/usr/bin/python3", "-c", "import gi; gi.require_version('Gtk', '3.0');"
                        "from gi.repository import Gtk, Gdk;"
                        "print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or '', end='')"],
                       capture_output=True, text=True, timeout=20)
    return r.stdout
# The tray item as hosts meet it: its properties, the clicks on the icon, the status line
# following the agent, and a registration that survives the watcher.

ITEM_IFACE = "org.kde.StatusNotifierItem"

# (method, arguments, whether the settings window shows): only the left click shows it.
ITEM_METHODS = [
    ("SecondaryActivate", GLib.Variant("(ii)", (5, 5)), False),
    ("ContextMenu", GLib.Variant("(ii)", (5, 5)), False),
    ("Scroll", GLib.Variant("(is)", (120, "vertical")), False),
    ("Activate", GLib.Variant("(ii)", (5, 5)), True),
]


def in_order(seen, wanted):
    """Whether `wanted` appears in `seen` in this order (other texts may come between)."""
    it = iter(seen)
    return all(any(s == w for s in it) for w in wanted)


class TrayRecorder:
    """The status line as hosts learn it: the menu's property updates and the item's NewToolTip."""

    def __init__(self, watcher):
        self.watcher, self.labels, self.tooltips = watcher, [], []
        self.status_id = watcher.menu()[0][0]
        # From any sender: the program is started again in between, and each instance's item
        # and menu have the same paths.
        BUS.signal_subscribe(None, "com.canonical.dbusmenu", "ItemsPropertiesUpdated", watcher.item_prop("Menu"),
                             None, Gio.DBusSignalFlags.NONE, self.on_menu)
        BUS.signal_subscribe(None, ITEM_IFACE, "NewToolTip", watcher.items[-1][1], None, Gio.DBusSignalFlags.NONE,
                             self.on_tooltip)

    def on_menu(self, conn, sender, path, iface, signal, params):
        for cid, props in params.unpack()[0]:
            if cid == self.status_id and "label" in props:
                self.labels.append(props["label"])

    def on_tooltip(self, conn, sender, path, iface, signal, params):
        self.tooltips.append(self.watcher.item_prop("ToolTip")[2])

    def saw(self, wanted):
        return in_order(self.labels, wanted) and in_order(self.tooltips, wanted)


def check_tray_properties(watcher):
    sender, path = watcher.items[-1]
    props = BUS.call_sync(sender, path, "org.freedesktop.DBus.Properties", "GetAll", GLib.Variant("(s)", (ITEM_IFACE,)),
                          None, 0, 3000, None).unpack()[0]
    for name, want in [("Category", "ApplicationStatus"), ("Id", APP_ID), ("Status", "Active"),
                       ("ItemIsMenu", False), ("Title", "Tembrel助手 · 未登录")]:
        check(props.get(name) == want, "the tray item's %s is %r: %r" % (name, want, props.get(name)))
    tip = props.get("ToolTip")
    check(tip is not None and tip[2] == "Tembrel助手 · 未登录", "the tooltip shows the status: %r" % (tip,))
    pixmaps = props.get("IconPixmap") or []
    check(bool(pixmaps) and all(len(bytes(data)) == w * h * 4 for w, h, data in pixmaps),
          "the icon comes as pixmaps of width × height ARGB32 pixels: %s" % [(w, h) for w, h, _ in pixmaps])
    for w, h, data in pixmaps:
        px = lambda x, y: list(bytes(data)[(y * w + x) * 4:(y * w + x) * 4 + 4])
        a, r, g, b = px(w // 8, h // 2)
        check(px(0, 0)[0] == 0 and a == 255 and b > 200 and r < 100 and px(w // 2, h // 2) == [255] * 4,
              "the %dx%d icon is alpha, red, green, blue in this order: corner %s, edge %s, palm %s"
              % (w, h, px(0, 0), px(w // 8, h // 2), px(w // 2, h // 2)))


def check_tray_clicks(app, watcher):
    """From a hidden window: the icon's other events leave it hidden, a left click shows it."""
    sender, path = watcher.items[-1]
    app.action("test-close", "main")
    wait_for(lambda: not app.window("main")["visible"], 5)
    for method, args, shows in ITEM_METHODS:
        BUS.call_sync(sender, path, ITEM_IFACE, method, args, None, 0, 3000, None)
        visible = wait_for(lambda: app.window("main")["visible"], 3) if shows else app.window("main")["visible"]
        check(bool(visible) == shows, "%s %s the window" % (method, "shows" if shows else "does not show"))
    check(app.js("return window.__kept;").get("value") == "same page", "the left click shows the same page")


def check_tray_follows_agent(app, watcher, server, recorder, base):
    """Online: the status line through login, pause, a lost tunnel and resume; the assistant item."""
    line = lambda: watcher.menu()[0][1]
    pause = lambda: watcher.menu()[4][1]
    check(recorder.saw(["Tembrel助手 · 正在登录…", "Tembrel助手 · 已连接"]),
          "the status line and tooltip followed the login: %s / %s" % (recorder.labels, recorder.tooltips))
    check(app.invoke("set_paused", {"paused": True}) is None and wait_for(lambda: line() == "Tembrel助手 · 已暂停", 5),
          "online and paused: %s" % line())
    check(pause() == "继续(让Tembrel可以操作这台电脑)", "paused online, the pause item offers to resume")
    start = len(recorder.labels)
    server.drop_tunnels()
    check(bool(wait_for(lambda: in_order(recorder.labels[start:], ["Tembrel助手 · 连接断开,正在重连…",
                                                                   "Tembrel助手 · 已暂停"]), 20)),
          "a lost tunnel shows the retry, then paused again: %s" % recorder.labels[start:])
    check(pause() == "继续(让Tembrel可以操作这台电脑)", "the pause item still offers to resume")
    watcher.click("继续(让Tembrel可以操作这台电脑)")
    check(bool(wait_for(lambda: line() == "Tembrel助手 · 已连接" and pause() == "暂停Tembrel助手", 5)),
          "the tray's resume while online: %s / %s" % (line(), pause()))
    check(bool(wait_for(lambda: recorder.tooltips[-1:] == ["Tembrel助手 · 已连接"], 5))
          and watcher.item_prop("Title") == "Tembrel助手 · 已连接", "the tooltip and title follow: %s" % recorder.tooltips[-3:])
    watcher.click("打开Tembrel")
    tw = wait_for(lambda: app.window("tembrel"), 10)
    check(tw is not None and tw.get("uri") == base + "/app", "the tray's 打开Tembrel opens the assistant: %s" % tw)
    app.action("test-close", "tembrel")
    wait_for(lambda: app.window("tembrel") is None, 5)


def shown_question(app):
    """The command of the question on screen, or None."""
    return app.js("return document.querySelector('#confirm').hidden ? null :"
                  " document.querySelector('#c-cmd').textContent;", 5).get("value")


def answer_question(app, allow):
    app.js("document.querySelector('%s').click(); return true;" % ("#c-allow" if allow else "#c-deny"))


def seconds_left(app):
    """The seconds the question on screen has left, as its refuse button counts them."""
    text = app.js("return document.querySelector('#c-deny').textContent;", 5).get("value") or ""
    return int("".join(c for c in text if c.isdigit()) or 99)


def renderers(app):
    """The WebKit web processes of the program (the page's renderers)."""
    return [p for p in web_processes(app.proc.pid) if proc_table().get(p, ("",))[0].startswith("WebKitWebProc")]


def check_questions_outlive(app, what, kill, replaced, second_before):
    """Two questions, `kill` and `replaced` (which checks that what was killed was replaced): the
    first comes back with the time it has left, then the second (asked before the kill, or
    right after it)."""
    answered = len(app.lines("confirm"))
    first, second = "echo before " + what, ("echo queued when " if second_before else "echo after ") + what
    app.action("test-confirm", first)
    check(wait_for(lambda: shown_question(app) == first, 10), "%s: the question shows" % what)
    if second_before:
        app.action("test-confirm", second)
    check(wait_for(lambda: seconds_left(app) <= 57, 15), "%s: its countdown runs" % what)
    kill()
    if not second_before:
        app.action("test-confirm", second)
    replaced()
    check(wait_for(lambda: shown_question(app) == first, 30), "%s: the first question is asked again" % what)
    check(seconds_left(app) <= 58, "%s: with the time it has left: %s" % (what, seconds_left(app)))
    answer_question(app, True)
    check(wait_for(lambda: shown_question(app) == second, 10), "%s: then the second" % what)
    answer_question(app, False)
    got = wait_for(lambda: app.lines("confirm")[answered:] if len(app.lines("confirm")) >= answered + 2 else None, 10)
    check(got and [l["allowed"] for l in got] == [True, False], "%s: both were answered as clicked: %s" % (what, got))
    check(wait_for(lambda: shown_question(app) is None, 5), "%s: and the dialog is gone" % what)


def check_renderer_killed(app):
    """The settings page's renderer killed with a question open and one arriving after: the page
    is loaded again and both are asked, the first with the time it has left, and answered."""
    old = []
    def kill():
        old.extend(renderers(app))
        check(len(old) == 1, "one renderer for the settings page: %s" % old)
        os.kill(old[0], signal.SIGKILL)
    replaced = lambda: check(wait_for(lambda: renderers(app) and renderers(app) != old, 15),
                             "a new renderer runs: %s" % renderers(app))
    check_questions_outlive(app, "the renderer's crash", kill, replaced, False)


def web_helper(app):
    """The pid of the program's web-view process, or None."""
    return next((p for p in web_processes(app.proc.pid) if proc_table().get(p, ("",))[0] == "tembrel-web"), None)


def check_web_helper_killed(app):
    """The web-view process killed while two questions wait, its window hidden: a new one
    brings the window forward with the first question, with the time it has left, and then the
    second. Killed with nothing open, none is started until a window is wanted."""
    old = []
    def kill():
        old.append(web_helper(app))
        check(old[0] is not None, "the web-view process runs")
        app.action("test-close", "main")
        check(wait_for(lambda: not app.window("main")["visible"], 5), "the window is hidden behind the question")
        os.kill(old[0], signal.SIGKILL)
    def replaced():
        check(wait_for(lambda: web_helper(app) not in (None, old[0]), 20), "a new web-view process runs: %s" % web_helper(app))
        check(wait_for(lambda: app.window("main")["visible"], 20), "it brings the window forward")
    check_questions_outlive(app, "the web-view process's death", kill, replaced, True)
    answered = len(app.lines("confirm"))

    os.kill(web_helper(app), signal.SIGKILL)
    check(wait_for(lambda: web_helper(app) is None, 10), "killed with no question open, it is gone")
    time.sleep(1.5)
    check(web_helper(app) is None, "and no other is started for nothing")
    app.action("test-confirm", "echo after the helper died")
    check(wait_for(lambda: shown_question(app) == "echo after the helper died", 30), "a later question shows")
    answer_question(app, True)
    check(wait_for(lambda: len(app.lines("confirm")) == answered + 1, 10), "and is answered")


DOWNLOADS = [
    # (what, the name the page gives, whether it breaks off, the message box, the file it makes)
    ("a name taken by the user's file", "keep.txt", False, "下载完成", "keep (1).txt"),
    ("the same name again", "keep.txt", False, "下载完成", "keep (2).txt"),
    ("a download that breaks off", "keep.txt", True, "下载失败", None),
    ("a name with a path", "../../outside.txt", False, "下载完成", "outside.txt"),
    ("a hidden start-up file", "../../.xsessionrc", False, "下载完成", "xsessionrc"),
]


def prepare_downloads_and_web_data(home):
    """The user's downloads folder with a file of theirs, and web data folders an older version
    left readable to everyone."""
    with open(home + "/config/user-dirs.dirs", "w") as f:
        f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
    os.makedirs(home + "/Downloads")
    with open(home + "/Downloads/keep.txt", "w") as f:
        f.write("the user's own\n")
    old = home + "/data/tembrel-assistant/web"
    os.makedirs(old)
    os.chmod(home + "/data/tembrel-assistant", 0o755)
    os.chmod(old, 0o755)
    with open(old + "/stored", "w") as f:
        f.write("what a page stored\n")
    os.chmod(old + "/stored", 0o644)


def check_web_data_private(home):
    for folder in (home + "/data/tembrel-assistant/web", home + "/cache/tembrel-assistant/web"):
        mode = os.stat(folder).st_mode & 0o777 if os.path.isdir(folder) else None
        check(mode == 0o700, "the assistant windows' web data folder %s is 0700: %s" % (folder, oct(mode or 0)))
    check(os.stat(home + "/cache/tembrel-assistant").st_mode & 0o777 == 0o700, "a folder made for it is 0700 too")


def check_downloads(app, server, home, base):
    """Downloads of a page land under names of their own beside the user's files; one that
    breaks off leaves nothing and removes nothing."""
    folder = home + "/Downloads"
    listing = lambda: sorted(os.listdir(folder))
    made = ["keep.txt"]
    dialogs = lambda: [d for d in app.state().get("dialogs") or [] if d["title"] in ("下载完成", "下载失败")]
    for what, name, cut, title, file in DOWNLOADS:
        url = base + "/download?" + urllib.parse.urlencode({"name": name, **({"cut": 1} if cut else {})})
        app.js_at("tembrel", "location.href = %s; return true;" % json.dumps(url))
        if cut:
            check(wait_for(lambda: any(f.endswith(".wkdownload") for f in listing()), 20),
                  "%s: it has begun to arrive: %s" % (what, listing()))
            server.cut_gate.set()
        shown = wait_for(dialogs, 20) or []
        check([d["title"] for d in shown] == [title], "%s: %s is shown: %s" % (what, title, shown))
        if file:
            made.append(file)
            check(bool(shown) and "「%s」" % file in shown[0].get("text", ""), "%s: it names %s" % (what, file))
            data = open(os.path.join(folder, file)).read() if os.path.exists(os.path.join(folder, file)) else ""
            check(data.startswith("download of %s\n" % name) and len(data) == len(("download of %s\n" % name) * 4000),
                  "%s: %s holds the whole download" % (what, file))
        check(listing() == sorted(made), "%s: the folder holds %s: %s" % (what, sorted(made), listing()))
        check(open(folder + "/keep.txt").read() == "the user's own\n", "%s: the user's file is untouched" % what)
        app.action("test-close", title)
        check(wait_for(lambda: not dialogs(), 5), "%s: the message box closes" % what)
    check(not os.path.exists(home + "/outside.txt") and not os.path.exists(os.path.dirname(home) + "/outside.txt"),
          "nothing was written outside the downloads folder")
    check(not os.path.exists(home + "/.xsessionrc") and not os.path.exists(folder + "/.xsessionrc"),
          "no hidden file was made")


def let_page_go(app):
    """Hides the window and lets its page go, as a minute hidden does."""
    app.action("test-close", "main")
    check(wait_for(lambda: not app.window("main")["visible"], 5), "the window is hidden")
    app.action("test-release")
    check(wait_for(lambda: web_processes(app.proc.pid) == [], 20),
          "its page and web processes are let go: %s" % web_processes(app.proc.pid))


def tray_click(watcher):
    sender, path = watcher.items[-1]
    BUS.call_sync(sender, path, ITEM_IFACE, "Activate", GLib.Variant("(ii)", (5, 5)), None, 0, 3000, None)


def check_signin_card_outlives_the_page(app, watcher, server, browser, shown):
    """A sign-in whose page no browser took, the window closed to sign in elsewhere: after the
    page was let go the tray's click shows the same card, address and copy button."""
    os.chmod(browser, 0o644)
    app.js("window.handBridge.invoke('login').catch(() => {}); return true;")
    check(wait_for(lambda: shown() == server.verify_url, 20), "signing in again without a browser: the address shows")
    let_page_go(app)
    tray_click(watcher)
    check(wait_for(lambda: shown() == server.verify_url, 30), "after the page was let go the address still shows")
    check("没能自动打开浏览器" in (app.js("return document.querySelector('#root').innerText;").get("value") or ""),
          "and the card still says the browser could not be opened")
    app.invoke("clipboard_write", {"text": "something else"})
    app.js("document.querySelector('#root .addr button').click(); return true;")
    check(wait_for(lambda: clipboard_text() == server.verify_url, 10), "its copy button copies the address")
    os.chmod(browser, 0o755)
    check(app.invoke("cancel_login") is None, "cancel_login")


# (case, the script that opens the dialog, its title)
PAGE_DIALOGS = [
    ("the folder picker", "document.querySelector('#b-add').click();", "选择允许Tembrel访问的文件夹"),
    ("a question", "document.querySelector('input[name=mode][value=full]').click();", "Tembrel助手"),
]


def check_dialogs_yield_to_questions(app):
    """A confirmation arriving while one of the page's dialogs is open: the dialog is closed (it
    would cover the confirmation) and nothing of it is done."""
    config = app.invoke("get_state")["config"]
    for case, script, title in PAGE_DIALOGS:
        answered = len(app.lines("confirm"))
        app.js(script + " return true;")
        dialogs = lambda: app.state().get("dialogs") or []
        check(wait_for(lambda: [d for d in dialogs() if d["title"] == title and d["over_main"]], 10),
              "%s opens over the settings window: %s" % (case, dialogs()))
        app.action("test-confirm", "echo over " + case)
        check(wait_for(lambda: shown_question(app) == "echo over " + case, 10), "%s: the question shows" % case)
        check(wait_for(lambda: dialogs() == [], 5), "%s: no dialog covers it: %s" % (case, dialogs()))
        answer_question(app, True)
        check(wait_for(lambda: len(app.lines("confirm")) > answered, 10) and app.lines("confirm")[-1]["allowed"] is True,
              "%s: the question was answered" % case)
        now = app.invoke("get_state")["config"]
        check((now["mode"], now["roots"]) == (config["mode"], config["roots"]), "%s: nothing was changed: %s" % (case, now))
        check(wait_for(lambda: app.js("return document.querySelector('input[name=mode]:checked').value;").get("value")
                       == config["mode"], 5), "%s: the page shows the settings as they are" % case)


def new_bus():
    return Gio.DBusConnection.new_for_address_sync(
        Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None),
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)


# (case, whether the old watcher is gone before the new one asks for the name)
WATCHER_RESTARTS = [
    ("the watcher restarts", True),
    ("the watcher's name passes to one waiting for it", False),
]


def check_tray_needs_a_bus(env):
    """Without a session bus there is no tray: the program does not go on without one."""
    try:
        code = subprocess.run([PROGRAM, "--hidden"], env=dict(env, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent"),
                              timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    except subprocess.TimeoutExpired:
        code = None
    check(code is not None, "a tray that cannot be built ends the program (%s)" % code)


def check_tray_reregisters(watcher):
    item = watcher.items[-1]
    labels = [l for _, l, _ in watcher.menu()]
    old = watcher
    for case, gap in WATCHER_RESTARTS:
        if gap:
            Gio.bus_unown_name(old.owner)
            time.sleep(0.5)
        new = Watcher(new_bus())
        if not gap:
            time.sleep(0.5)
            check(not new.items, "%s: no registration while it waits" % case)
            Gio.bus_unown_name(old.owner)
        registered = bool(wait_for(lambda: new.items, 10))
        check(registered and new.items[-1] == item, "%s: the item registers again %s" % (case, new.items))
        check(registered and [l for _, l, _ in new.menu()] == labels, "%s: the new host reads the menu" % case)
        old = new


def screenshot(name):
    subprocess.run(["import", "-window", "root", os.path.join(OUTDIR, name)], check=False)


def main():
    global BUS
    os.makedirs(OUTDIR, exist_ok=True)
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    BUS = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    watcher = Watcher(BUS)
    notifyd = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: BUS.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", GLib.Variant("(s)", ("org.freedesktop.Notifications",)),
                                   None, 0, 1000, None).unpack()[0], 10)

    base, server = fake_server.start()
    server.notify = {"t": "notify", "title": "任务<完成> & 好", "body": "正文 <b>x</b> & y", "link": "c:42"}
    home = tempfile.mkdtemp(prefix="hand-gui-")
    out = os.path.join(home, "out.jsonl")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/config", XDG_DATA_HOME=home + "/data",
               XDG_CACHE_HOME=home + "/cache", TEMBREL_HAND_DIR=home + "/agent", TEMBREL_HAND_SERVER=base,
               TEMBREL_HAND_TEST_OUT=out, ASAN_OPTIONS="detect_leaks=0", UBSAN_OPTIONS="print_stacktrace=1", NO_AT_BRIDGE="1",
               WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1")
    browser = install_fake_browser(home)
    prepare_downloads_and_web_data(home)
    app = App(env, out)
    mock = lambda m, a: BUS.call_sync("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                      "org.freedesktop.DBus.Mock", m, a, None, 0, 3000, None).unpack()
    check_tray_needs_a_bus(env)
    try:
        # Hidden start: the tray shows, no window does.
        app.start("--hidden")
        main_w = app.window("main")
        check(main_w is not None and not main_w["visible"], "--hidden shows no window")
        check(main_w is not None and main_w["view"] is False, "--hidden makes no web view")
        check(web_processes(app.proc.pid) == [], "--hidden starts no web process: %s" % web_processes(app.proc.pid))
        check(bool(wait_for(lambda: watcher.items, 10)), "the tray item registers with the watcher")
        labels = [l for _, l, _ in watcher.menu()]
        check(labels == ["Tembrel助手 · 未登录", "-", "打开Tembrel", "Tembrel助手设置", "暂停Tembrel助手", "-", "退出"],
              "tray menu while logged out: %s" % labels)
        check(not watcher.menu()[0][2], "the status line is disabled")
        check(watcher.item_prop("Title") == "Tembrel助手 · 未登录", "the tray title follows the status")
        check_tray_properties(watcher)
        recorder = TrayRecorder(watcher)

        # A second launch brings the window forward and ends with 0.
        second = subprocess.run([PROGRAM], env=env, timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        check(second.returncode == 0, "a second launch exits 0 (%d)" % second.returncode)
        w = wait_for(lambda: (lambda m: m if m and m["visible"] else None)(app.window("main")), 10)
        check(bool(w), "the second launch shows the window")
        scr = app.state()["screen"]
        check(w and (w["width"], w["height"]) == (460, 760), "the window is 460x760: %s" % w)
        check(w and abs(w["x"] - (scr[0] - 460) // 2) <= 1 and abs(w["y"] - (scr[1] - 760) // 2) <= 1,
              "the window is centred: %s on %s" % (w, scr))
        check(w and w.get("uri") == "tembrel://app/index.html", "the window shows the embedded page")
        # The class is the desktop entry's, and the window carries the program's icon.
        desktop = open(os.path.join(os.path.dirname(OUTDIR), APP_ID + ".desktop")).read()
        wm_class = [l.split("=", 1)[1] for l in desktop.splitlines() if l.startswith("StartupWMClass=")]
        props = subprocess.run(["xprop", "-id", str(w.get("xid", 0)), "WM_CLASS", "_NET_WM_ICON"], capture_output=True,
                               text=True).stdout if w else ""
        check(wm_class == [APP_ID] and 'WM_CLASS(STRING) = "%s", "%s"' % (APP_ID, APP_ID) in props,
              "WM_CLASS matches the desktop entry: %s / %s" % (wm_class, props[:120]))
        check("_NET_WM_ICON(CARDINAL) = " in props, "the window has an icon")
        time.sleep(3)
        screenshot("window-logged-out.png")

        # The page's assets run under the policy: an inline script does not run.
        r = app.js("const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
                   " document.head.appendChild(s); return window.__inline === undefined;")
        check(r.get("value") is True, "an inline script is refused by the content policy")

        # Closing hides; the tray's "open" shows it again with the same page.
        app.js("window.__kept = 'same page'; return true;")
        app.action("test-close", "main")
        check(bool(wait_for(lambda: not app.window("main")["visible"], 5)), "closing the window hides it")
        watcher.click("Tembrel助手设置")
        check(bool(wait_for(lambda: app.window("main")["visible"], 5)), "the tray's settings item shows the window")
        check(app.js("return window.__kept;").get("value") == "same page", "the page was not reloaded")
        check_tray_clicks(app, watcher)

        # Page commands through the bridge.
        st = app.invoke("get_state")
        check(st.get("config", {}).get("server") == base and st.get("status") == {"state": "logged_out"},
              "get_state through the bridge")
        check(app.invoke("Get_State") == {"ok": False, "error": "Command Get_State not found"}, "unknown command text")
        check(app.invoke("set_name", {}) == {"ok": False, "error": "command set_name missing required key name"},
              "missing argument text")
        check(app.invoke("open_url", {"url": "file:///etc/passwd"}) == {"ok": False, "error": "只能打开网址"},
              "open_url refuses other schemes")
        check(app.invoke("set_name", {"name": "x"}) == {"ok": False, "error": "连接上之后才能改名"}, "rename offline")
        check(app.invoke("set_paused", {"paused": True}) is None, "set_paused answers null")
        check(wait_for(lambda: watcher.menu()[4][1] == "继续(让Tembrel可以操作这台电脑)", 5),
              "the pause item offers to resume")
        watcher.click("继续(让Tembrel可以操作这台电脑)")
        check(wait_for(lambda: watcher.menu()[4][1] == "暂停Tembrel助手", 5), "the tray's pause item resumes")
        check(app.invoke("get_state")["config"]["paused"] is False, "the tray's resume reached the settings")
        check(app.invoke("get_autostart") is False, "start at login is off at first")
        check(app.invoke("set_autostart", {"on": True}) is None and app.invoke("get_autostart") is True,
              "start at login switched on")
        entry = open(os.path.join(home, "config/autostart", APP_ID + ".desktop")).read()
        check('--hidden' in entry and os.path.realpath(PROGRAM) in entry, "the autostart entry starts us hidden")
        check(app.invoke("set_autostart", {"on": False}) is None and app.invoke("get_autostart") is False,
              "start at login switched off")

        # The clipboard through the bridge.
        check(app.invoke("clipboard_write", {"text": "剪贴板 https://x.example/?a=1"}) is None and
              clipboard_text() == "剪贴板 https://x.example/?a=1", "clipboard_write puts the text on the clipboard")

        # Sign-in without a browser: the page says so and shows the address to copy; once a
        # browser is there, "重新打开授权页" opens it and the usual text is back.
        server.verify_url = base.replace("127.0.0.1", "localhost") + "/verify?user_code=ABCD-1234"
        server.approve = False
        os.chmod(browser, 0o644)
        app.js("window.__login = window.handBridge.invoke('login').catch((e) => String(e)); return true;")
        shown = lambda: app.js("const e = document.querySelector('#login-url'); return e ? e.textContent : null;").get("value")
        check(wait_for(lambda: shown() == server.verify_url, 20), "no browser: the code screen shows the address")
        check("没能自动打开浏览器" in (app.js("return document.querySelector('#root').innerText;").get("value") or ""),
              "no browser: the code screen says so")
        app.js("document.querySelector('#root .addr button').click(); return true;")
        check(wait_for(lambda: clipboard_text() == server.verify_url, 10), "the copy button copies the address")
        os.chmod(browser, 0o755)
        app.js("document.querySelector('#b-reopen').click(); return true;")
        check(wait_for(lambda: server.verify_url in opened(home), 10), "with a browser the page is opened there")
        check(wait_for(lambda: shown() is None, 5), "and the address is no longer offered")
        check(app.invoke("cancel_login") is None, "cancel_login")
        check(app.js("return await window.__login;").get("value") == "已取消登录", "the cancelled login answers")
        check_signin_card_outlives_the_page(app, watcher, server, browser, shown)
        server.verify_url, server.approve = None, True

        # A daemon that cannot tell its capabilities is asked once, not before every notification.
        mock("AddMethod", GLib.Variant("(sssss)", ("org.freedesktop.Notifications", "GetCapabilities", "", "as",
                                                   "raise dbus.exceptions.DBusException('not now', "
                                                   "name='org.freedesktop.DBus.Error.Failed')")))

        # Login against the fake server: pending, then approved, then online.
        r = app.invoke("login", {}, timeout=60)
        check(r is None, "login answers null once approved: %s" % r)
        check(bool(wait_for(lambda: watcher.menu()[0][1] == "Tembrel助手 · 已连接", 20)),
              "the tray shows the connection: %s" % watcher.menu()[0][1])
        tw = wait_for(lambda: app.window("tembrel"), 10)
        check(tw is not None and tw.get("uri") == base + "/verify",
              "the verification page opened in the assistant window: %s" % tw)
        time.sleep(3)
        screenshot("assistant-window.png")

        # Pop-ups of the assistant's pages, by script or by a link, with addresses as the web
        # view hands them over: its own origin gets a window of ours, another web site the
        # browser, anything else nothing.
        other = base.replace("127.0.0.1", "localhost")
        popups = [
            # First: a real click must find the window uncovered.
            ("click", "file:///etc/passwd", "nothing"),
            ("link", "file:///etc/passwd", "nothing"),
            ("open", "file:///etc/passwd", "nothing"),
            ("open", base + "/app/list?q=a|b{c}^`d`#sec|{e}", "window"),
            ("link", base + "/app/doc?x={1}|2^", "window"),
            ("open", other + "/elsewhere?x={1}|2", "browser"),
            ("link", other + "/page#a|b", "browser"),
            ("open", "data:text/html,<p>hi there</p>", "nothing"),
            ("open", "about:blank", "nothing"),
        ]
        helper = web_helper(app)
        for how, address, where in popups:
            names = {x["name"] for x in app.state()["windows"]}
            seen = len(opened(home))
            if how == "click":
                clicked = click_link_for_real(app, "tembrel", address)
                check(clicked in (1, None), "the link took the click: %s" % clicked)
            else:
                body = ("window.open(%s); return true;" if how == "open" else
                        "const a = document.createElement('a'); a.href = %s; a.target = '_blank';"
                        " document.body.appendChild(a); a.click(); return true;") % json.dumps(address)
                app.js_at("tembrel", body)
            fresh = lambda: [x for x in app.state()["windows"] if x["name"] not in names]
            if where == "window":
                got = wait_for(lambda: [x for x in fresh() if x.get("uri") == address], 10)
                check(bool(got) and got[0]["name"].startswith("tembrel-"), "%s %s opens a window of ours: %s" %
                      (how, address, fresh()))
            elif where == "browser":
                check(wait_for(lambda: address in opened(home)[seen:], 10), "%s %s goes to the browser: %s" %
                      (how, address, opened(home)[seen:]))
            else:
                time.sleep(1.5)
                check(fresh() == [] and opened(home)[seen:] == [], "%s %s opens nothing: %s %s" %
                      (how, address, fresh(), opened(home)[seen:]))
            check(web_helper(app) == helper and app.window("tembrel") is not None,
                  "%s %s: the windows and their process live on" % (how, address))
        extra = sorted(x["name"] for x in app.state()["windows"] if x["name"].startswith("tembrel-"))
        check(extra == ["tembrel-1", "tembrel-2"], "extra windows are numbered: %s" % extra)

        # Navigations in an assistant window, in the form the web view hands them over. (The web
        # view itself refuses pages' top-level navigations to data: addresses, whatever we allow.)
        for address, allowed in [(base + "/p?x={1}|2^`3`#f|{g}", True), ("file:///etc/hostname", False)]:
            app.js_at("tembrel-1", "location.href = %s; return true;" % json.dumps(address))
            now = lambda: (app.window("tembrel-1") or {}).get("uri", "")
            if allowed:
                check(wait_for(lambda: now() == address, 10), "navigation to %s is allowed: %s" % (address, now()))
            else:
                time.sleep(1.5)
                check(now() != address, "navigation to %s is denied" % address)
        for name in extra:
            app.action("test-close", name)
        check_web_data_private(home)
        check_downloads(app, server, home, base)

        # The server's notification reaches the daemon, escaped for its markup.
        calls = wait_for(lambda: [c for c in mock("GetCalls", None)[0] if c[1] == "Notify"], 10)
        check(bool(calls), "a notification was raised")
        if calls:
            args = calls[-1][2]
            check(args[0] == "Tembrel助手" and args[3] == "任务<完成> & 好", "notification title: %r" % (args[3],))
            check(args[4] in ("正文 <b>x</b> & y", "正文 &lt;b&gt;x&lt;/b&gt; &amp; y"), "notification body: %r" % (args[4],))
            check(list(args[5][:1]) == ["default"], "the notification has a default action")
            # Clicking it opens the assistant at the link (a new window once the old one is closed).
            app.action("test-close", "tembrel")
            wait_for(lambda: app.window("tembrel") is None, 5)
            BUS.call_sync("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
                          "EmitSignal", GLib.Variant("(sssav)", ("org.freedesktop.Notifications", "ActionInvoked", "us",
                                                                 [GLib.Variant("u", 1), GLib.Variant("s", "default")])),
                          None, 0, 3000, None)
            tw = wait_for(lambda: app.window("tembrel"), 10)
            check(tw is not None and tw.get("uri") == base + "/app#open=c:42",
                  "the click opened the assistant at the link: %s" % tw)
            server.send({"t": "notify", "title": "又一条", "body": "b", "link": ""})
            count = lambda name: len([c for c in mock("GetCalls", None)[0] if c[1] == name])
            check(wait_for(lambda: count("Notify") >= 2, 10), "a second notification was raised")
            check(count("GetCapabilities") == 1, "the failed GetCapabilities was asked once: %d" % count("GetCapabilities"))

        app.action("test-close", "tembrel")
        watcher.click("Tembrel助手设置")
        time.sleep(3)
        screenshot("window-online.png")
        # "用浏览器打开Tembrel" without a browser: the address to open elsewhere; with one, opened.
        os.chmod(browser, 0o644)
        app.js("document.querySelector('.foot .link').click(); return true;")
        addr = lambda: app.js("const e = document.querySelector('#browser-url'); return e ? e.textContent : null;").get("value")
        check(wait_for(lambda: addr() == base + "/app", 10), "no browser: the page shows the assistant's address: %s" % addr())
        os.chmod(browser, 0o755)
        app.js("document.querySelector('.foot .link').click(); return true;")
        check(wait_for(lambda: base + "/app" in opened(home), 10) and wait_for(lambda: addr() is None, 5),
              "with a browser the assistant opens there and the address goes")

        # Closed assistant windows leave only the settings page's web and network processes.
        webkit = lambda: [p for p in web_processes(app.proc.pid) if proc_table().get(p, ("",))[0].startswith("WebKit")]
        check(wait_for(lambda: len(webkit()) == 2, 15), "closed assistant windows release their web processes: %s" %
              [proc_table().get(p) for p in webkit()])

        # Rename through the server.
        check(app.invoke("set_name", {"name": "  书房电脑  "}) is None, "set_name answers null online")
        check(bool(wait_for(lambda: app.invoke("get_state")["config"]["device_name"] == "书房电脑", 10)),
              "the server's answer renamed the computer")
        check({"t": "rename", "name": "书房电脑"} in server.received, "the rename went to the server")

        # A confirmation brings the hidden window forward.
        app.action("test-close", "main")
        wait_for(lambda: not app.window("main")["visible"], 5)
        app.action("test-confirm", "rm -rf /tmp/x")
        check(bool(wait_for(lambda: app.window("main")["visible"], 10)), "a confirmation shows the window")
        cid = app.invoke("get_state")  # the pending id is the first one
        check(app.invoke("respond_confirm", {"id": 1, "allow": True}) is None, "respond_confirm answers null")
        check(bool(wait_for(lambda: app.lines("confirm"), 10)) and app.lines("confirm")[-1]["allowed"] is True,
              "the answer reached the waiting confirmation")
        check(wait_for(lambda: not app.window("main")["urgent"], 5), "the answer clears the urgency hint")
        # A question for a window the user already looks at sets no hint.
        check(wait_for(lambda: app.window("main")["active"], 5), "the window is active")
        app.action("test-confirm", "ls /tmp/y")
        check(wait_for(lambda: app.js("return !document.querySelector('#confirm').hidden;").get("value"), 10),
              "the second question shows")
        time.sleep(0.5)
        check(app.window("main")["urgent"] is False, "an active window gets no urgency hint")
        app.invoke("respond_confirm", {"id": 2, "allow": False})
        check(wait_for(lambda: len(app.lines("confirm")) == 2, 10), "the second answer arrived")
        check_renderer_killed(app)
        check_web_helper_killed(app)
        check_dialogs_yield_to_questions(app)

        # However the program ends, a background command ends with it and is reported so.
        check(app.invoke("set_mode", {"mode": "full"}) is None, "full access, so commands can run anywhere")
        agent_dir = os.path.join(home, "agent")

        def start_sleep(seconds):
            r = server.call("run", {"command": "sleep %d" % seconds, "background": True})
            key = (r or {}).get("data", {}).get("job")
            check(bool(key) and wait_for(lambda: sleepers(seconds), 5), "a background sleep %d runs: %s" % (seconds, r))
            return key

        def report_of(key):
            try:
                events = json.load(open(os.path.join(agent_dir, "pending-events.json")))
            except (OSError, ValueError):
                return None
            return next((e for e in events if isinstance(e, dict) and e.get("job") == key), None)

        def online_after(hellos):
            return wait_for(lambda: len([m for m in server.received if m.get("t") == "hello"]) > hellos, 30)

        def own_display():
            for n in range(150, 200):
                if os.path.exists("/tmp/.X11-unix/X%d" % n):
                    continue
                x = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                if wait_for(lambda: os.path.exists("/tmp/.X11-unix/X%d" % n) or x.poll() is not None, 10) and x.poll() is None:
                    return x, ":%d" % n
            return None, None

        stopped = "「Tembrel助手」退出时结束了这条命令"
        ends = [
            # name, how it ends, expected exit code
            ("the tray's quit", lambda: watcher.click("退出"), 0),
            ("SIGTERM", lambda: app.proc.send_signal(signal.SIGTERM), 0),
            ("SIGHUP", lambda: app.proc.send_signal(signal.SIGHUP), 0),
            ("SIGINT", lambda: app.proc.send_signal(signal.SIGINT), 0),
            ("a lost display", None, 1),
            ("kill -9", lambda: app.proc.kill(), -9),
        ]
        for i, (name, end, code) in enumerate(ends):
            xvfb = None
            if i > 0:
                hellos = len([m for m in server.received if m.get("t") == "hello"])
                run_env = env
                if end is None:
                    xvfb, display = own_display()
                    run_env = dict(env, DISPLAY=display)
                    run_env.pop("XAUTHORITY", None)
                    end = xvfb.kill
                app.start("--hidden", env=run_env)
                check(bool(online_after(hellos)), "%s: online again" % name)
            seconds = 3100 + i
            key = start_sleep(seconds)
            end()
            got = app.wait(30)
            check(got == code, "%s: exit code %s" % (name, got))
            if xvfb:
                xvfb.wait()
            if code == -9:
                check(bool(sleepers(seconds)), "kill -9 leaves the command running (no clean-up can run)")
                # The next start ends it before reporting it as ended.
                app.start("--hidden", env=dict(env, TEMBREL_HAND_TEST_TIME_SCALE="0.2"))
                check(wait_for(lambda: not sleepers(seconds), 10), "%s: the next start ended the command" % name)
                r = wait_for(lambda: report_of(key), 10)
                check(bool(r) and r.get("status") == "lost", "%s: reported lost: %s" % (name, r))
            else:
                check(wait_for(lambda: not sleepers(seconds), 5), "%s: no process of the command is left" % name)
                r = report_of(key)
                check(bool(r) and r.get("status") == "stopped" and r.get("error") == stopped and r.get("exit_code") == 137,
                      "%s: reported stopped, killed: %s" % (name, r))
                check(not os.path.exists(os.path.join(agent_dir, "jobs-running.json")) or
                      key not in json.load(open(os.path.join(agent_dir, "jobs-running.json"))),
                      "%s: no longer listed as running" % name)

        # The instance started after kill -9 runs with timings scaled by 0.2: its hidden window
        # gives its view back after 12 s instead of 60.
        check(app.window("main")["view"] is False and web_processes(app.proc.pid) == [], "hidden again: no view")
        subprocess.run([PROGRAM], env=env, timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        check(wait_for(lambda: app.js("return document.querySelector('#pill').textContent;").get("value") == "已连接", 20),
              "shown: the page loads and asks for the state")
        check(bool(web_processes(app.proc.pid)), "shown: the web processes run")
        check(app.invoke("set_commands", {"policy": "ask"}) is None, "commands need a confirmation")
        # A name being edited when the window is closed.
        app.js("document.querySelector('#b-rename').click(); document.querySelector('#f-name').value = '改到一半';"
               " return true;")
        app.action("test-close", "main")
        check(wait_for(lambda: app.window("main")["view"] is False, 30), "hidden for a while: the view is released")
        check(wait_for(lambda: web_processes(app.proc.pid) == [], 10),
              "and its web processes end: %s" % web_processes(app.proc.pid))
        # A question arriving while no view exists: the window shows with the dialog.
        asked = {}
        threading.Thread(target=lambda: asked.update(r=server.call("run", {"command": "echo asked"}, 60)),
                         daemon=True).start()
        dialog = lambda: app.js("return document.querySelector('#confirm').hidden ? null :"
                                " document.querySelector('#c-cmd').textContent;", 5).get("value")
        check(wait_for(lambda: dialog() == "echo asked", 10), "a question without a view shows the dialog")
        app.js("document.querySelector('#c-allow').click(); return true;")
        check(wait_for(lambda: asked.get("r"), 20) and asked["r"].get("ok") is True, "the allowed command ran: %s" % asked)
        check(wait_for(lambda: not app.window("main")["urgent"], 5), "no urgency hint after the answer")
        check(app.js("const f = document.querySelector('#f-name'); return f ? f.value : null;").get("value") == "改到一半",
              "the new page goes on with the name being edited")
        app.js("document.querySelector('#f-name').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));"
               " return true;")
        app.invoke("set_commands", {"policy": "auto"})

        check_tray_follows_agent(app, watcher, server, recorder, base)
        check_tray_reregisters(watcher)

        # Logout.
        name = app.invoke("get_state")["config"]["device_name"]
        check(app.invoke("logout") is None, "logout answers null")
        check(bool(wait_for(lambda: watcher.menu()[0][1] == "Tembrel助手 · 未登录", 10)), "logged out in the tray")
        cfg = json.load(open(os.path.join(home, "agent", "config.json")))
        check(cfg.get("token") is None and cfg.get("device_name") == name, "logout cleared the login only")

        # Quit from the tray ends with 0.
        watcher.click("退出")
        check(app.wait(20) == 0, "quit exits 0")

        # A tray that cannot be built is a fatal start-up error, before any window or task.
        failed = subprocess.run([PROGRAM], env=dict(env, TEMBREL_HAND_TEST_TRAY_ERROR="no tray"), timeout=60,
                                capture_output=True, text=True)
        check(failed.returncode != 0 and "启动Tembrel助手失败" in failed.stderr,
              "a failed tray build ends the program: %d %s" % (failed.returncode, failed.stderr[-200:]))
    finally:
        if app.proc and app.proc.poll() is None:
            app.proc.kill()
        notifyd.kill()
        shutil.rmtree(home, ignore_errors=True)
    print("%d failure(s)" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
