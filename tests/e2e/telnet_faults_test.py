"""kabhost serve under bad callers: telnet garbage, endless subnegotiations,
very long names, callers who drop at every prompt, a killed line process,
50 connections at once against a pool of 8, and a caller who never reads.
Throughout, a well-behaved caller on another line goes on working; at the
end no presence file is left for a line that logged off and no process is
left over.

usage: telnet_faults_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import os
import random
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabtelnet  # noqa: E402
from kabtelnet import Caller, Server, Site  # noqa: E402


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def still_works(caller, tag):
    """The good caller's chat still sends and shows a line."""
    caller.enter(tag)
    caller.wait_text(": " + tag)


def main(kabhost, site_source, plugins):
    site = Site(site_source, IDLE_SECONDS=1, LINES="1-8")
    server = Server(kabhost, site, plugins)
    try:
        good = Caller(server.port, "xterm")
        good.wait_text("Name: ")
        good.enter("Gut")
        good.wait_text("Deine Wahl")
        good.type("C")
        good.wait_text("Dein Nickname")
        good.enter("Gut")
        good.wait_text("Gut auf Line 1 betritt den Chat")

        rnd = random.Random(5)
        # Garbage of every kind; each connection is then dropped.
        garbage = [
            bytes(rnd.randrange(256) for _ in range(20000)),
            bytes([255, 250, 24]) + b"x" * 100000,   # a subnegotiation that never ends
            bytes([255]) * 100001,                   # an IAC flood
            b"N" * 5000 + b"\r\n" + b"\x1b[" * 2000, # a very long name, broken sequences
        ]
        for blob in garbage:
            bad = socket.create_connection(("127.0.0.1", server.port))
            bad.settimeout(kabtelnet.DEADLINE)
            try:
                bad.sendall(blob)
            except OSError:
                pass  # the server may hang up on it first; that is fine
            bad.close()
        still_works(good, "nach Muell")

        # Callers who drop at each prompt: name, menu, nickname, inside the chat.
        steps = [[], ["Name"], ["Name", "Menu"], ["Name", "Menu", "Nick"],
                 ["Name", "Menu", "Nick", "Chat"]]
        for plan in steps:
            c = Caller(server.port, "ansi")
            c.wait_text("Name: ")
            if "Name" in plan:
                c.enter("X" * 300)  # cut at 35
                c.wait_text("Deine Wahl")
                check("X" * 36 not in c.text(), "name longer than 35 accepted")
            if "Menu" in plan:
                c.type("C")
                c.wait_text("Dein Nickname")
            if "Nick" in plan:
                c.enter("Kurz")
                c.wait_text("Kurz auf Line")
            c.hang_up()
        server.wait_log(rb"session ended", len(steps))
        still_works(good, "nach Abbruechen")

        # A line process that is killed: the server cleans its files up.
        victim = Caller(server.port, "xterm")
        victim.wait_text("Name: ")
        victim.enter("Opfer")
        victim.wait_text("Deine Wahl")
        victim.type("C")
        victim.wait_text("Dein Nickname")
        victim.enter("Opfer")
        victim.wait_text("Opfer auf Line")
        line = int(victim.text().split("Opfer auf Line ")[1].split()[0])
        check("NICKNAME.%d" % line in site.chat_files(), "victim in the chat")
        server.wait_log(rb"line %d: login: Opfer" % line)
        pid = int(server.log.decode().rsplit("line %d: caller" % line, 1)[1]
                  .split("(process ")[1].split(")")[0])
        os.kill(pid, signal.SIGKILL)
        server.wait_log(rb"line %d: clean-up done" % line)
        files = site.chat_files()
        check("NICKNAME.%d" % line not in files and "AVAIL.%d" % line not in files,
              "killed line not cleaned: %r" % files)
        victim.hang_up()

        # 50 at once against 8 lines: 7 get a line, the rest a notice.
        # Like many telnet programs they offer their options at once, so the
        # server has unread bytes when it turns them away: the notice must
        # still arrive (not be lost to a reset).
        crowd = []
        for _ in range(50):
            crowd.append(socket.create_connection(("127.0.0.1", server.port)))
            crowd[-1].sendall(bytes([255, 251, 24, 255, 251, 31, 255, 253, 3]))
        notices = 0
        deadline = time.monotonic() + kabtelnet.DEADLINE
        pending = list(crowd)
        while pending and time.monotonic() < deadline:
            for s in list(pending):
                s.settimeout(0.05)
                try:
                    data = s.recv(4096)
                except socket.timeout:
                    continue
                except OSError:
                    data = b""
                if b"Alle Leitungen sind belegt" in data:
                    notices += 1
                    pending.remove(s)
                elif data:
                    pending.remove(s)  # a line's negotiation: served
                elif not data:
                    pending.remove(s)
        check(notices == 43, "pool-full notices: %d" % notices)
        still_works(good, "im Gedraenge")
        for s in crowd:
            s.close()
        server.wait_log(rb"session ended", len(steps) + 1 + 7)

        # A caller who never reads while output is pending costs nothing else.
        sleeper = socket.create_connection(("127.0.0.1", server.port))
        sleeper.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        still_works(good, "mit Schlaefer")
        sleeper.close()

        good.type("\x1b")
        good.wait_text("Deine Wahl")
        good.type("A")
        good.wait_closed()
        server.wait_log(rb"line 1: free")
    finally:
        status = server.stop()
        log = server.log.decode(errors="replace")
        children = server.children() + server.line_processes()
        files = site.chat_files()
        site.remove()
    check(status == 0, "server exit status %d\n%s" % (status, log))
    check(children == [], "processes left: %r" % children)
    # A message sent while a caller was dropping may stay in that line's inbox
    # (the chat leaves mail to a gone line where it is); presence files must not.
    presence = [f for f in files if f.split(".")[0] in ("NICKNAME", "AVAIL", "CHATREQ")]
    check(presence == [], "presence files left: %r" % presence)
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
