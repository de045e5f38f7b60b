"""What the chat window sends to terminals that move lines and erase in
colour, and to those that do not, on kabhost serve.

- Xena: an xterm-class terminal (type xterm, a VT102's device attributes):
  as messages scroll the window, the window moves its rows with inserted and
  deleted lines (ESC [ L, ESC [ M).
- Bodo: a BBS terminal of the ANSI.SYS class (type ansi, a non-VT answer):
  it may ignore those, and may erase in its own colour, so the window sends
  him neither a line move nor an erase while a colour with a background is
  in effect; every cell is written. His screen shows the last lines all the
  same.
- Sam sends the lines; the site's public colour has a blue background.

usage: telnet_screen_kinds_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kabtelnet import Caller, Server, Site, failure_report, join, login  # noqa: E402

LINES_SENT = 30
# ESC [ n L or ESC [ n M: lines inserted or deleted.
LINE_MOVE = re.compile(rb"\x1b\[\d*[LM]")
# Colour and erase sequences, in the order they come.
COLOUR_OR_ERASE = re.compile(rb"\x1b\[([0-9;]*)([mK])")


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def erases_on_a_background(raw):
    """How many ESC [ K in raw come while the colour in effect has a
    background other than black (the default)."""
    background = 0
    found = 0
    for match in COLOUR_OR_ERASE.finditer(raw):
        params, final = match.group(1), match.group(2)
        if final == b"K":
            found += background != 0
            continue
        for field in (params.split(b";") if params else [b"0"]):
            number = int(field) if field.isdigit() else 0
            if number == 0:
                background = 0
            elif 40 <= number <= 47:
                background = number - 40
    return found


def set_chat_keys(site, **keys):
    """Changes keys of the site's KAB.INI."""
    path = os.path.join(site.dir, "KAB.INI")
    with open(path, encoding="latin-1") as f:
        lines = f.read().splitlines()
    kept = [l for l in lines if l.split("=")[0].strip().upper() not in keys]
    kept += ["%s=%s" % (k, v) for k, v in keys.items()]
    with open(path, "w", encoding="latin-1") as f:
        f.write("\r\n".join(kept) + "\r\n")


def main(kabhost, site_source, plugins):
    site = Site(site_source, LINES="1-3")
    # White on blue for public lines; no send budget, so the lines go at once.
    set_chat_keys(site, PUBLIC="31", SEND_BURST="0")
    server = Server(kabhost, site, plugins)
    callers = []
    try:
        # One after the other, so that each gets the line of its name.
        xena = Caller(server.port, "xterm", answers="vt")
        callers = [xena]
        xena.wait_text("Name: ")
        bodo = Caller(server.port, "ansi", charset="cp437", answers="bbs")
        callers.append(bodo)
        bodo.wait_text("Name: ")
        sam = Caller(server.port, "xterm")
        callers.append(sam)
        sam.wait_text("Name: ")
        for caller, name in ((xena, "Xena"), (bodo, "Bodo"), (sam, "Sam")):
            login(caller, name)
            join(caller, name)
        xena.wait_text("Sam auf Line 3 betritt den Chat")
        bodo.wait_text("Sam auf Line 3 betritt den Chat")
        start = {id(c): len(c.raw) for c in callers}

        # Lines of different lengths, some wrapping: the view scrolls.
        sent = []
        for n in range(1, LINES_SENT + 1):
            text = "Zeile %d %s" % (n, "lang " * (n % 3 * 9))
            sam.enter(text)
            sent.append(text.rstrip())
            sam.wait_text("Zeile %d " % n)
        last = " (  3) Sam     : Zeile %d" % LINES_SENT
        for caller in (xena, bodo):
            caller.wait_text(last)

        xena_raw = xena.raw[start[id(xena)]:]
        bodo_raw = bodo.raw[start[id(bodo)]:]
        check(LINE_MOVE.search(xena_raw) is not None,
              "Xena's window never moved its rows: %r" % xena_raw[-2000:])
        moves = LINE_MOVE.findall(bodo_raw)
        check(not moves, "Bodo was sent line moves %r" % moves[:5])
        check(erases_on_a_background(bodo_raw) == 0,
              "Bodo was sent erases on a background: %r" % bodo_raw[-2000:])
        # Both screens show the newest lines in order, above the input rows.
        for caller in (xena, bodo):
            rows = [r.rstrip() for r in caller.rows()]
            shown = [r for r in rows if ") Sam     : Zeile " in r]
            check(shown and shown[-1].endswith("Zeile %d" % LINES_SENT),
                  "%s's newest line:\n%s" % (caller.ttype, caller.text()))
            numbers = [int(r.split("Zeile ")[1].split()[0]) for r in shown]
            check(numbers == list(range(numbers[0], numbers[0] + len(numbers))),
                  "%s's lines out of order:\n%s" % (caller.ttype, caller.text()))

        for caller in callers:
            caller.type("\x1b")
            caller.wait_text("Deine Wahl")
            caller.type("A")
            caller.wait_closed()
        server.wait_log(rb"session ended", 3)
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
