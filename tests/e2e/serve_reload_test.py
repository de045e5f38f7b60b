"""kabhost serve reads its site again on SIGHUP and keeps every caller: the
callers in the chat go on talking both ways, new callers meet the new
limits and settings (kabhost.ini and KAB.INI), a line outside a shrunk pool
keeps its caller and is never handed out again, a reload with mistakes
keeps everything as it runs and logs every mistake, a port that is taken
leaves the old listener serving while a free one takes over from it, a
SIGHUP to the whole process group (a terminal's hang-up, kill -HUP -PGID)
ends no line, a flood of connections during reloads is served on, the
bridge starts again when its settings changed (on its new line, when that
moved), and only then, and a service manager hears RELOADING=1 and then
READY=1.

usage: serve_reload_test.py KABHOST SITE_DIR PLUGIN_DIR
(KAB_RELOAD_CASES=callers_stay,flood in the environment runs only those cases)
"""

import fcntl
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabtelnet  # noqa: E402
from kabirc import free_port  # noqa: E402
from kabtelnet import DEADLINE, Caller, Server, Site, failure_report, join, login  # noqa: E402
from socket_activation_test import Notifications, start  # noqa: E402

ADDRESS_FULL = "zu viele Leitungen belegt"
POOL_FULL = "Alle Leitungen sind belegt"


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def edit(site, name, **keys):
    """Sets keys in the site's file name (kabhost.ini or KAB.INI)."""
    path = os.path.join(site.dir, name)
    with open(path, encoding="latin-1") as f:
        lines = f.read().splitlines()
    kept = [l for l in lines if l.split("=")[0].strip().upper() not in keys]
    kept += ["%s = %s" % (k, v) if name == "kabhost.ini" else "%s=%s" % (k, v)
             for k, v in keys.items()]
    with open(path, "w", encoding="latin-1") as f:
        f.write("\n".join(kept) + "\n")


def reload(server, outcome=rb"reloaded in \d+ ms"):
    """SIGHUP; waits for the reload's end (outcome) and returns its log."""
    before = len(re.findall(rb"reloading: reading the site", server.log))
    start = len(server.log)
    server.proc.send_signal(signal.SIGHUP)
    server.wait_log(rb"reloading: reading the site", before + 1)
    server.wait_log(rb"(reloaded in \d+ ms|reload refused)", before + 1)
    done = server.log[start:]
    check(re.search(outcome, done), "the reload did not end in %r:\n%s" %
          (outcome, server.log.decode(errors="replace")))
    return done


def stopped(server):
    """SIGTERM: the server must end in order (exit status 0)."""
    status = server.stop()
    check(status == 0, "the server ended with status %r" % status)


def talk(speaker, hearers, text):
    speaker.enter(text)
    for caller in hearers + [speaker]:
        caller.wait_text(text)


def in_chat(server, name):
    caller = Caller(server.port, "xterm")
    login(caller, name)
    join(caller, name)
    return caller


def turned_away(port, notice):
    caller = Caller(port, "xterm")
    caller.wait_text(notice)
    caller.wait_closed()


