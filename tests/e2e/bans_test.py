"""Bans, end to end: a banned address is turned away at connect on every way
in (telnet, SSH, the web, and the caller a trusted proxy names) with a
German notice before it gets a line; a
banned user only after the right password (a wrong one reads as any wrong
one), by the host's prompt and by SSH's password alike; a ban that has
ended lets the caller in; bans outlive a restart of the server. The bans
are made while the server runs, by kabhost ban through the server's control
socket; only a ban made in the past comes from account_tool, which runs the
same command at a time it is given.

usage: bans_test.py KABHOST SITE_DIR PLUGIN_DIR ACCOUNT_TOOL
"""

import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabssh  # noqa: E402
import kabtelnet  # noqa: E402
from kabtelnet import Caller, Server, Site  # noqa: E402

NOTICE = "Dein Zugang ist gesperrt"
WRONG = "Name oder Passwort falsch"


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class Sysop:
    """The sysop's commands on the site."""

    def __init__(self, kabhost, tool, site):
        self.kabhost = kabhost
        self.tool = tool
        self.site = site

    def run(self, *args, at=None, status=0):
        if at:
            line = [self.tool, self.site.dir, "--at", str(at)] + list(args)
        else:
            line = [self.kabhost] + list(args) + ["--site", self.site.dir]
        done = subprocess.run(line, capture_output=True, timeout=kabtelnet.DEADLINE)
        # The client says a refusal on stderr, as any command does.
        said = (done.stdout + done.stderr).decode(errors="replace")
        check(done.returncode == status,
              "%r: status %d, %r %r" % (args, done.returncode, said, done.stderr))
        return said


def greeted(server):
    caller = Caller(server.port, "xterm")
    caller.wait_text("Name: ")
    return caller


def raw_answer(port):
    """What a connection that sends nothing is told before the server hangs up."""
    got = b""
    with socket.create_connection(("127.0.0.1", port), timeout=kabtelnet.DEADLINE) as s:
        while True:
            try:
                chunk = s.recv(4096)
            except ConnectionResetError:
                break
            if not chunk:
                break
            got += chunk
    return got.decode(errors="replace")


def log_in(server, name, password):
    caller = greeted(server)
    caller.enter(name)
    caller.wait_text("Passwort: ")
    caller.enter(password)
    return caller


def address_ban(server, sysop):
    said = sysop.run("ban", "127.0.0.1", "30", "Störung", "der", "Leitung")
    check("banned the address 127.0.0.1 until" in said, said)
    caller = Caller(server.port, "xterm")
    caller.wait_text(NOTICE + " (bis ")
    caller.wait_text("Stoerung der Leitung")  # plain ASCII at the door
    caller.wait_closed()
    check("Name:" not in caller.text(), "a banned caller got the prompt")
    for way, port in (("SSH", server.ssh_port), ("web", server.web_port)):
        told = raw_answer(port)
        check(NOTICE in told and "Stoerung der Leitung" in told, "%s told %r" % (way, told))
        check(way != "web" or told.startswith("HTTP/1.1 503"), "the web told %r" % told)
    server.wait_log(rb"turned away: banned until \S+Z \(reason: St")
    listed = sysop.run("ban", "--list")
    check("127.0.0.1" in listed and "Störung der Leitung" in listed, listed)
    # A malformed address is a mistake, not a user, and bans nothing.
    said = sysop.run("ban", "300.1.1.1", status=1)
    check("no IPv4 or IPv6 address" in said, said)
    sysop.run("unban", "127.0.0.1")
    sysop.run("unban", "127.0.0.1", status=1)
    greeted(server).hang_up()


