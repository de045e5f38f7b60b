"""What SSH callers type reaches the others whole, whatever their TERM says:
a caller whose UTF-8 terminal runs with TERM=ansi is found out by asking the
terminal, so the umlauts typed there arrive as umlauts; characters CP437
lacks arrive as '?'; keys past the end of a field ring the bell instead of
vanishing. A telnet caller in a UTF-8 terminal shares the chat.

usage: ssh_code_page_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabssh  # noqa: E402
from kabssh import SshCaller  # noqa: E402
from kabtelnet import Caller, Server, Site, failure_report, join, login  # noqa: E402

BEL = b"\x07"


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def bells_after(caller, action, count):
    """Runs action and waits until count more bells have reached caller."""
    before = caller.raw.count(BEL)
    action()
    caller.wait(lambda c: c.raw.count(BEL) >= before + count, "%d bells" % count)
    return caller.raw.count(BEL) - before


def utf8_terminal_called_ansi(kabhost, site_source, plugins):
    site = Site(site_source, LINES="1-2", USERS="")
    server = Server(kabhost, site, plugins)
    callers = []
    try:
        jorg = SshCaller(server.ssh_port, "joerg", term="ansi", charset="utf8", answers="vt")
        callers.append(jorg)
        login(jorg, "Jörg")
        server.wait_log(rb"line 1: [^\n]*TERM \"ansi\", UTF-8 \(probe\), VT keys")
        check("Jörg" in jorg.text(), "the name's umlaut on the menu")
        bert = Caller(server.port, "xterm")
        callers.append(bert)
        login(bert, "Bert")
        join(bert, "Bert")

        # The nickname field holds 8 characters: the 9th and 10th ring.
        jorg.type("C")
        jorg.wait_text("Dein Nickname")
        rung = bells_after(jorg, lambda: jorg.type("Jörg-Hans!"), 2)
        check(rung == 2, "%d bells for two keys too many" % rung)
        jorg.enter()
        jorg.wait_text("Jörg-Han auf Line 1 betritt den Chat")
        bert.wait_text("Jörg-Han auf Line 1 betritt den Chat")

        # Umlauts arrive whole; an emoji, CJK and an arrow as one '?' each.
        jorg.enter("Grüße 😀 aus 日本 → Bert")
        bert.wait_text("Jörg-Han: Grüße ? aus ?? ? Bert")
        jorg.wait_text("Jörg-Han: Grüße ? aus ?? ? Bert")
        bert.enter("Schön, Jörg")
        jorg.wait_text("Bert    : Schön, Jörg")

        # The input field holds 69 characters: two more ring, Enter sends 69.
        full = "x" * 69
        jorg.type(full)
        jorg.wait_text(full)
        rung = bells_after(jorg, lambda: jorg.type("yz"), 2)
        check(rung == 2, "%d bells for two keys too many" % rung)
        jorg.enter()
        bert.wait_text(full)  # wrapped onto a row of its own
        check("xy" not in bert.text() and "xz" not in bert.text(), "a key past the field was sent")
    except AssertionError as failure:
        raise failure_report(failure, callers, server, site) from None
    finally:
        for caller in callers:
            caller.hang_up()
        server.stop()
        site.remove()


def main(kabhost, site_source, plugins):
    try:
        utf8_terminal_called_ansi(kabhost, site_source, plugins)
    finally:
        kabssh.remove_askpass()
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