def callers_stay(kabhost, site_source, plugins):
    """New limits, a shrunk pool and KAB.INI changed under two callers in the chat."""
    site = Site(site_source, LINES="1-4", LINES_PER_ADDRESS="4", LIMIT_LOOPBACK="no")
    server = Server(kabhost, site, plugins)
    callers = []
    try:
        anna = in_chat(server, "Anna")
        bert = in_chat(server, "Bert")
        callers += [anna, bert]
        anna.wait_text("Bert auf Line 2 betritt den Chat")
        talk(anna, [bert], "Vorher von Anna")
        cara = Caller(server.port, "xterm")
        callers.append(cara)
        login(cara, "Cara")
        server.wait_log(rb"line 3: caller")
        pids = server.line_processes()

        # Lines 3 (Cara's) and 4 (free) leave the pool; loopback counts now,
        # three lines per address at most; joiners see no history.
        # WORKDIR is bound to the start: noted, kept as it runs.
        edit(site, "kabhost.ini", LINES="1-2", LINES_PER_ADDRESS="3", LIMIT_LOOPBACK="yes",
             WORKDIR="anderswo")
        edit(site, "KAB.INI", HISTORY="0")
        done = reload(server)
        check(b"note: WORKDIR changed, which needs a restart" in done,
              "the start-bound setting is not named:\n" + done.decode(errors="replace"))
        check(b"lines 1-2 instead of 1-4" in done, "the pool change is not logged")
        check(b"line 3: leaves the pool once its caller is gone" in done,
              "the busy line's leaving is not logged")

        talk(bert, [anna], "Nachher von Bert")
        talk(anna, [bert], "Nachher von Anna")
        cara.wait_text("Deine Wahl")
        check(server.line_processes() == pids, "a line process ended at the reload")
        check(b"session ended" not in server.log, "a call ended at the reload")

        # The address holds three lines: the new cap turns a fourth away.
        turned_away(server.port, ADDRESS_FULL)
        # Cara's call ends; her line is out of the pool, never handed out.
        callers.remove(cara)
        cara.hang_up()
        server.wait_log(rb"line 3: out of the pool now")
        turned_away(server.port, POOL_FULL)
        check(not re.search(rb"line [34]: caller", server.log[server.log.find(b"reloading"):]),
              "a line outside the pool was handed out")
        # A new caller on a freed line: in the chat without the history.
        callers.remove(bert)
        bert.hang_up()
        server.wait_log(rb"line 2: free")
        dora = in_chat(server, "Dora")
        callers.append(dora)
        anna.wait_text("Dora auf Line 2 betritt den Chat")
        talk(anna, [dora], "Hallo Dora")
        check("Nachher von Anna" not in dora.text(), "KAB.INI's HISTORY=0 did not apply")
        check(not os.path.exists(os.path.join(site.dir, "anderswo")),
              "a line works in the WORKDIR that needs a restart")
        stopped(server)
    except AssertionError as failure:
        raise failure_report(failure, callers, server, site) from None
    finally:
        for caller in callers:
            caller.hang_up()
        server.stop()
        site.remove()


def mistakes_refused(kabhost, site_source, plugins):
    """A reload with mistakes in both files keeps the running settings."""
    site = Site(site_source, LINES="1-3", LINES_PER_ADDRESS="1", LIMIT_LOOPBACK="no")
    server = Server(kabhost, site, plugins)
    callers = []
    try:
        anna = in_chat(server, "Anna")
        callers.append(anna)
        # A valid change beside the mistakes must not apply either.
        edit(site, "kabhost.ini", IDLE_SECONDS="bald", LIMIT_LOOPBACK="yes", LINES="1-5")
        edit(site, "KAB.INI", HISTORY="viele")
        done = reload(server, rb"reload refused: 2 mistakes in the site .*; serving on as before")
        check(re.search(rb"mistake: kabhost\.ini:\d+: IDLE_SECONDS = bald", done),
              "the mistake in kabhost.ini is not logged:\n" + done.decode(errors="replace"))
        check(re.search(rb"mistake: .*HISTORY", done),
              "the mistake in KAB.INI is not logged:\n" + done.decode(errors="replace"))
        # Loopback is still exempt, the pool still 1-3.
        bert = in_chat(server, "Bert")
        callers.append(bert)
        talk(bert, [anna], "Immer noch da")
        cara = Caller(server.port, "xterm")
        callers.append(cara)
        cara.wait_text("Name: ")
        turned_away(server.port, POOL_FULL)

        # A grown pool whose new line a door holds: a mistake as well.
        edit(site, "kabhost.ini", IDLE_SECONDS="1", LIMIT_LOOPBACK="no", LINES="1-5")
        edit(site, "KAB.INI", HISTORY="15")
        door = os.open(os.path.join(site.dir, "kabhost.lines.lock"), os.O_RDWR)
        try:
            fcntl.lockf(door, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 5)
            done = reload(server, rb"reload refused: 1 mistake")
        finally:
            os.close(door)
        check(b"mistake: line 5 is in use by a door" in done,
              "the door's line is not named:\n" + done.decode(errors="replace"))
        turned_away(server.port, POOL_FULL)
        check(line_lockable(site, 4), "the refused reload kept line 4 locked")
        # Once the door is gone the same reload goes through.
        reload(server)
        dora = Caller(server.port, "xterm")
        callers.append(dora)
        dora.wait_text("Name: ")
        server.wait_log(rb"line 4: caller")
        stopped(server)
    except AssertionError as failure:
        raise failure_report(failure, callers, server, site) from None
    finally:
        for caller in callers:
            caller.hang_up()
        server.stop()
        site.remove()


class FileServer(Server):
    """kabhost serve on the addresses kabhost.ini names (no command line
    option over them), so that a reload can change them."""

    def __init__(self, kabhost, site, plugins, extra=(), own_group=False):
        env = dict(os.environ, KAB_PLUGIN_DIR=plugins)
        self.proc = subprocess.Popen([kabhost, "serve", "--site", site.dir, *extra],
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env,
                                     start_new_session=own_group)
        self.log = b""
        self.wait_log(rb"listening on 127\.0\.0\.1:(\d+)")
        self.port = int(re.search(rb"listening on 127\.0\.0\.1:(\d+)", self.log).group(1))


