"""Callers whose terminal is not what their terminal type says, on kabhost
serve: the server probes each terminal and reads it by its answers.

- Uta: a Linux telnet with TERM=ansi in a UTF-8 terminal (the type says BBS
  terminal, the screen reads UTF-8, Backspace sends DEL). She must see the
  screens' umlauts, and her nickname and text must reach the others as
  the letters she typed.
- Vera: the same telnet in an 8-bit terminal: CP437, but a VT's keys. Her
  Backspace (DEL) edits, and Home, End, Insert, Delete, Page Up and Page Down
  leave nothing in her text.
- Bodo: a BBS terminal (ESC [ = ... c): CP437 and the BBS keys, BS for
  Backspace, the BBS forms of End, Insert, Page Up and Page Down.
- Tim: Debian's telnet client itself in a pseudo-terminal with TERM=ansi,
  behind a UTF-8 screen: the real client must pass the probe and its answers.

The pyte screens answer the probe themselves, as the terminal behind a
telnet client does; callers that do not answer are the other tests' callers.

usage: telnet_terminal_kinds_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kabtelnet import Caller, ClientCaller, Server, Site, failure_report, join, login  # noqa: E402

DEL, BS, ESC = "\x7f", "\x08", "\x1b"
# What a VT sends for Home, End, Insert, Delete, Page Up, Page Down.
VT_EDITING_KEYS = "\x1b[1~\x1b[4~\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[H\x1b[F\x1bOH\x1bOF"
# What a BBS terminal sends for End, Insert, Page Up, Page Down, Home, Delete.
BBS_EDITING_KEYS = "\x1b[K\x1b[@\x1b[V\x1b[U\x1b[H" + DEL


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def message_row(caller, line):
    """The message row holding line (' (  2) Vera ...'), from line's start on."""
    for row in caller.rows():
        if line in row:
            return row[row.index(line):].rstrip()
    return None


def main(kabhost, site_source, plugins):
    site = Site(site_source, LINES="1-4")
    server = Server(kabhost, site, plugins)
    callers = []
    try:
        # One after the other, so that each gets the line of its name.
        uta = Caller(server.port, "ansi", charset="utf8", answers="vt")
        callers = [uta]
        uta.wait_text("Name: ")
        vera = Caller(server.port, "ANSI", charset="cp437", answers="vt")
        callers.append(vera)
        vera.wait_text("Name: ")
        bodo = Caller(server.port, "ansi", charset="cp437", answers="bbs")
        callers.append(bodo)
        bodo.wait_text("Name: ")
        tim = ClientCaller(server.port, "ansi", charset="utf8", answers="vt")
        callers.append(tim)
        tim.wait_text("Name: ")

        # Backspace at the host's own prompt: DEL from the VTs, BS from Bodo.
        uta.enter("Utx" + DEL + "a")
        uta.wait_text("Deine Wahl")
        check("Line 1  -  Uta" in uta.text(), "Uta's name:\n" + uta.text())
        login(vera, "Vera")
        login(bodo, "Bodo")
        login(tim, "Tim")

        # Uta's screen shows the nickname screen's umlauts, and her nickname
        # reaches the others as she typed it.
        uta.type("C")
        uta.wait_text("m\u00f6chtest Du im Chat erscheinen?")
        uta.wait_text("geht es zur\u00fcck.")
        uta.enter("Gr\u00fc\u00dfe")
        uta.wait_text("Gr\u00fc\u00dfe auf Line 1 betritt den Chat")
        join(vera, "Vera")
        join(bodo, "Bodo")
        tim.type("C")
        tim.wait_text("m\u00f6chtest Du im Chat erscheinen?")
        tim.enter("J\u00fcrx" + DEL + "g")
        tim.wait_text("J\u00fcrg auf Line 4 betritt den Chat")
        vera.wait_text("J\u00fcrg auf Line 4 betritt den Chat")

        # Uta's typographic characters reach the others as CP437 stand-ins.
        uta.enter("Gr\u00fc\u00dfe \u201eaus\u201c K\u00f6ln \u2013 5\u20ac\u2026")
        text = " (  1) Gr\u00fc\u00dfe   : Gr\u00fc\u00dfe \"aus\" K\u00f6ln - 5EUR..."
        for caller in callers:
            caller.wait_text(text)

        # Tim's keys pass the real client as his terminal sends them.
        tim.type("Tsch\u00fcx" + DEL + "\u00df\u2019" + VT_EDITING_KEYS)
        tim.enter()
        line = " (  4) J\u00fcrg    : Tsch\u00fc\u00df'"
        for caller in callers:
            caller.wait(lambda c: message_row(c, line) is not None, repr(line))
            check(message_row(caller, line) == line,
                  "Tim's line on %s: %r" % (caller.ttype, message_row(caller, line)))

        # Vera edits with Backspace (DEL); her editing keys leave no junk.
        vera.type("Hallx" + DEL + "o" + VT_EDITING_KEYS)
        vera.enter()
        line = " (  2) Vera    : Hallo"
        for caller in callers:
            caller.wait(lambda c: message_row(c, line) is not None, repr(line))
            check(message_row(caller, line) == line,
                  "Vera's line on %s: %r" % (caller.ttype, message_row(caller, line)))

        # Bodo's BS edits; his DEL (Delete) and the BBS editing keys leave no
        # junk, and Page Down (ESC [ U) does not whisper.
        bodo.type("Tschx" + BS + "\u00fcss" + BBS_EDITING_KEYS)
        bodo.enter()
        line = " (  3) Bodo    : Tsch\u00fcss"
        for caller in callers:
            caller.wait(lambda c: message_row(c, line) is not None, repr(line))
            check(message_row(caller, line) == line,
                  "Bodo's line on %s: %r" % (caller.ttype, message_row(caller, line)))
        check("An welche Line" not in bodo.text(), "Bodo whispers:\n" + bodo.text())

        # The sysop reads in the log how each terminal was taken.
        server.wait_log(rb'line 1: .*terminal "ansi", UTF-8 \(probe\), VT keys')
        server.wait_log(rb'line 2: .*terminal "ANSI", CP437 \(probe\), VT keys')
        server.wait_log(rb'line 3: .*terminal "ansi", CP437 \(probe\), BBS keys')
        server.wait_log(rb'line 4: .*terminal "ANSI", UTF-8 \(probe\), VT keys')

        # Esc still leaves the chat, for every kind of terminal.
        for caller in callers:
            caller.type(ESC)
            caller.wait_text("Deine Wahl")
            caller.type("A")
            caller.wait_closed()
        server.wait_log(rb"session ended", 4)
    except AssertionError as failure:
        raise failure_report(failure, callers, server) from None
    finally:
        status = server.stop()
        log = server.log.decode(errors="replace")
        site.remove()
    if status != 0:
        raise AssertionError("server exit status %d\n%s" % (status, log))
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
