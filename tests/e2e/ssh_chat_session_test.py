"""SSH callers (Debian's OpenSSH client) and a telnet caller in one chat on
kabhost serve with a users file: the SSH name and password are the caller's,
so the host asks neither; names, passwords and lines with umlauts work both
ways, for a UTF-8 terminal and for a CP437 one (TERM=ansi); an SSH caller
who hangs up inside the chat leaves no NICKNAME or AVAIL file. A site without
a users file lets any SSH user in and asks "Name: " as over telnet; the
sysop's stop logs an SSH caller in the chat off in order; one who comes
when every line is taken is told so.

usage: ssh_chat_session_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabssh  # noqa: E402
import kabtelnet  # noqa: E402
from kabssh import SshCaller  # noqa: E402
from kabtelnet import Caller, Server, Site, failure_report, join, login  # noqa: E402

ESC = "\x1b"
PASSWORDS = {"Anna": "geheim", "Jörg": "grün-weiß", "Bert": "kennwort"}


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def set_passwords(kabhost, site):
    for name, password in PASSWORDS.items():
        subprocess.run([kabhost, "passwd", name, "--site", site.dir], check=True,
                       input=(password + "\n").encode(), capture_output=True)


def telnet_login(caller, name, password):
    caller.wait_text("Name: ")
    caller.enter(name)
    caller.wait_text("Passwort: ")
    caller.enter(password)
    caller.wait_text("Deine Wahl")


def with_users_file(kabhost, site_source, plugins):
    site = Site(site_source, IDLE_SECONDS=1, LINES="1-3", USERS="users")
    set_passwords(kabhost, site)
    server = Server(kabhost, site, plugins)
    callers = []
    try:
        # The SSH name is the name, in any case; the host asks nothing.
        anna = SshCaller(server.ssh_port, "anna", PASSWORDS["Anna"])
        callers.append(anna)
        anna.wait_text("Deine Wahl")
        check("Name:" not in anna.text() and "Passwort" not in anna.text(),
              "the host asked an SSH caller for name or password")
        server.wait_log(rb"line 1: 127\.0\.0\.1:\d+ \(SSH, SSH-2\.0-OpenSSH[^)]*\) TERM \"xterm\", "
                        rb"UTF-8 \(TERM\)")
        # A CP437 terminal, with a name and password with umlauts.
        jorg = SshCaller(server.ssh_port, "Jörg", PASSWORDS["Jörg"], term="ansi",
                         charset="cp437")
        callers.append(jorg)
        jorg.wait_text("Deine Wahl")
        check("Jörg" in jorg.text(), "the name with its umlaut on the menu")
        server.wait_log(rb"line 2: [^\n]*TERM \"ansi\", CP437 \(TERM\), BBS keys")
        bert = Caller(server.port, "xterm")
        callers.append(bert)
        telnet_login(bert, "Bert", PASSWORDS["Bert"])

        join(anna, "Anna")
        join(jorg, "Jörg")
        join(bert, "Bert")
        anna.wait_text("Bert auf Line 3 betritt den Chat")
        # Public lines with umlauts, SSH to telnet and back, both code pages.
        anna.enter("Grüße aus SSH, schön!")
        bert.wait_text("Anna    : Grüße aus SSH, schön!")
        jorg.wait_text("Anna    : Grüße aus SSH, schön!")
        bert.enter("Größe: 1 Maß")
        anna.wait_text("Bert    : Größe: 1 Maß")
        jorg.wait_text("Bert    : Größe: 1 Maß")
        jorg.enter("Übermorgen wieder")
        bert.wait_text("Jörg    : Übermorgen wieder")
        check(sorted(f for f in site.chat_files() if f.startswith(("AVAIL", "NICKNAME"))) ==
              ["AVAIL.1", "AVAIL.2", "AVAIL.3", "NICKNAME.1", "NICKNAME.2", "NICKNAME.3"],
              "presence files: %r" % site.chat_files())

        # Jörg's client dies inside the chat: his line logs off at once.
        jorg.hang_up()
        server.wait_log(rb"line 2: session ended")
        server.wait_log(rb"line 2: free")
        check("NICKNAME.2" not in site.chat_files() and "AVAIL.2" not in site.chat_files(),
              "line 2 cleaned: %r" % site.chat_files())

        # Anna leaves in order: the client ends when the call does.
        anna.type(ESC)
        anna.wait_text("Deine Wahl")
        anna.type("A")
        anna.wait_text("Auf Wiedersehen!")
        anna.wait_closed()
        server.wait_log(rb"line 1: free")
        bert.hang_up()
        server.wait_log(rb"line 3: free")
        left = [f for f in site.chat_files() if f not in ("HISTORY", "HISTORY.OLD")]
        check(left == [], "chat directory not empty: %r" % left)
    except AssertionError as failure:
        raise failure_report(failure, callers, server, site) from None
    finally:
        for caller in callers:
            caller.hang_up()
        status = server.stop()
        log = server.log.decode(errors="replace")
        site.remove()
    check(status == 0, "server exit status %d\n%s" % (status, log))
    for password in PASSWORDS.values():
        check(password not in log, "a password in the log")


def without_users_file(kabhost, site_source, plugins):
    """Any SSH user is let in and asked for the name; the sysop's stop logs
    a caller in the chat off in order."""
    site = Site(site_source, LINES="1-2", USERS="")
    server = Server(kabhost, site, plugins)
    callers = []
    stopped = False
    try:
        caller = SshCaller(server.ssh_port, "wer-auch-immer")
        callers.append(caller)
        login(caller, "Karla")
        check("Karla" in caller.text(), "the name typed is the caller's")
        join(caller, "Karla")
        check("NICKNAME.1" in site.chat_files(), "Karla in the chat")
        status = server.stop()
        stopped = True
        check(status == 0, "server exit status %d" % status)
        caller.wait_closed()
        check(b"line 1: the host is stopping" in server.log, "no orderly stop")
        left = [f for f in site.chat_files() if f.startswith(("AVAIL", "NICKNAME"))]
        check(left == [], "presence files after the stop: %r" % left)
    except AssertionError as failure:
        raise failure_report(failure, callers, server, site) from None
    finally:
        for caller in callers:
            caller.hang_up()
        if not stopped:
            server.stop()
        site.remove()


def pool_full(kabhost, site_source, plugins):
    """An SSH caller let in while every line is taken is told so and let go."""
    site = Site(site_source, LINES="1-1", USERS="")
    server = Server(kabhost, site, plugins)
    callers = []
    try:
        holder = Caller(server.port, "xterm")
        callers.append(holder)
        holder.wait_text("Name: ")
        late = SshCaller(server.ssh_port, "Spaet")
        callers.append(late)
        late.wait_text("Alle Leitungen sind belegt.")
        late.wait_closed()
        server.wait_log(rb"caller 127\.0\.0\.1:\d+ \(SSH\) turned away: pool full")
    except AssertionError as failure:
        raise failure_report(failure, callers, server, site) from None
    finally:
        for caller in callers:
            caller.hang_up()
        server.stop()
        site.remove()


def main(kabhost, site_source, plugins):
    try:
        with_users_file(kabhost, site_source, plugins)
        without_users_file(kabhost, site_source, plugins)
        pool_full(kabhost, site_source, plugins)
    finally:
        kabssh.remove_askpass()
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
