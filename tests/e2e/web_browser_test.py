"""The web page in a real browser (Debian's Chromium, headless, driven by
web_browser.js) beside a telnet caller: the browser's caller logs in, joins
the chat, sends a line with umlauts that the telnet caller sees, reads the
telnet caller's line and whisper from the terminal's buffer with their
colours, whispers back, resizes the window (the page tells the new size) and
closes the tab, after which the line's NICKNAME and AVAIL are gone.

At common window sizes (a laptop's, a small window's, a phone held sideways)
the whole 80 x 25 screen is drawn inside the window, and two callers at such
sizes see every row of the chat in its place, from the title to the input
row. One of them comes through nginx on a port of its own, configured with
the README's example (skipped without nginx).

usage: web_browser_test.py KABHOST SITE_DIR PLUGIN_DIR NODE_MODULES [SCREENSHOT]
With SCREENSHOT (a .png path) the chat screen in the middle of the
conversation is saved there (the README's picture: docs/chat.png).
Exits 77 (skipped) when there is no Chromium.
"""

import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabtelnet  # noqa: E402
from kabtelnet import Caller, Server, Site, failure_report, join, login  # noqa: E402

CHROMIUM = os.environ.get("KAB_CHROMIUM", "/usr/bin/chromium")
NGINX = os.environ.get("KAB_NGINX") or shutil.which("nginx") or "/usr/sbin/nginx"
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
# Window sizes callers have: a laptop, a smaller laptop, a small window, a
# phone held sideways.
WINDOWS = [(1366, 768), (1280, 720), (1000, 400), (844, 390)]
CTRL_P = "\x10"
# xterm.js palette indices of the PC colours the chat uses.
BROWN, LIGHT_GREY, DEFAULT = 3, 7, -1


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class Browser:
    """The driver process: one JSON command, one JSON answer."""

    def __init__(self, node_modules):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "web_browser.js")
        self.proc = subprocess.Popen(
            ["node", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env=dict(os.environ, NODE_PATH=node_modules, KAB_CHROMIUM=CHROMIUM))

    def call(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], kabtelnet.DEADLINE * 3)
        line = self.proc.stdout.readline() if ready else ""
        if not line:
            raise AssertionError("browser driver gave no answer to %r" % command)
        answer = json.loads(line)
        if not answer["ok"]:
            raise AssertionError("browser: %s" % answer["error"])
        return answer

    def quit(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=kabtelnet.DEADLINE)
        except Exception:
            self.proc.kill()


class PageCaller:
    """The caller in the browser's tab, seen through the terminal's buffer."""

    ttype = "browser"
    closed = False

    def __init__(self, browser, url, width=1024, height=640):
        self.browser = browser
        self.cells = []
        browser.call(op="open", url=url, width=width, height=height)

    def type(self, text):
        parts = text.split(CTRL_P)
        for number, part in enumerate(parts):
            if part:
                self.browser.call(op="type", text=part)
            if number < len(parts) - 1:
                self.browser.call(op="press", key="Control+p")

    def enter(self, text=""):
        self.type(text)
        self.browser.call(op="press", key="Enter")

    def rows(self):
        screen = self.browser.call(op="screen")
        self.cells = screen["cells"]
        return screen["rows"]

    def text(self):
        return "\n".join(self.rows())

    def pump(self, timeout):
        time.sleep(min(timeout, 0.1))
        return True

    def wait(self, predicate, what):
        deadline = time.monotonic() + kabtelnet.DEADLINE
        while not predicate(self):
            if time.monotonic() > deadline:
                raise AssertionError("browser: never saw %s; screen:\n%s" % (what, self.text()))
            time.sleep(0.1)

    def wait_text(self, text):
        self.wait(lambda c: text in c.text(), repr(text))

    def row_of(self, text):
        for number, row in enumerate(self.rows()):
            if text in row:
                return number
        return -1

    def colour(self, row, column):
        fg, bold = self.cells[row][column]
        return fg, bool(bold)


def misfit(browser, width, height):
    """What is wrong with the terminal's fit to a width x height window: at
    least 80 x 25 cells, all drawn inside the window, and a font no smaller
    than it need be (80 x 25 cells fill the window's width or height nearly).
    None when it fits."""
    shape = browser.call(op="geometry")
    left, top, right, bottom = shape["screen"]
    cell_width, cell_height = (right - left) / shape["cols"], (bottom - top) / shape["rows"]
    if shape["window"] != [width, height]:
        return "the window is %r" % shape["window"]
    if shape["cols"] < 80 or shape["rows"] < 25:
        return "only %d x %d cells at font size %s" % (shape["cols"], shape["rows"],
                                                        shape["fontSize"])
    if left < 0 or top < 0 or right > width + 0.5 or bottom > height + 0.5:
        return "the screen %r reaches out of the window" % shape["screen"]
    if 80 * cell_width < 0.8 * width and 25 * cell_height < 0.8 * height:
        return "80 x 25 cells of %.1f x %.1f (font size %s) fill little of the window" % (
            cell_width, cell_height, shape["fontSize"])
    return None


