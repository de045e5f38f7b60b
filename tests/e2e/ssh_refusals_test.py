"""What the SSH way in refuses, tried with Debian's OpenSSH client against
kabhost serve with a users file: wrong passwords (three, then the connection
ends; the log names neither the user nor the password), and everything but a
shell with a pty: a command (exec), sftp, a shell without a pty, a forwarded
port. None of them ever holds a line.

usage: ssh_refusals_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabssh  # noqa: E402
import kabtelnet  # noqa: E402
from kabssh import run_client  # noqa: E402
from kabtelnet import Server, Site  # noqa: E402


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def wrong_passwords(server):
    started = time.monotonic()
    status, said = run_client(server.ssh_port, "Anna", "falsch", options=["-tt"])
    took = time.monotonic() - started
    check(status != 0, "a wrong password let the client in: %s" % said)
    server.wait_log(rb"login: wrong name or password \(try 3 of 3\)")
    server.wait_log(rb"dropped: three wrong passwords")
    check(len(re.findall(rb"wrong name or password", server.log)) == 3,
          "not exactly three tries before the end")
    # Each wrong password costs its pause before the answer.
    check(took >= 3.0, "three wrong passwords answered in %.1f s" % took)
    lowered = server.log.lower()
    check(b"anna" not in lowered and b"falsch" not in lowered, "name or password in the log")


def not_a_shell_with_a_pty(server):
    cases = [
        ("exec", dict(command=["echo", "geheimnis"]), "exec request failed"),
        ("exec with a pty", dict(options=["-tt"], command=["echo", "geheimnis"]),
         "exec request failed"),
        ("sftp", dict(program="sftp", stdin=b"ls\n"), "subsystem request failed"),
        ("shell without pty", dict(options=["-T"]), "shell request failed"),
        ("forwarded port", dict(options=["-W", "127.0.0.1:%d" % server.port]),
         "forwarding failed"),
    ]
    for name, how, told in cases:
        status, said = run_client(server.ssh_port, "Anna", "geheim", **how)
        check(status != 0, "%s was served: %s" % (name, said))
        check(told in said, "%s: the client said %r" % (name, said))
        check("geheimnis" not in said, "%s ran a command" % name)


def main(kabhost, site_source, plugins):
    site = Site(site_source, LINES="1-2", USERS="users", LOGIN_SECONDS=5)
    subprocess.run([kabhost, "passwd", "Anna", "--site", site.dir], check=True,
                   input=b"geheim\n", capture_output=True)
    server = Server(kabhost, site, plugins)
    try:
        wrong_passwords(server)
        not_a_shell_with_a_pty(server)
        server._read_log(0.5)
        check(not re.search(rb"line \d+: caller", server.log), "a line was taken")
        check(server.proc.poll() is None, "the server died")
        deadline = time.monotonic() + kabtelnet.DEADLINE
        while server.children() and time.monotonic() < deadline:
            time.sleep(0.05)
        check(server.children() == [], "processes left: %r" % server.children())
        check(not [f for f in site.chat_files() if f.startswith(("AVAIL", "NICKNAME"))],
              "presence files: %r" % site.chat_files())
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
    main(*sys.argv[1:4])