def user_ban(server, sysop):
    sysop.run("ban", "anna", "10", "Spam")
    caller = log_in(server, "Anna", "falsch")
    caller.wait_text(WRONG)
    check(NOTICE not in caller.text(), "a wrong password told of the ban")
    caller.hang_up()
    caller = log_in(server, "Anna", "geheim")
    caller.wait_text(NOTICE + " (bis ")
    caller.wait_text("Spam")
    caller.wait_closed()
    server.wait_log(rb"login: Anna is banned until \S+ \(reason: Spam\), turned away")
    server.wait_log(rb"call ends: banned user")
    # Logged in by SSH's own password, the session turns the caller away too.
    ssh = kabssh.SshCaller(server.ssh_port, "Anna", "geheim")
    ssh.wait_text(NOTICE)
    ssh.wait_closed()
    server.wait_log(rb"login: Anna is banned", count=2)
    # Somebody else is let in.
    caller = log_in(server, "Bert", "passwort")
    caller.wait_text("Deine Wahl")
    caller.hang_up()


def http_get(port, forwarded):
    """The answer to GET / through the trusted proxy on this machine."""
    request = ("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n"
               "X-Forwarded-For: %s\r\n\r\n" % (port, forwarded))
    got = b""
    with socket.create_connection(("127.0.0.1", port), timeout=kabtelnet.DEADLINE) as s:
        s.sendall(request.encode())
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            got += chunk
    return got.decode(errors="replace")


def proxy_ban(server, sysop):
    """The caller a trusted proxy names is checked when it is named."""
    sysop.run("ban", "198.51.100.0/24", "5", "Netz")
    told = http_get(server.web_port, "198.51.100.7")
    check(told.startswith("HTTP/1.1 503") and NOTICE in told and "Netz" in told, told)
    server.wait_log(rb"caller 198\.51\.100\.7 via 127\.0\.0\.1:\d+ \(web\) turned away: banned")
    told = http_get(server.web_port, "198.51.101.7")
    check(told.startswith("HTTP/1.1 200"), told[:200])
    sysop.run("unban", "198.51.100.0/24")


def ended_ban(server, sysop):
    sysop.run("unban", "Anna")
    # Made two hours ago for an hour: over.
    sysop.run("ban", "Anna", "60", "alt", at=int(time.time()) - 7200)
    check("no bans" in sysop.run("ban", "--list"), "an ended ban is listed")
    caller = log_in(server, "Anna", "geheim")
    caller.wait_text("Deine Wahl")
    check(NOTICE not in caller.text(), "an ended ban held")
    caller.hang_up()


def main(kabhost, site_source, plugins, tool):
    site = Site(site_source, LINES="1-3", USERS="users", CONNECT_BURST=50,
                WEB_TRUSTED_PROXIES="127.0.0.1")
    for name, password in (("Anna", b"geheim\n"), ("Bert", b"passwort\n")):
        subprocess.run([kabhost, "passwd", name, "--site", site.dir], check=True, input=password,
                       capture_output=True, timeout=kabtelnet.DEADLINE)
    sysop = Sysop(kabhost, tool, site)
    server = Server(kabhost, site, plugins)
    try:
        address_ban(server, sysop)
        user_ban(server, sysop)
        proxy_ban(server, sysop)
        ended_ban(server, sysop)
        # Bans outlive a restart of the server.
        sysop.run("ban", "Bert", "Neustart")
        check(server.stop() == 0, "server exit status")
        server = Server(kabhost, site, plugins)
        caller = log_in(server, "Bert", "passwort")
        caller.wait_text(NOTICE + " (auf Dauer): Neustart")
        caller.wait_closed()
        sysop.run("ban", "::ffff:127.0.0.1")  # the same caller as 127.0.0.1
        check(server.stop() == 0, "server exit status")
        server = Server(kabhost, site, plugins)
        caller = Caller(server.port, "xterm")
        caller.wait_text(NOTICE + " (auf Dauer).")
        caller.wait_closed()
        check(server.proc.poll() is None, "the server died")
    except AssertionError as failure:
        server._read_log(0.5)
        raise AssertionError("%s\n\nlog:\n%s" % (failure, server.log.decode(errors="replace")))
    finally:
        status = server.stop()
        site.remove()
        kabssh.remove_askpass()
    check(status == 0, "server exit status %d" % status)
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:5])
