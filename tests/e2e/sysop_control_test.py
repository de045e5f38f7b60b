"""The sysop's commands on a running kabhost serve, through its control
socket, with real telnet callers: who (plain and JSON) with callers at the
login, at the menu and in the chat; say into the room (every window, the
history, IRC through the bridge); kick with its notice, the farewell and the
call's end in order; the refusals (status 1, nothing changed); the socket's
mode and group, a user outside the group refused; the stale socket of a
killed server replaced; stop --in with its warnings and the stop.

usage: sysop_control_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabtelnet  # noqa: E402
from kabtelnet import Caller, Server, Site, join, login  # noqa: E402
from kabirc import IrcUser, Ngircd  # noqa: E402

SOCKET = "kabhost.sock"


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def sysop(kabhost, site, *args, prefix=()):
    """Runs kabhost COMMAND ... --site; returns (status, stdout, stderr)."""
    done = subprocess.run([*prefix, kabhost, *args, "--site", site.dir], capture_output=True,
                          text=True, timeout=kabtelnet.DEADLINE, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout, done.stderr


def who(kabhost, site):
    status, out, err = sysop(kabhost, site, "who", "--json")
    check(status == 0, "who --json: %d %s" % (status, err))
    return {row["line"]: row for row in json.loads(out)}


def wait_until(predicate, what):
    deadline = time.monotonic() + kabtelnet.DEADLINE
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("never: " + what)
        time.sleep(0.1)


def history(site):
    path = os.path.join(site.dir, "CHAT", "HISTORY")
    try:
        with open(path, "rb") as f:
            return f.read().decode("cp437")
    except OSError:
        return ""


def line_of(server, name):
    """The line the log gave the caller who logged in as name."""
    server.wait_log(rb"line (\d+): login: " + name.encode())
    return int(re.findall(rb"line (\d+): login: " + name.encode(), server.log)[-1])


def calls(kabhost, site_source, plugins):
    """who, say, kick and the refusals on one server with four callers."""
    site = Site(site_source, LINES="1-5")
    server = Server(kabhost, site, plugins)
    callers = []
    try:
        anna = Caller(server.port)
        callers.append(anna)
        login(anna, "Anna")
        join(anna, "Anna")
        bert = Caller(server.port)
        callers.append(bert)
        login(bert, "Bert")
        join(bert, "Bert")
        dora = Caller(server.port)
        callers.append(dora)
        login(dora, "Dora")
        cara = Caller(server.port)
        callers.append(cara)
        cara.wait_text("Name: ")
        lines = {name: line_of(server, name) for name in ("Anna", "Bert", "Dora")}

        # who: every line in use with where its caller is.
        rows = who(kabhost, site)
        check(len(rows) == 4, "who: %r" % rows)
        for row in rows.values():
            check(set(row) == {"line", "way", "address", "user", "nickname", "where", "idle"},
                  "keys: %r" % row)
            check(row["way"] == "telnet" and row["address"] == "127.0.0.1", "row: %r" % row)
        check(rows[lines["Anna"]]["where"] == "chat" and rows[lines["Anna"]]["nickname"] == "Anna",
              "Anna: %r" % rows)
        check(rows[lines["Bert"]]["where"] == "chat" and rows[lines["Bert"]]["user"] == "Bert",
              "Bert: %r" % rows)
        check(rows[lines["Dora"]]["where"] == "menu" and rows[lines["Dora"]]["nickname"] == "",
              "Dora: %r" % rows)
        cara_line = (set(rows) - set(lines.values())).pop()
        check(rows[cara_line]["where"] == "login" and rows[cara_line]["user"] == "",
              "Cara: %r" % rows)
        status, out, err = sysop(kabhost, site, "who")
        check(status == 0, "who: %s" % err)
        table = out.splitlines()
        check(table[0].split() == ["LINE", "WAY", "ADDRESS", "USER", "NICKNAME", "WHERE", "IDLE"],
              out)
        check(table[-1] == "4 of 5 lines in use", out)
        check(any(r.split()[:6] == [str(lines["Dora"]), "telnet", "127.0.0.1", "Dora", "-", "menu"]
                  for r in table), out)

        # Idle seconds grow while Dora types nothing, and start again at a key.
        wait_until(lambda: who(kabhost, site)[lines["Dora"]]["idle"] >= 2, "Dora idle 2 s")
        anna.type("x")
        wait_until(lambda: who(kabhost, site)[lines["Anna"]]["idle"] <= 1, "Anna's key seen")
        check(who(kabhost, site)[lines["Dora"]]["idle"] >= 2, "Dora's idle time went back")

        # say: a public line from SYSOP in both windows and in the history.
        status, out, err = sysop(kabhost, site, "say", "Hallo", "vom", "Sysop", "ÄÖÜ")
        check(status == 0 and "sent to 2 lines" in out, "say: %d %r %r" % (status, out, err))
        for caller in (anna, bert):
            caller.wait_text("SYSOP   : Hallo vom Sysop \u00c4\u00d6\u00dc")
        wait_until(lambda: "SYSOP   : Hallo vom Sysop \u00c4\u00d6\u00dc" in history(site),
                   "say in the history")

        # The refusals: status 1, a clear message, nothing changed.
        before = {n: {k: v for k, v in r.items() if k != "idle"}
                  for n, r in who(kabhost, site).items()}
        files = site.chat_files()
        refused = [
            (("kick", "4" if 4 not in rows else "5"), "is free"),
            (("kick", "abc"), "no line number"),
            (("kick", "1000"), "no line number"),
            (("kick", "-1"), "no line number"),
            (("kick", "9"), "none of this server's lines"),
            (("kick",), "usage"),
            (("kick", str(lines["Bert"]), "x" * 70), "at most 69"),
            (("say",), "no text"),
            (("say", "   "), "no text"),
            (("say", "x" * 70), "at most 69"),
            (("say", "a\tb"), "control character"),
            (("stop", "--in", "0"), "whole seconds"),
            (("stop", "--in", "abc"), "whole seconds"),
            (("stop", "--in", "86401"), "whole seconds"),
            (("stop", "--cancel"), "no stop is pending"),
            (("stop", "--now"), "usage"),
            (("who", "--xml"), "usage"),
        ]
        for args, message in refused:
            status, out, err = sysop(kabhost, site, *args)
            check(status == 1 and message in err, "%r: %d %r %r" % (args, status, out, err))
        check(site.chat_files() == files, "the refusals changed the chat directory")
        after = {n: {k: v for k, v in r.items() if k != "idle"}
                 for n, r in who(kabhost, site).items()}
        check(after == before, "the refusals changed the lines: %r %r" % (before, after))
        check(b"logs" not in server.log and server.proc.poll() is None, "a refusal acted")

        # kick: the caller reads why, the room sees the farewell once, the call
        # ends in order and the log tells it.
        status, out, err = sysop(kabhost, site, "kick", str(lines["Bert"]), "Bitte", "Pause")
        check(status == 0 and "Bert" in out, "kick: %d %r %r" % (status, out, err))
        bert.wait_text("Du wirst vom Sysop abgemeldet: Bitte Pause")
        bert.wait_closed()
        anna.wait_text("Bert verl\u00e4\u00dft den Chat")
        server.wait_log(rb"line %d: session ended \(exit 0\)" % lines["Bert"])
        anna.pump(0.5)
        check(anna.text().count("Bert verl\u00e4\u00dft den Chat") == 1, anna.text())
        check("NICKNAME.%d" % lines["Bert"] not in site.chat_files(), site.chat_files())
        check("AVAIL.%d" % lines["Bert"] not in site.chat_files(), site.chat_files())
        check(re.search(rb"line %d: the sysop logs Bert off \(Bitte Pause\)" % lines["Bert"],
                        server.log), server.log.decode(errors="replace"))
        check(lines["Bert"] not in who(kabhost, site), "Bert's line still in use")
        # Kicked at the menu, without a reason.
        status, out, err = sysop(kabhost, site, "kick", str(lines["Dora"]))
        check(status == 0, "kick Dora: %r" % err)
        dora.wait_text("Du wirst vom Sysop abgemeldet.")
        dora.wait_closed()
        status, out, err = sysop(kabhost, site, "kick", str(lines["Dora"]))
        check(status == 1 and "is free" in err, "a second kick: %d %r" % (status, err))
    except AssertionError as failure:
        raise kabtelnet.failure_report(failure, callers, server, site)
    finally:
        server.stop()
        site.remove()


def socket_and_refusals(kabhost, site_source, plugins):
    """The socket's mode and group; a user outside the group; no server; a
    stale socket after kill -9; a file of its name that is no socket."""
    site = Site(site_source, LINES="1-2")
    path = os.path.join(site.dir, SOCKET)
    try:
        status, out, err = sysop(kabhost, site, "who")
        check(status == 1 and "no server runs on the site" in err, "no server: %r" % err)
        server = Server(kabhost, site, plugins)
        try:
            st = os.lstat(path)
            check(stat.S_ISSOCK(st.st_mode), "no socket")
            check(stat.S_IMODE(st.st_mode) == 0o660, "mode %o" % stat.S_IMODE(st.st_mode))
            check(st.st_gid == os.stat(site.dir).st_gid, "group %d" % st.st_gid)
            if os.geteuid() == 0:
                # Only the socket's mode stands in the way (the folders let
                # everyone through).
                os.chmod(site.root, 0o711)
                os.chmod(site.dir, 0o711)
                status, out, err = sysop(kabhost, site, "say", "von nobody", prefix=(
                    "setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"))
                check(status == 1 and "not allowed" in err, "nobody: %d %r" % (status, err))
                check("von nobody" not in history(site), "nobody's line reached the room")
                # The same user as a member of the site's group gets in.
                status, out, err = sysop(kabhost, site, "who", prefix=(
                    "setpriv", "--reuid", "nobody", "--regid", "nogroup",
                    "--groups", str(os.stat(site.dir).st_gid)))
                check(status == 0 and "lines in use" in out, "a group member: %d %r" % (status, err))
            else:
                print("not root: the refusal of a user outside the group is not tried")
            caller = Caller(server.port)
            login(caller, "Anna")
            # kill -9: the lines log off by themselves, the socket stays.
            server.proc.kill()
            server.proc.wait()
            caller.wait_closed()
            wait_until(lambda: not server.line_processes(), "the lines to end")
            check(stat.S_ISSOCK(os.lstat(path).st_mode), "the killed server's socket went")
            status, out, err = sysop(kabhost, site, "who")
            check(status == 1 and "no server runs on the site" in err, "dead: %r" % err)
        finally:
            server.stop()
        server = Server(kabhost, site, plugins)
        try:
            check(b"removed the control socket" in server.log, server.log.decode())
            status, out, err = sysop(kabhost, site, "who")
            check(status == 0 and out.endswith("0 of 2 lines in use\n"), "who: %r %r" % (out, err))
        finally:
            status = server.stop()
        check(status == 0 and not os.path.lexists(path), "the stop left the socket")
        # Anything but a socket of that name is left alone and the start refused.
        with open(path, "w") as f:
            f.write("keep me\n")
        proc = subprocess.run([kabhost, "serve", "--site", site.dir, "--listen", "127.0.0.1:0",
                               "--ssh-listen", "", "--web-listen", ""], capture_output=True,
                              timeout=kabtelnet.DEADLINE, env=dict(os.environ,
                                                                   KAB_PLUGIN_DIR=plugins))
        check(proc.returncode == 1 and b"is there but is no socket" in proc.stderr,
              proc.stderr.decode())
        status, out, err = sysop(kabhost, site, "check")
        check(status == 1 and "kabhost.sock is there but is no socket" in out, out)
        with open(path) as f:
            check(f.read() == "keep me\n", "the file was changed")
    finally:
        site.remove()


def bridge(kabhost, site_source, plugins):
    """say reaches the IRC channel through the bridge; who shows the bridge;
    its line can't be kicked."""
    irc = Ngircd("irc.kab.invalid")
    site = Site(site_source, LINES="1-2", IRC_SERVER="127.0.0.1:%d" % irc.port,
                IRC_CHANNEL="#kab", IRC_LINE="8", IRC_NICK="KAB-Test")
    server = None
    try:
        carla = IrcUser(irc.port, "carla")
        server = Server(kabhost, site, plugins)
        carla.wait_line(rb"^:KAB-Test\S* JOIN ")
        wait_until(lambda: who(kabhost, site).get(8, {}).get("nickname"), "the bridge in the chat")
        row = who(kabhost, site)[8]
        check(row["way"] == "irc" and row["where"] == "bridge", "bridge row: %r" % row)
        status, out, err = sysop(kabhost, site, "say", "Hallo", "IRC")
        check(status == 0, "say: %r" % err)
        carla.wait_message(lambda n, t: n == "KAB-Test" and t == "<SYSOP> Hallo IRC",
                           "the sysop's line")
        status, out, err = sysop(kabhost, site, "kick", "8")
        check(status == 1 and "bridge" in err, "kick the bridge: %d %r" % (status, err))
        carla.close()
    finally:
        if server:
            server.stop()
        irc.stop()
        irc.remove()
        site.remove()


