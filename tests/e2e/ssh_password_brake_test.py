"""The brake on password guessing over SSH, with paramiko as the client and
loopback held to the address limits: once an address has failed three
times, each of its tries waits its turn, and a try whose turn comes after
the connection's LOGIN_SECONDS is never checked, however right its password;
the connection ends instead. So connections opened in parallel get their
passwords checked no faster than one a second (the brake's shortest
spacing), however many there are.

usage: ssh_password_brake_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import logging
import os
import re
import socket
import subprocess
import sys
import threading
import time

import paramiko

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabtelnet  # noqa: E402
from kabtelnet import Server, Site  # noqa: E402

LOGIN_SECONDS = 4
# Connections in the guessing round: the server lets an address have eight
# in the login at once, and the last one sends the right password.
WRONG_IN_PARALLEL = 7
# The brake's shortest spacing between two tries of one address.
SPACING = 1.0
logging.getLogger("paramiko").setLevel(logging.CRITICAL)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def connect(port):
    """A client after the key exchange."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=kabtelnet.DEADLINE)
    transport = paramiko.Transport(sock)
    transport.auth_timeout = LOGIN_SECONDS + kabtelnet.DEADLINE
    transport.start_client(timeout=kabtelnet.DEADLINE)
    return transport


def try_password(transport, user, password):
    """True when the server let the client in."""
    try:
        transport.auth_password(user, password, fallback=False)
        return transport.is_authenticated()
    except (paramiko.SSHException, EOFError, OSError):
        return False


def wait_closed(transport, what):
    deadline = time.monotonic() + LOGIN_SECONDS + kabtelnet.DEADLINE
    while transport.is_active() and time.monotonic() < deadline:
        time.sleep(0.05)
    check(not transport.is_active(), "%s: the connection was never ended" % what)
    transport.close()


def wrong_count(server):
    return len(re.findall(rb"login: wrong name or password", server.log))


def three_free_failures(server):
    transport = connect(server.ssh_port)
    for _ in range(3):
        check(not try_password(transport, "Anna", "falsch"), "a wrong password let it in")
    wait_closed(transport, "three wrong passwords")
    server.wait_log(rb"dropped: three wrong passwords")
    check(wrong_count(server) == 3, "not three wrong tries checked")
    # Gone from the server's count of the address's connections too.
    deadline = time.monotonic() + kabtelnet.DEADLINE
    while server.children() and time.monotonic() < deadline:
        time.sleep(0.05)
    check(server.children() == [], "processes left: %r" % server.children())


def guessing_round(server):
    """Wrong passwords on parallel connections, then the right one, booked
    after them: its turn comes after its deadline."""
    before = wrong_count(server)
    slowed = len(re.findall(rb"are slowed, this one waits", server.log))
    results = {}

    def guess(index):
        transport = connect(server.ssh_port)
        results[index] = try_password(transport, "Anna", "falsch")
        wait_closed(transport, "wrong password %d" % index)

    started = time.monotonic()
    threads = [threading.Thread(target=guess, args=(i,)) for i in range(WRONG_IN_PARALLEL)]
    for thread in threads:
        thread.start()
    # Every wrong try has its turn before the right one asks for one.
    server.wait_log(rb"are slowed, this one waits", slowed + WRONG_IN_PARALLEL)
    transport = connect(server.ssh_port)
    right_in = try_password(transport, "Anna", "geheim")
    check(not right_in, "the right password was checked before its turn")
    wait_closed(transport, "the right password past its turn")
    for thread in threads:
        thread.join(LOGIN_SECONDS + 2 * kabtelnet.DEADLINE)
    took = time.monotonic() - started
    server._read_log(0.5)
    check(not any(results.values()), "a wrong password let a client in")
    server.wait_log(rb"dropped: the turn of its password try would come after LOGIN_SECONDS")
    # Each checked try came at a turn of its own, a spacing after the one
    # before: no more of them than the round's time holds.
    checked = wrong_count(server) - before
    check(checked <= took / SPACING + 1,
          "%d wrong passwords checked in %.1f s, more than one per %.0f s" %
          (checked, took, SPACING))
    # The tries that were not checked each ended their connection.
    missed = len(re.findall(rb"dropped: the turn of its password try would come after", server.log))
    check(checked + missed == WRONG_IN_PARALLEL + 1,
          "%d checked and %d ended of %d tries" % (checked, missed, WRONG_IN_PARALLEL + 1))


def main(kabhost, site_source, plugins):
    site = Site(site_source, LINES="1-2", USERS="users", LOGIN_SECONDS=LOGIN_SECONDS,
                LIMIT_LOOPBACK="yes", CONNECT_BURST=1000, CONNECTS_PER_MINUTE=100000)
    subprocess.run([kabhost, "passwd", "Anna", "--site", site.dir], check=True,
                   input=b"geheim\n", capture_output=True)
    server = Server(kabhost, site, plugins)
    try:
        three_free_failures(server)
        guessing_round(server)
        check(not re.search(rb"line \d+: caller", server.log), "a line was taken")
        check(server.proc.poll() is None, "the server died")
    except AssertionError as failure:
        server._read_log(0.5)
        raise AssertionError("%s\n\nlog:\n%s" % (failure, server.log.decode(errors="replace")))
    finally:
        status = server.stop()
        site.remove()
    check(status == 0, "server exit status %d" % status)
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