def wait_fit(browser, width, height):
    deadline = time.monotonic() + kabtelnet.DEADLINE
    while True:
        problem = misfit(browser, width, height)
        if problem is None:
            return
        check(time.monotonic() < deadline, "%dx%d: %s" % (width, height, problem))
        time.sleep(0.1)


def check_chat_rows(caller, nickname, size):
    """Every row of the chat's screen where the chat put it: the title on the
    first, the key legend on the 22nd and 23rd, the input row on the 24th."""
    caller.wait_text("Eingabe:")
    rows = caller.rows()
    expected = [(0, r"^ KAB Chat +Nick / Line: %s" % nickname),
                (21, r"^ Enter senden +Ctrl-P Fl\u00fcstern +Ctrl-O Wer ist online *$"),
                (22, r"^ Ctrl-R Line rufen +Esc Chat verlassen *$"),
                (23, r"^Eingabe: *$")]
    for row, pattern in expected:
        check(len(rows) > row and re.search(pattern, rows[row]),
              "%dx%d: row %d is not %r; screen:\n%s" % (size + (row + 1, pattern,
                                                                  "\n".join(rows))))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Nginx:
    """nginx in front of the web port, on a port of its own, with the
    README's location block: what a site puts in front for TLS."""

    def __init__(self, web_port):
        readme = open(README, encoding="utf-8").read()
        block = re.search(r"\n( +)location / \{\n.*?\n\1\}\n", readme, re.S)
        check(block and "proxy_pass http://127.0.0.1:8023;" in block.group(0),
              "README: no nginx location block passing to 127.0.0.1:8023")
        location = block.group(0).replace("127.0.0.1:8023", "127.0.0.1:%d" % web_port)
        self.dir = tempfile.mkdtemp(prefix="kab-nginx-")
        self.proc = None
        # The free port may be taken before nginx binds it: then another.
        for attempt in range(3):
            self.port = free_port()
            self._start(location)
            deadline = time.monotonic() + kabtelnet.DEADLINE
            while self.proc.poll() is None and time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return
                except OSError:
                    time.sleep(0.1)
            self.stop(keep_dir=True)
        log = self.log()
        self.stop()
        raise AssertionError("nginx did not start:\n%s" % log)

    def _start(self, location):
        temp = "".join("  %s_temp_path %s/%s;\n" % (kind, self.dir, kind)
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        config = os.path.join(self.dir, "nginx.conf")
        with open(config, "w") as f:
            f.write("daemon off;\nmaster_process off;\npid %s/nginx.pid;\n"
                    "error_log %s/error.log info;\nevents { worker_connections 64; }\n"
                    "http {\n  access_log %s/access.log;\n%s"
                    "  server {\n    listen 127.0.0.1:%d;\n%s  }\n}\n"
                    % (self.dir, self.dir, self.dir, temp, self.port, location))
        self.proc = subprocess.Popen(
            [NGINX, "-p", self.dir, "-c", config, "-e", os.path.join(self.dir, "error.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)

    def log(self):
        text = []
        for name in ("error.log", "access.log"):
            try:
                text.append(open(os.path.join(self.dir, name), errors="replace").read())
            except OSError:
                pass
        return "\n".join(text)

    def stop(self, keep_dir=False):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=kabtelnet.DEADLINE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not keep_dir:
            shutil.rmtree(self.dir, ignore_errors=True)


def main(kabhost, site_source, plugins, node_modules, screenshot=None):
    if not os.access(CHROMIUM, os.X_OK):
        print("skipped: no Chromium at %s (scripts/deps.sh --test installs it)" % CHROMIUM)
        sys.exit(77)
    site = Site(site_source, IDLE_SECONDS=1, LINES="1-3")
    server = Server(kabhost, site, plugins)
    browser = Browser(node_modules)
    callers = []
    proxy = None
    try:
        anna = Caller(server.port, "xterm")
        callers.append(anna)
        login(anna, "Anna")
        join(anna, "Anna")

        bert = PageCaller(browser, "http://127.0.0.1:%d/" % server.web_port)
        callers.append(bert)
        server.wait_log(rb"line 2: caller .*\(web, process")
        login(bert, "Bert")
        join(bert, "Bert")
        anna.wait_text("Bert auf Line 2 betritt den Chat")

        # The browser's line with umlauts reaches the telnet caller.
        bert.enter("Gr\u00fc\u00dfe aus dem Browser, Anna! \u00c4\u00d6\u00dc \u00e4\u00f6\u00fc \u00df")
        said = " (  2) Bert    : Gr\u00fc\u00dfe aus dem Browser, Anna! \u00c4\u00d6\u00dc \u00e4\u00f6\u00fc \u00df"
        anna.wait_text(said)
        bert.wait_text(said)

        # The telnet caller's line, in the public colour.
        anna.enter("Hallo Bert, sch\u00f6n, dass du da bist.")
        line = " (  1) Anna    : Hallo Bert, sch\u00f6n, dass du da bist."
        bert.wait_text(line)
        fg, bold = bert.colour(bert.row_of(line), 17)
        check(fg in (LIGHT_GREY, DEFAULT) and not bold, "public colour %r" % ((fg, bold),))

        # Her whisper, in the whisper colour (brown, bold: yellow).
        anna.type(CTRL_P)
        anna.wait_text("An welche Line")
        anna.enter("2")
        anna.wait_text("Message>")
        anna.enter("Psst, nur f\u00fcr dich: um acht im Chat?")
        whisper = ">(  1) Anna    : Psst, nur f\u00fcr dich: um acht im Chat?"
        bert.wait_text(whisper)
        fg, bold = bert.colour(bert.row_of(whisper), 17)
        check((fg, bold) == (BROWN, True), "whisper colour %r" % ((fg, bold),))

        # He whispers back, with Ctrl-P from the browser's keyboard.
        bert.type(CTRL_P)
        bert.wait_text("An welche Line")
        bert.enter("1")
        bert.wait_text("Message>")
        bert.enter("Gern, bis dann!")
        anna.wait_text(">(  2) Bert    : Gern, bis dann!")
        bert.wait_text("Eingabe")
        anna.enter("Prima. Wer kommt noch?")
        bert.wait_text("Prima. Wer kommt noch?")
        if screenshot:
            browser.call(op="screenshot", path=os.path.abspath(screenshot))

        # A resize is told to the server: the page sends the new size.
        before = browser.call(op="sizes")
        check(before["sent"] and json.loads(before["sent"][0]) == {"cols": before["cols"],
                                                                   "rows": before["rows"]},
              "first size message %r" % before)
        browser.call(op="resize", width=1600, height=480)
        deadline = time.monotonic() + kabtelnet.DEADLINE
        while True:
            after = browser.call(op="sizes")
            if len(after["sent"]) > len(before["sent"]) and after["cols"] > 80:
                break
            check(time.monotonic() < deadline, "no size message after the resize: %r" % after)
            time.sleep(0.1)
        check(json.loads(after["sent"][-1]) == {"cols": after["cols"], "rows": after["rows"]},
              "size message %r" % after)
        bert.enter("Immer noch da")
        anna.wait_text("Immer noch da")

        # Resized to each common size, the window holds the whole screen.
        for width, height in WINDOWS:
            browser.call(op="resize", width=width, height=height)
            wait_fit(browser, width, height)

        # Closing the tab is a hang-up at once: the line's files go.
        check("NICKNAME.2" in site.chat_files(), "Bert not in the chat: %r" % site.chat_files())
        browser.call(op="close")
        callers.remove(bert)
        server.wait_log(rb"line 2: session ended")
        server.wait_log(rb"line 2: free")
        files = site.chat_files()
        check("NICKNAME.2" not in files and "AVAIL.2" not in files, "line 2 left %r" % files)

        # Callers whose tabs open at a laptop's size and at a phone's held
        # sideways see every row of the chat; the first comes through nginx
        # on a port of its own, set up as the README shows.
        if os.access(NGINX, os.X_OK):
            proxy = Nginx(server.web_port)
            url = "http://127.0.0.1:%d/" % proxy.port
        else:
            print("note: no nginx at %s, the page is opened directly" % NGINX)
            url = "http://127.0.0.1:%d/" % server.web_port
        try:
            for nickname, (width, height), where in (
                    ("Cora", WINDOWS[0], url),
                    ("Dora", WINDOWS[-1], "http://127.0.0.1:%d/" % server.web_port)):
                ended = len(re.findall(rb"line \d+: free", server.log))
                caller = PageCaller(browser, where, width, height)
                callers.append(caller)
                login(caller, nickname)
                join(caller, nickname)
                anna.wait_text("%s auf Line 2 betritt den Chat" % nickname)
                wait_fit(browser, width, height)
                check_chat_rows(caller, nickname, (width, height))
                browser.call(op="close")
                callers.remove(caller)
                server.wait_log(rb"line \d+: free", ended + 1)
        except AssertionError as failure:
            if proxy:
                raise AssertionError("%s\n\nnginx:\n%s" % (failure, proxy.log())) from None
            raise
        finally:
            if proxy:
                proxy.stop()

        anna.type("\x1b")
        anna.wait_text("Deine Wahl")
        anna.type("A")
        anna.wait_closed()
        server.wait_log(rb"line 1: free")
    except AssertionError as failure:
        raise failure_report(failure, callers, server, site) from None
    finally:
        browser.quit()
        status = server.stop()
        log = server.log.decode(errors="replace")
        site.remove()
    check(status == 0, "server exit status %d\n%s" % (status, log))
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:6])