def answers(port):
    """True when a caller on port gets the name prompt."""
    try:
        caller = Caller(port, "xterm")
    except OSError:
        return False
    try:
        caller.wait_text("Name: ")
    finally:
        caller.hang_up()
    return True


def refuses(port):
    with socket.socket() as probe:
        probe.settimeout(DEADLINE)
        return probe.connect_ex(("127.0.0.1", port)) != 0


def listeners_move(kabhost, site_source, plugins):
    """A taken port is a mistake; a free one takes over, the old one closes."""
    for attempt in range(5):
        first = free_port()
        site = Site(site_source, LINES="1-3", LISTEN="127.0.0.1:%d" % first, SSH_LISTEN="",
                    WEB_LISTEN="")
        try:
            server = FileServer(kabhost, site, plugins)
            break
        except AssertionError:
            site.remove()
            if attempt == 4:
                raise
    callers = []
    taken = socket.socket()
    try:
        check(server.port == first, "not on the file's port")
        anna = in_chat(server, "Anna")
        callers.append(anna)

        taken.bind(("127.0.0.1", 0))
        taken.listen()
        edit(site, "kabhost.ini", LISTEN="127.0.0.1:%d" % taken.getsockname()[1])
        done = reload(server, rb"reload refused: 1 mistake")
        check(re.search(rb"mistake: LISTEN: cannot listen on .*in use; the telnet way in stays "
                        rb"on 127\.0\.0\.1:%d" % first, done),
              "the taken port is not named:\n" + done.decode(errors="replace"))
        check(answers(first), "the old listener does not serve after the refused reload")
        server.wait_log(rb"line 2: free")

        # A free port: the new listener answers, the old one is closed; Anna,
        # who came through the old one, stays.
        for attempt in range(5):
            second = free_port()
            edit(site, "kabhost.ini", LISTEN="127.0.0.1:%d" % second)
            done = reload(server, rb"(reloaded|reload refused)")
            if b"reloaded" in done:
                break
            check(attempt < 4 and b"in use" in done, "no free port taken:\n" +
                  done.decode(errors="replace"))
        check(re.search(rb"listening on 127\.0\.0\.1:%d \(telnet\) instead of 127\.0\.0\.1:%d" %
                        (second, first), done), "the move is not logged")
        check(refuses(first), "the old port still listens")
        server.port = second
        bert = in_chat(server, "Bert")
        callers.append(bert)
        anna.wait_text("Bert auf Line 2 betritt den Chat")
        talk(anna, [bert], "Auf dem alten Weg")
        talk(bert, [anna], "Auf dem neuen Weg")

        # Every address of the same port: the running socket holds it.
        edit(site, "kabhost.ini", LISTEN="0.0.0.0:%d" % second)
        done = reload(server, rb"reload refused: 1 mistake")
        check(b"(the same port on another address takes a restart)" in done,
              "the own port is not explained:\n" + done.decode(errors="replace"))
        check(answers(second), "the listener does not serve after the refused reload")
        stopped(server)
    except AssertionError as failure:
        raise failure_report(failure, callers, server, site) from None
    finally:
        taken.close()
        for caller in callers:
            caller.hang_up()
        server.stop()
        site.remove()


def group_hang_up(kabhost, site_source, plugins):
    """SIGHUP to the server's whole process group reloads and ends no line."""
    site = Site(site_source, LINES="1-3")
    server = Server(kabhost, site, plugins, own_group=True)
    callers = []
    try:
        anna = in_chat(server, "Anna")
        bert = in_chat(server, "Bert")
        callers += [anna, bert]
        anna.wait_text("Bert auf Line 2 betritt den Chat")
        # A web connection without a line yet, waiting for its request.
        web = socket.create_connection(("127.0.0.1", server.web_port), timeout=DEADLINE)
        server.wait_log(rb"line 2: caller .*\(process \d+\)")
        pids = server.line_processes()
        check(len(pids) == 2, "the lines' processes: %r" % pids)
        os.killpg(server.proc.pid, signal.SIGHUP)
        server.wait_log(rb"reloaded in \d+ ms")
        talk(anna, [bert], "Noch da, Bert?")
        talk(bert, [anna], "Ja, Anna")
        check(server.line_processes() == pids, "a line process ended at the group's SIGHUP")
        check(b"session ended" not in server.log, "a call ended")
        web.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        answer = web.recv(64)
        check(answer.startswith(b"HTTP/1.1 200"), "the waiting web connection died: %r" % answer)
        web.close()
        check(server.proc.poll() is None, "the server ended")
        stopped(server)
    except AssertionError as failure:
        raise failure_report(failure, callers, server, site) from None
    finally:
        for caller in callers:
            caller.hang_up()
        server.stop()
        site.remove()