def stop_in(kabhost, site_source, plugins):
    """stop --in warns the room and the menu, a second one replaces the
    first, --cancel calls it off, and at the time the server stops."""
    site = Site(site_source, LINES="1-3")
    server = Server(kabhost, site, plugins)
    callers = []
    try:
        anna = Caller(server.port)
        callers.append(anna)
        login(anna, "Anna")
        join(anna, "Anna")
        dora = Caller(server.port)
        callers.append(dora)
        login(dora, "Dora")
        status, out, err = sysop(kabhost, site, "stop", "--in", "600")
        check(status == 0, "stop --in 600: %r" % err)
        anna.wait_text("SYSOP   : Die Mailbox wird in 10 Minuten beendet.")
        dora.wait_text("*** Die Mailbox wird in 10 Minuten beendet. ***")
        status, out, err = sysop(kabhost, site, "stop", "--cancel")
        check(status == 0, "cancel: %r" % err)
        anna.wait_text("SYSOP   : Die Mailbox wird doch nicht beendet.")
        dora.wait_text("*** Die Mailbox wird doch nicht beendet. ***")
        status, out, err = sysop(kabhost, site, "stop", "--in", "3600")
        check(status == 0, "stop --in 3600: %r" % err)
        status, out, err = sysop(kabhost, site, "stop", "--in", "3", "Neustart für ein Update")
        check(status == 0 and "instead of the stop asked for before" in out, out)
        anna.wait_text("SYSOP   : Neustart f\u00fcr ein Update")
        dora.wait_text("*** Die Mailbox wird in 3 Sekunden beendet. Neustart f\u00fcr ein Update ***")
        # Dora still uses the menu after the notice.
        check(dora.text().rstrip().endswith("Deine Wahl:"), dora.text())
        deadline = time.monotonic() + kabtelnet.DEADLINE
        while server.proc.poll() is None and time.monotonic() < deadline:
            server._read_log(0.2)
        check(server.proc.poll() == 0, "the server did not stop by itself")
        for caller in callers:
            caller.wait_closed()
        check("Die Mailbox wird jetzt beendet" in dora.text(), dora.text())
        server.stop()
        check(b"stopping as the sysop asked" in server.log, server.log.decode(errors="replace"))
        check(server.log.count(b"session ended (exit 0)") == 2, server.log.decode())
        check(not os.path.lexists(os.path.join(site.dir, SOCKET)), "the socket stayed")
    except AssertionError as failure:
        raise kabtelnet.failure_report(failure, callers, server, site)
    finally:
        server.stop()
        site.remove()


