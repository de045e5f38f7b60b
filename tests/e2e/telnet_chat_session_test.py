"""Three telnet callers on kabhost serve, as the sysop would see them run:
they log in, two enter the chat and talk, one whispers, one pages the third,
who accepts through the request viewer at the menu and joins; one hangs up
inside the chat, the others leave with Esc. The screens are rendered with
pyte (80 x 25) and checked: text and colour of message rows, the status
fields, the input row. At the end no chat file and no process is left.

usage: telnet_chat_session_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabtelnet  # noqa: E402
from kabtelnet import Caller, Server, Site, failure_report, join, login  # noqa: E402

CTRL_P, CTRL_R, ESC = "\x10", "\x12", "\x1b"


def check(condition, message, *callers):
    if not condition:
        screens = "\n\n".join("%s:\n%s" % (c.ttype, c.text()) for c in callers)
        raise AssertionError(message + "\n" + screens)


def row_of(caller, text):
    for number, row in enumerate(caller.rows()):
        if text in row:
            return number
    return -1


def colour(caller, row, column):
    cell = caller.cell(row, column)
    return cell.fg, cell.bg, cell.bold


def main(kabhost, site_source, plugins):
    site = Site(site_source, IDLE_SECONDS=1, LINES="1-3")
    server = Server(kabhost, site, plugins)
    callers = []
    try:
        anna = Caller(server.port, "ansi")    # line 1, code page 437
        bert = Caller(server.port, "xterm")   # line 2, UTF-8
        server.wait_log(rb"line 2: caller")
        cara = Caller(server.port, "xterm")   # line 3, UTF-8
        callers = [anna, bert, cara]
        login(anna, "Anna")
        login(bert, "Bert")
        login(cara, "Cara")

        join(anna, "Anna")
        join(bert, "Bert")
        anna.wait_text("Bert auf Line 2 betritt den Chat")

        # The status fields: nickname (yellow on blue) and line number.
        status = bert.rows()[0]
        check(status[66:70] == "Bert" and status[76:78] == "#2", "status fields", bert)
        check(colour(bert, 0, 66) == ("brown", "blue", True), "nickname colour", bert)

        # Typing shows in the input row, Enter sends to every line in the chat.
        anna.type("Hallo Bert, gr\u00fc\u00df dich")
        anna.wait_row(23, r"Hallo Bert, gr\u00fc\u00df dich")
        anna.enter()
        line = " (  1) Anna    : Hallo Bert, gr\u00fc\u00df dich"
        bert.wait_text(line)
        anna.wait_text(line)
        anna.wait(lambda c: "Hallo" not in c.rows()[23], "the input row emptied")
        for caller in (anna, bert):
            row = row_of(caller, line)
            check(1 <= row <= 20, "message inside the window", caller)
            fg, bg, bold = colour(caller, row, 17)
            check(fg in ("white", "default") and not bold, "public colour %r" % (fg,), caller)

        # Bert whispers to line 1: only Anna sees it, in the whisper colour.
        bert.type(CTRL_P)
        bert.wait_text("An welche Line")
        bert.enter("1")
        bert.wait_text("Message>")
        bert.enter("nur f\u00fcr dich")
        whisper = ">(  2) Bert    : nur f\u00fcr dich"
        anna.wait_text(whisper)
        fg, bg, bold = colour(anna, row_of(anna, whisper), 17)
        check((fg, bold) == ("brown", True), "whisper colour %r" % ((fg, bold),), anna)
        bert.wait_text("Eingabe")  # back on the chat screen

        # Anna pages line 3; Cara's request viewer shows it at the menu.
        anna.type(CTRL_R)
        anna.wait_text("Welche Line rufen?")
        anna.enter("3")
        anna.wait_text("Grund:")
        anna.enter("Komm in den Chat")
        anna.wait_text("[ENTER]")
        anna.enter()
        cara.wait_text("Komm in den Chat")
        check("Anna" in cara.text(), "pager's nickname shown", cara)
        cara.type("1")
        cara.wait_text("Dein Nickname")
        cara.enter("Cara")
        anna.wait_text("Cara auf Line 3 betritt den Chat")
        bert.wait_text("Cara auf Line 3 betritt den Chat")
        check(site.chat_files().count("NICKNAME.3") == 1, "Cara in the chat", cara)

        # Bert hangs up inside the chat: the logoff handler removes his files.
        bert.hang_up()
        server.wait_log(rb"line 2: session ended")
        server.wait_log(rb"line 2: free")
        check("NICKNAME.2" not in site.chat_files() and "AVAIL.2" not in site.chat_files(),
              "line 2 cleaned: %r" % site.chat_files())

        # The others leave with Esc and log off at the menu.
        for caller in (anna, cara):
            caller.type(ESC)
            caller.wait_text("Deine Wahl")
            caller.type("A")
            caller.wait_closed()
        server.wait_log(rb"session ended", 3)
        server.wait_log(rb"line 3: free")
        deadline = time.monotonic() + kabtelnet.DEADLINE
        while server.children() and time.monotonic() < deadline:
            time.sleep(0.05)
        check(server.children() == [], "no line process left: %r" % server.children())
        # The room's history stays for the next caller; nothing else may.
        left = [f for f in site.chat_files() if f not in ("HISTORY", "HISTORY.OLD")]
        check(left == [], "chat directory not empty: %r" % left)
    except AssertionError as failure:
        raise failure_report(failure, callers, server, site) from None
    finally:
        status = server.stop()
        log = server.log.decode(errors="replace")
        site.remove()
    if status != 0:
        raise AssertionError("server exit status %d\n%s" % (status, log))
    if "geheim" in log:
        raise AssertionError("password in the log")
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
