"""How a sysop really stops kabhost serve and reads its log: Ctrl-C in the
server's terminal reaches the whole process group (the server and every line
process), and a log viewer such as "| tee" may go away before the server.
Either way every line must log off in order (its logoff handlers clean its
presence files) and none may die half-way.

usage: telnet_sysop_signals_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabtelnet  # noqa: E402
from kabtelnet import Caller, Server, Site  # noqa: E402


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def presence(site):
    return [f for f in site.chat_files() if f.split(".")[0] in ("NICKNAME", "AVAIL", "CHATREQ")]


def chat(server, name):
    caller = Caller(server.port, "xterm")
    caller.wait_text("Name: ")
    caller.enter(name)
    caller.wait_text("Deine Wahl")
    caller.type("C")
    caller.wait_text("Dein Nickname")
    caller.enter(name)
    caller.wait_text("%s auf Line" % name)
    return caller


def ctrl_c(kabhost, site_source, plugins):
    """Ctrl-C: SIGINT to the server and its lines at once."""
    site = Site(site_source, IDLE_SECONDS=1, LINES="1-3")
    server = Server(kabhost, site, plugins, own_group=True)
    try:
        in_chat = chat(server, "Anna")
        at_menu = Caller(server.port, "ansi")
        at_menu.wait_text("Name: ")
        at_menu.enter("Bert")
        at_menu.wait_text("Deine Wahl")
        check(len(presence(site)) == 3, "presence: %r" % presence(site))
        os.killpg(server.proc.pid, signal.SIGINT)
        status = server.stop()
        for caller in (in_chat, at_menu):
            caller.wait_closed()
        log = server.log.decode(errors="replace")
        left = server.line_processes()
        files = presence(site)
    finally:
        server.stop()
        site.remove()
    check(status == 0, "server exit status %d\n%s" % (status, log))
    check(left == [], "line processes left: %r" % left)
    check(log.count("session ended (exit 0)") == 2, "lines did not log off:\n" + log)
    check("cleaning up after" not in log, "a line died at Ctrl-C:\n" + log)
    check(files == [], "presence files left: %r\n%s" % (files, log))


def log_reader_gone(kabhost, site_source, plugins):
    """The log's reader ends; then a caller hangs up inside the chat."""
    site = Site(site_source, IDLE_SECONDS=1, LINES="1-3")
    server = Server(kabhost, site, plugins)
    try:
        caller = chat(server, "Cara")
        server.close_log()
        caller.hang_up()
        deadline = time.monotonic() + kabtelnet.DEADLINE
        while presence(site) and time.monotonic() < deadline:
            time.sleep(0.05)
        files = presence(site)
        # The server itself goes on serving.
        again = Caller(server.port, "xterm")
        again.wait_text("Name: ")
        again.hang_up()
    finally:
        status = server.stop()
        site.remove()
    check(files == [], "presence files left after the hang-up: %r\n%s" %
          (files, server.log.decode(errors="replace")))
    check(status == 0, "server exit status %d" % status)


def main(kabhost, site_source, plugins):
    ctrl_c(kabhost, site_source, plugins)
    log_reader_gone(kabhost, site_source, plugins)
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