def flood(kabhost, site_source, plugins):
    """Reloads while connections come and go as fast as they can."""
    site = Site(site_source, LINES="1-3")
    server = Server(kabhost, site, plugins, own_group=True)
    callers = []
    stop = threading.Event()
    made = [0]

    def hammer():
        while not stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) as s:
                    s.recv(16)
                made[0] += 1
            except OSError:
                pass

    threads = [threading.Thread(target=hammer) for _ in range(4)]
    try:
        anna = in_chat(server, "Anna")
        callers.append(anna)
        for thread in threads:
            thread.start()
        for n in range(6):
            edit(site, "kabhost.ini", CONNECT_BURST=str(10 + n), LINES="1-%d" % (3 + n % 2))
            if n % 2:
                reload(server)
            else:
                os.killpg(server.proc.pid, signal.SIGHUP)
                server.wait_log(rb"reloaded in \d+ ms", n + 1)
        stop.set()
        for thread in threads:
            thread.join()
        check(made[0] > 0, "no connection got through during the flood")
        check(server.proc.poll() is None, "the server ended")
        # The flood's last lines end by themselves; then a caller gets in.
        deadline = time.monotonic() + DEADLINE
        while True:
            bert = Caller(server.port, "xterm")
            bert.wait(lambda c: "Name: " in c.text() or POOL_FULL in c.text(), "an answer")
            if "Name: " in bert.text():
                break
            bert.hang_up()
            check(time.monotonic() < deadline, "the flood's lines never ended")
            time.sleep(0.2)
        callers.append(bert)
        login(bert, "Bert")
        join(bert, "Bert")
        talk(anna, [bert], "Nach der Flut")
        stopped(server)
    except AssertionError as failure:
        raise failure_report(failure, callers, server, site) from None
    finally:
        stop.set()
        for thread in threads:
            if thread.is_alive():
                thread.join()
        for caller in callers:
            caller.hang_up()
        server.stop()
        site.remove()


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def bridge_pids(server, line):
    return [int(p) for p in re.findall(
        rb"line %d: bridge to #kab on [^ ]+ \(process (\d+)\)" % line, server.log)]


def line_lockable(site, line):
    """True when another process (a door) could take line now."""
    fd = os.open(os.path.join(site.dir, "kabhost.lines.lock"), os.O_RDWR)
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, line)
    except OSError:
        return False
    finally:
        os.close(fd)
    return True


def bridge(kabhost, site_source, plugins):
    """The bridge starts again only for changed settings, and moves lines."""
    site = Site(site_source, LINES="1-2", IRC_SERVER="127.0.0.1:%d" % closed_port(),
                IRC_CHANNEL="#kab", IRC_LINE="8", IRC_NICK="KAB-Test")
    server = Server(kabhost, site, plugins)
    callers = []
    try:
        server.wait_log(rb"line 8: bridge to #kab")
        first = bridge_pids(server, 8)
        anna = in_chat(server, "Anna")
        callers.append(anna)

        # Nothing the bridge reads: it runs on.
        edit(site, "kabhost.ini", IDLE_LOGOFF_SECONDS="200")
        done = reload(server)
        check(not re.search(rb"kabhost serve: line 8: .*bridge", done),
              "the bridge was touched:\n" + done.decode(errors="replace"))
        check(bridge_pids(server, 8) == first and kabtelnet.alive(first), "the bridge changed")

        # A new nick: the bridge ends and starts again at once.
        edit(site, "kabhost.ini", IRC_NICK="KAB-Neu")
        reload(server)
        server.wait_log(rb"line 8: the bridge ends for its new settings")
        server.wait_log(rb"line 8: bridge to #kab", 2)
        check(not kabtelnet.alive(first), "the old bridge still runs")

        # KAB.INI, which the bridge reads as a line of the chat: started again.
        edit(site, "KAB.INI", LINES="9")
        done = reload(server)
        check(b"note: KAB.INI's LINES is 9 instead of 8: callers in the chat since before" in done,
              "the grown LINES is not noted:\n" + done.decode(errors="replace"))
        server.wait_log(rb"line 8: the bridge ends for its new settings", 2)
        server.wait_log(rb"line 8: bridge to #kab", 3)

        # Moved to line 7: started there, line 8 out of the pool and free for a door.
        check(line_lockable(site, 7), "line 7 is locked before the bridge moves there")
        edit(site, "kabhost.ini", IRC_LINE="7")
        reload(server)
        server.wait_log(rb"line 7: bridge to #kab")
        server.wait_log(rb"line 8: out of the pool now")
        check(line_lockable(site, 8), "line 8 is still locked after the bridge left it")
        check(not line_lockable(site, 7), "the bridge's new line is not locked")
        talk(anna, [], "Die Bruecke zog um")
        stopped(server)
    except AssertionError as failure:
        raise failure_report(failure, callers, server, site) from None
    finally:
        for caller in callers:
            caller.hang_up()
        server.stop()
        site.remove()


