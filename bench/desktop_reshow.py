#!/usr/bin/python3
"""How soon the settings page is painted after a left click on the tray icon: with the page kept
(hidden a moment) and after it was let go (as a minute hidden does). Uses the test build's hooks
(the GUI test's helpers and fake server); the time runs from the click to the first animation frame
in which the page shows its content, read in the page itself.
Run as: xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bench/desktop_reshow.py build/test/app/tembrel-hand"""
import os
import statistics
import sys
import tempfile
import threading
import time

ROUNDS = 5
PROGRAM = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else "build/test/app/tembrel-hand")
OUTDIR = tempfile.mkdtemp(prefix="hand-reshow-")
sys.argv = [sys.argv[0], PROGRAM, OUTDIR]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "tests"))
import gui_test as g  # noqa: E402
from gi.repository import Gio, GLib  # noqa: E402

PAINTED = ("return await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() =>"
           " r(document.querySelector('#root').children.length ? Date.now() : null))));")


def main():
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    g.BUS = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    watcher = g.Watcher(g.BUS)
    base, _server = g.fake_server.start()
    home = OUTDIR
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/config", XDG_DATA_HOME=home + "/data",
               XDG_CACHE_HOME=home + "/cache", TEMBREL_HAND_DIR=home + "/agent", TEMBREL_HAND_SERVER=base,
               TEMBREL_HAND_TEST_OUT=home + "/out.jsonl", ASAN_OPTIONS="detect_leaks=0", NO_AT_BRIDGE="1",
               WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1")
    app = g.App(env, home + "/out.jsonl")
    app.start("--hidden")
    g.wait_for(lambda: watcher.items, 10)

    def click_until_painted():
        sender, path = watcher.items[-1]
        t0 = time.time()
        g.BUS.call_sync(sender, path, "org.kde.StatusNotifierItem", "Activate", GLib.Variant("(ii)", (5, 5)), None, 0,
                        3000, None)
        while True:
            painted = app.js(PAINTED, 2).get("value")
            if painted:
                return painted / 1000.0 - t0

    def hide():
        app.action("test-close", "main")
        g.wait_for(lambda: not app.window("main")["visible"], 5)

    try:
        click_until_painted()
        hide()
        kept, let_go = [], []
        for _ in range(ROUNDS):
            time.sleep(1)
            kept.append(click_until_painted())
            hide()
            app.action("test-release")
            g.wait_for(lambda: g.web_processes(app.proc.pid) == [], 20)
            time.sleep(1)
            let_go.append(click_until_painted())
            hide()
        fmt = lambda xs: "median %.3f s (%s)" % (statistics.median(xs), ", ".join("%.3f" % x for x in xs))
        print("tray click -> painted page, page kept:   ", fmt(kept))
        print("tray click -> painted page, page let go: ", fmt(let_go))
    finally:
        app.proc.kill()
        app.wait(10)


if __name__ == "__main__":
    main()
