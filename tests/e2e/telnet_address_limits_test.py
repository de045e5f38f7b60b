"""Limits per caller address: one address holds at most LINES_PER_ADDRESS
lines at once, and opens at most CONNECT_BURST connections in a row and
then CONNECTS_PER_MINUTE; a caller past a limit is told why in German and
hung up on. Loopback is exempt unless LIMIT_LOOPBACK = yes (as here, so
that one machine can stand for a public address). Refusals reach the log
once per address, then summed up per minute, so a connection loop cannot
flood it. Wrong passwords from one address slow every later try of it, on
whichever connection: after three, each caller waits its turn before the
password prompt.

usage: telnet_address_limits_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kabtelnet import Caller, Server, Site  # noqa: E402

ADDRESS_FULL = "zu viele Leitungen belegt"
TOO_FAST = "Zu viele Verbindungen in kurzer Zeit"
POOL_FULL = "Alle Leitungen sind belegt"
WAIT = "Zu viele Fehlversuche von deiner Adresse - bitte warte "


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def greeted(server):
    """A caller who gets the name prompt."""
    caller = Caller(server.port, "xterm")
    caller.wait_text("Name: ")
    return caller


def turned_away(server, notice):
    """A caller who is told notice and hung up on."""
    caller = Caller(server.port, "xterm")
    caller.wait_text(notice)
    caller.wait_closed()
    return caller


def refusal_lines(server):
    return [l for l in server.log.splitlines() if b"turned away" in l]


def with_server(kabhost, site_source, plugins, keys, body):
    site = Site(site_source, **keys)
    server = Server(kabhost, site, plugins)
    callers = []
    try:
        body(server, callers)
    finally:
        for caller in callers:
            caller.hang_up()
        server.stop()
        site.remove()
    return server


def cap_holds(server, callers):
    """The third line of one address is refused until one of two ends."""
    callers += [greeted(server), greeted(server)]
    turned_away(server, ADDRESS_FULL)
    callers.pop(0).hang_up()
    server.wait_log(rb"session ended")
    callers.append(greeted(server))


def loopback_exempt(server, callers):
    """By default a loopback caller is not held to the cap."""
    callers += [greeted(server), greeted(server), greeted(server)]


def rate_holds(server, callers):
    """After the burst, connections are refused; the log has one line for all."""
    for _ in range(3):
        greeted(server).hang_up()
    for _ in range(20):
        turned_away(server, TOO_FAST)


def pool_refusals_summed(server, callers):
    """Twenty callers turned away from a full pool make one log line."""
    callers.append(greeted(server))
    for _ in range(20):
        turned_away(server, POOL_FULL)


def guesses_slowed(kabhost, site_source, plugins):
    """Three wrong passwords on three connections; then two callers at once
    from the same address take turns, and the right password still works."""
    site = Site(site_source, LINES="1-6", LIMIT_LOOPBACK="yes", LINES_PER_ADDRESS=0,
                CONNECT_BURST=20, USERS="users")
    done = subprocess.run([kabhost, "passwd", "Anna", "--site", site.dir],
                          input=b"richtig\n", capture_output=True, timeout=20)
    check(done.returncode == 0, "kabhost passwd: %r" % done.stderr)
    server = Server(kabhost, site, plugins)
    callers = []
    try:
        for _ in range(3):
            caller = greeted(server)
            callers.append(caller)
            caller.enter("Anna")
            caller.wait_text("Passwort: ")
            check(WAIT not in caller.text(), "a free try waited")
            caller.enter("falsch")
            caller.wait_text("Name oder Passwort falsch")
            caller.hang_up()
        pair = [greeted(server), greeted(server)]
        callers += pair
        for caller in pair:
            caller.enter("Anna")
        # Whichever line books first waits one second, the other two.
        for caller in pair:
            caller.wait_text(WAIT)
        short = [WAIT + "1 Sekunde." in c.text() for c in pair]
        check(sorted(short) == [False, True],
              "not one wait of 1 s and one longer: %r" % [c.text() for c in pair])
        first, later = (pair[0], pair[1]) if short[0] else (pair[1], pair[0])
        later.wait_text(WAIT + "2 Sekunden.")
        first.wait_text("Passwort: ")
        first.enter("richtig")
        first.wait_text("Deine Wahl")
        server.wait_log(rb"password tries from 127\.0\.0\.1 are slowed", 2)
    finally:
        for caller in callers:
            caller.hang_up()
        server.stop()
        site.remove()
    check(b"richtig" not in server.log and b"falsch" not in server.log, "a password in the log")


def main(kabhost, site_source, plugins):
    cases = [
        ("cap", dict(LINES="1-4", LIMIT_LOOPBACK="yes", LINES_PER_ADDRESS=2), cap_holds, None),
        ("loopback exempt", dict(LINES="1-4", LINES_PER_ADDRESS=1), loopback_exempt, None),
        ("rate", dict(LINES="1-4", LIMIT_LOOPBACK="yes", CONNECT_BURST=3,
                      CONNECTS_PER_MINUTE=1), rate_holds, 1),
        ("pool full", dict(LINES="1-1"), pool_refusals_summed, 1),
    ]
    for name, keys, body, logged in cases:
        server = with_server(kabhost, site_source, plugins, keys, body)
        if logged is not None:
            lines = refusal_lines(server)
            check(len(lines) == logged, "%s: refusals logged as %r" % (name, lines))
    guesses_slowed(kabhost, site_source, plugins)
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
