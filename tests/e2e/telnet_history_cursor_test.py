"""Three telnet callers on kabhost serve with the default site (HISTORY=15):
where the cursor stands and what a joiner sees first. Anna joins and talks
(a whisper among her lines); the cursor goes back behind what she types after
every line the window shows. Bert joins later and first sees Anna's public
lines, not her whisper, then his own announcement, with the cursor in the
input field. Anna pages Cara, whose request viewer leaves the cursor after
its screen's prompt, not after the reason. Screens are rendered with pyte
(0-based rows and columns), taught ESC [ s and ESC [ u as xterm knows them.

usage: telnet_history_cursor_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import os
import sys

import pyte

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kabtelnet import Caller, Server, Site, failure_report, join, login  # noqa: E402

CTRL_P, CTRL_R, ESC = "\x10", "\x12", "\x1b"
INPUT_ROW, INPUT_COLUMN = 23, 10  # row 24, column 11


class SavingScreen(pyte.Screen):
    """pyte's screen with the cursor save and restore of ESC [ s / ESC [ u."""

    def save_position(self, *args, **kwargs):
        self.save_cursor()

    def restore_position(self, *args, **kwargs):
        self.restore_cursor()


class SavingStream(pyte.Stream):
    csi = dict(pyte.Stream.csi, s="save_position", u="restore_position")


def caller(port, ttype):
    c = Caller(port, ttype)
    c.screen = SavingScreen(80, 25)
    c.stream = SavingStream(c.screen)
    return c


def check(condition, message, *callers):
    if not condition:
        screens = "\n\n".join("%s:\n%s" % (c.ttype, c.text()) for c in callers)
        raise AssertionError(message + "\n" + screens)


def cursor(c):
    return c.screen.cursor.x, c.screen.cursor.y


def wait_cursor(c, x, y, what):
    c.wait(lambda s: cursor(s) == (x, y), "%s: cursor at %d,%d (is %r)" % (what, x, y, cursor(c)))


def window_rows(c):
    return [row.rstrip() for row in c.rows()[1:21] if row.strip()]


def main(kabhost, site_source, plugins):
    site = Site(site_source, IDLE_SECONDS=1, LINES="1-3")
    server = Server(kabhost, site, plugins)
    callers = []
    try:
        anna = caller(server.port, "ansi")  # line 1, code page 437
        server.wait_log(rb"line 1: caller")
        bert = caller(server.port, "xterm")  # line 2
        server.wait_log(rb"line 2: caller")
        cara = caller(server.port, "xterm")  # line 3
        callers = [anna, bert, cara]
        for c, name in ((anna, "Anna"), (bert, "Bert"), (cara, "Cara")):
            login(c, name)

        join(anna, "Anna")
        wait_cursor(anna, INPUT_COLUMN, INPUT_ROW, "after joining")
        anna.enter("Hallo Welt")
        anna.wait_text(" (  1) Anna    : Hallo Welt")
        wait_cursor(anna, INPUT_COLUMN, INPUT_ROW, "after her own line came back")
        anna.type(CTRL_P)
        anna.wait_text("An welche Line")
        anna.enter("1")
        anna.wait_text("Message>")
        anna.enter("nur fuer mich")
        anna.wait_text(">(  1) Anna    : nur fuer mich")
        anna.type("abc")
        anna.wait_row(INPUT_ROW, r"^Eingabe:  abc")
        wait_cursor(anna, INPUT_COLUMN + 3, INPUT_ROW, "typing")

        # Bert joins: Anna's public lines first, then his own announcement.
        join(bert, "Bert")
        bert.wait_text(" (  2) Bert    : Bert auf Line 2 betritt den Chat")
        expected = [" (  1) Anna    : Anna auf Line 1 betritt den Chat",
                    " (  1) Anna    : Hallo Welt",
                    " (  2) Bert    : Bert auf Line 2 betritt den Chat"]
        check(window_rows(bert) == expected, "Bert's window %r" % window_rows(bert), bert)
        wait_cursor(bert, INPUT_COLUMN, INPUT_ROW, "Bert after joining")

        # Anna, typing, gets Bert's announcement: the cursor comes back behind
        # her text, which stays as it was.
        anna.wait_text("Bert auf Line 2 betritt den Chat")
        wait_cursor(anna, INPUT_COLUMN + 3, INPUT_ROW, "a line received while typing")
        check(anna.rows()[INPUT_ROW].rstrip() == "Eingabe:  abc", "Anna's input row", anna)

        # Anna pages Cara at the menu; the viewer waits after its prompt.
        anna.type("\b\b\b")
        anna.type(CTRL_R)
        anna.wait_text("Welche Line rufen?")
        anna.enter("3")
        anna.wait_text("Grund:")
        anna.enter("Komm in den Chat")
        anna.wait_text("[ENTER]")
        anna.enter()
        cara.wait_text("Komm in den Chat")
        prompt = "Deine Wahl (1, 2 oder 3): "
        row = next(n for n, text in enumerate(cara.rows()) if prompt.rstrip() in text)
        column = cara.rows()[row].index(prompt) + len(prompt)
        wait_cursor(cara, column, row, "the request viewer")

        for c in (anna, bert):
            c.type(ESC)
            c.wait_text("Deine Wahl")
        with open(os.path.join(site.dir, "CHAT", "HISTORY"), "rb") as f:
            history = f.read()
        check(b"nur fuer mich" not in history and b"Hallo Welt\r\n" in history,
              "history file %r" % history)
    except AssertionError as failure:
        raise failure_report(failure, callers, server, site) from None
    finally:
        status = server.stop()
        log = server.log.decode(errors="replace")
        site.remove()
    if status != 0:
        raise AssertionError("server exit status %d\n%s" % (status, log))
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
