"""The IRC bridge as a line of kabhost serve, with no IRC server to reach:
the bridge is in the room all the same (its NICKNAME file, its join, the
whisper list; no AVAIL file, as nobody pages it), a
whisper to it is answered with the notice that whispers do not reach IRC, a
bridge killed with SIGKILL is cleaned up after like any crashed line and
started again (a bridge that keeps failing after longer and longer pauses,
its line never given to a caller meanwhile), and the server's stop takes it
out of the room in order.

usage: bridge_line_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import os
import re
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabtelnet  # noqa: E402
from kabtelnet import Caller, Server, Site, failure_report, join, login  # noqa: E402


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def closed_port():
    """A loopback port nothing listens on."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def bridge_pids(server):
    return [int(p) for p in re.findall(rb"line 8: bridge to #kab on [^ ]+ \(process (\d+)\)",
                                       server.log)]


def wait_file(site, name, present):
    deadline = time.monotonic() + kabtelnet.DEADLINE
    while (name in site.chat_files()) != present:
        check(time.monotonic() < deadline, "%s %s" % (name, "never came" if present else "stays"))
        time.sleep(0.02)


def main(kabhost, site_source, plugins):
    site = Site(site_source, LINES="1-1", IRC_SERVER="127.0.0.1:%d" % closed_port(),
                IRC_CHANNEL="#kab", IRC_LINE="8", IRC_NICK="KAB-Test", IRC_SASL_USER="kab",
                IRC_SASL_PASSWORD_FILE="irc-password", IRC_SASL_INSECURE="yes")
    password = os.path.join(site.dir, "irc-password")
    with open(os.open(password, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write("geheim\n")
    server = Server(kabhost, site, plugins)
    caller = None
    try:
        server.wait_log(rb"line 8: bridge to #kab")
        wait_file(site, "NICKNAME.8", True)
        with open(os.path.join(site.dir, "CHAT", "NICKNAME.8"), "rb") as f:
            check(f.read() == b"KAB-Test\r\n", "the bridge's NICKNAME file")
        check("AVAIL.8" not in site.chat_files(), "the bridge has no AVAIL file")

        # A caller sees the bridge in the room and is told that whispers
        # stay in it.
        caller = Caller(server.port, "xterm")
        login(caller, "Anna")
        join(caller, "Anna")
        caller.type("\x10")  # Ctrl-P: the lines in the chat, then whisper
        caller.wait_text("An welche Line")
        check(re.search(r"Line 8 +- +KAB-Test", caller.text()), "the bridge is not listed")
        caller.enter("8")
        caller.wait_text("Message>")
        caller.enter("psst")
        caller.wait_text("Gefl\u00fcstertes erreicht IRC nicht.")

        # Killed: cleaned up after as a crashed line, then started again.
        first = bridge_pids(server)[-1]
        os.kill(first, signal.SIGKILL)
        server.wait_log(rb"line 8: bridge ended \(signal Killed\)")
        server.wait_log(rb"line 8: clean-up done")
        server.wait_log(rb"line 8: bridge to #kab", 2)
        log = server.log.decode(errors="replace")
        check(log.index("line 8: clean-up done") < log.rindex("line 8: bridge to #kab"),
              "the bridge started again before its line was cleaned up")
        check(bridge_pids(server)[-1] != first, "the same process")
        caller.wait_text("KAB-Test auf Line 8 betritt den Chat")
        wait_file(site, "NICKNAME.8", True)
        check("AVAIL.8" not in site.chat_files(), "the recovery left an AVAIL file")

        # A bridge that cannot start (its password file gone) is started
        # again after longer and longer pauses; meanwhile its line is free
        # but no caller's: with the pool's one line taken, the next caller
        # is told the pool is full.
        os.unlink(password)
        os.kill(bridge_pids(server)[-1], signal.SIGKILL)
        server.wait_log(rb"line 8: bridge ended \(exit 1\)", 2)
        check("NICKNAME.8" not in site.chat_files(), "the killed bridge is still in the room")
        second = Caller(server.port, "xterm")
        second.wait_text("Alle Leitungen sind belegt")
        second.hang_up()
        check(b"not started: can't read the SASL password" in server.log, "why it ended")
        check(b"geheim" not in server.log, "the password in the log")
        with open(os.open(password, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("geheim\n")
        server.wait_log(rb"line 8: bridge to #kab", 5)
        wait_file(site, "NICKNAME.8", True)

        # The server's stop takes the bridge out of the room in order.
        caller.hang_up()
        caller = None
        check(server.stop() == 0, "server exit status")
        files = site.chat_files()
        check("NICKNAME.8" not in files, "the bridge stays in the room: %r" % files)
        check(not os.path.exists(os.path.join(site.dir, "work", "LINE8", ".kabhost-user")),
              "the bridge's state file stays")
        check(not server.line_processes(), "processes left over")
    except AssertionError as failure:
        raise failure_report(failure, [caller] if caller else [], server, site)
    finally:
        server.stop()
        site.remove()


if __name__ == "__main__":
    main(*sys.argv[1:4])
    print("ok")