def next_notification(notifications):
    """The next notification the server sends."""
    ready, _, _ = select.select([notifications.sock], [], [], DEADLINE)
    check(ready, "no notification after %r" % notifications.seen)
    message = notifications.sock.recv(4096).decode()
    notifications.seen.append(message)
    return message


def notified(kabhost, site_source, plugins):
    """Started by a socket unit: RELOADING=1 at the SIGHUP, READY=1 after it,
    the passed sockets kept."""
    activate = shutil.which("systemd-socket-activate")
    if activate is None:
        print("systemd-socket-activate is missing (package systemd): skipped")
        return
    site = Site(site_source, LINES="1-3", IDLE_SECONDS="1")
    notify_path = os.path.join(site.root, "notify")
    notifications = Notifications(notify_path)
    server = start(activate, kabhost, site, plugins, notify_path)
    callers = []
    try:
        anna = Caller(server.port, "xterm")
        callers.append(anna)
        notifications.wait(r"READY=1", "READY=1 at the start")
        login(anna, "Anna")
        join(anna, "Anna")
        notifications.wait(r"^STATUS=1 von 3 Lines belegt, 1 im Chat$", "of Anna in the chat")
        edit(site, "kabhost.ini", LINES="1-2")
        server.proc.send_signal(signal.SIGHUP)
        # Status lines may come between, READY=1 never before RELOADING=1.
        while True:
            message = next_notification(notifications)
            check("READY=1" not in message, "READY=1 before RELOADING=1: %r" % notifications.seen)
            if "RELOADING=1" in message:
                break
        check(re.search(r"^MONOTONIC_USEC=\d+$", message, re.M),
              "RELOADING=1 without MONOTONIC_USEC: %r" % message)
        while "READY=1" not in message:
            message = next_notification(notifications)
        check(re.search(r"^STATUS=1 von 2 Lines belegt, 1 im Chat$", message, re.M),
              "READY=1 without the new status: %r" % message)
        server.wait_log(rb"reloaded in \d+ ms")
        # The passed sockets stay the only ones; the site's address is named unused.
        check(re.search(rb"the telnet way in keeps the socket the service manager passed "
                        rb"\(127\.0\.0\.1:%d\); LISTEN = 127\.0\.0\.1:0 is not used" %
                        server.port, server.log), "the unused address is not named")
        check(len(re.findall(rb"listening on", server.log)) == 1, "a socket of its own opened")
        talk(anna, [], "Nach dem Neuladen")
        bert = Caller(server.port, "xterm")
        callers.append(bert)
        login(bert, "Bert")
        server.proc.send_signal(signal.SIGTERM)
        notifications.wait(r"STOPPING=1", "STOPPING=1")
        deadline = time.monotonic() + DEADLINE
        while server.proc.poll() is None and time.monotonic() < deadline:
            server._read_log(0.2)
        check(server.proc.poll() == 0, "the server did not stop in order: %r" %
              server.proc.poll())
    except AssertionError as failure:
        raise failure_report(failure, callers, server, site) from None
    finally:
        for caller in callers:
            caller.hang_up()
        if server.proc.poll() is None:
            server.proc.send_signal(signal.SIGTERM)
            try:
                server.proc.wait(DEADLINE)
            except subprocess.TimeoutExpired:
                server.proc.kill()
                server.proc.wait()
        notifications.sock.close()
        site.remove()


def main(kabhost, site_source, plugins):
    cases = (callers_stay, mistakes_refused, listeners_move, group_hang_up, flood, bridge,
             notified)
    chosen = os.environ.get("KAB_RELOAD_CASES")
    for case in cases:
        if chosen and case.__name__ not in chosen.split(","):
            continue
        case(kabhost, site_source, plugins)
        print("%s: ok" % case.__name__)
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