def stop_now(kabhost, site_source, plugins):
    """stop without --in: at once, as SIGTERM."""
    site = Site(site_source, LINES="1-2")
    server = Server(kabhost, site, plugins)
    try:
        caller = Caller(server.port)
        login(caller, "Anna")
        status, out, err = sysop(kabhost, site, "stop")
        check(status == 0 and "stops now" in out, "stop: %d %r %r" % (status, out, err))
        caller.wait_text("Die Mailbox wird jetzt beendet - bis bald!")
        caller.wait_closed()
        deadline = time.monotonic() + kabtelnet.DEADLINE
        while server.proc.poll() is None and time.monotonic() < deadline:
            server._read_log(0.2)
        check(server.proc.poll() == 0, "the server did not stop")
    finally:
        server.stop()
        site.remove()


def full_disk(kabhost, site_source, plugins):
    """say on a site whose disk is full: status 1 and why; once there is room, it goes."""
    if os.geteuid() != 0:
        print("not root: the full disk is not tried")
        return
    site = Site(site_source, LINES="1-2")
    disk = os.path.join(site.root, "disk")
    os.mkdir(disk)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", disk], check=True)
    server = None
    try:
        shutil.copytree(site.dir, os.path.join(disk, "site"))
        site.dir = os.path.join(disk, "site")
        server = Server(kabhost, site, plugins)
        caller = Caller(server.port)
        login(caller, "Anna")
        join(caller, "Anna")
        filler = os.path.join(disk, "filler")
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        status, out, err = sysop(kabhost, site, "say", "Platte voll")
        check(status == 1 and "voll" in out + err, "say on a full disk: %d %r %r" % (status, out, err))
        os.unlink(filler)
        status, out, err = sysop(kabhost, site, "say", "wieder Platz")
        check(status == 0, "say after the disk has room: %d %r %r" % (status, out, err))
        caller.wait_text("SYSOP   : wieder Platz")
    finally:
        if server:
            server.stop()
        subprocess.run(["umount", disk])
        site.remove()


def main(kabhost, site_source, plugins):
    # Help works without a server.
    for command in ("who", "say", "kick", "stop", "ban", "unban", "users"):
        done = subprocess.run([kabhost, command, "--help"], capture_output=True, text=True,
                              timeout=kabtelnet.DEADLINE)
        check(done.returncode == 0 and done.stdout.startswith("usage: kabhost " + command),
              "%s --help: %r" % (command, done))
    calls(kabhost, site_source, plugins)
    socket_and_refusals(kabhost, site_source, plugins)
    stop_in(kabhost, site_source, plugins)
    stop_now(kabhost, site_source, plugins)
    full_disk(kabhost, site_source, plugins)
    if os.path.exists("/usr/sbin/ngircd"):
        bridge(kabhost, site_source, plugins)
    else:
        print("no ngircd: the bridge's part is not tried")
    print("ok")


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    main(*sys.argv[1:4])
