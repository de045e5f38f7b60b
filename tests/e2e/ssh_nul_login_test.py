"""Names and passwords with a NUL in them over SSH (paramiko as the client,
which sends whatever bytes it is given): "Anna\\0root" with Anna's password
must not log in as Anna, nor "geheim\\0x" pass for "geheim", by the method
"password" or keyboard-interactive. The right name and password still get
in by both, and the refusals are logged as such.

usage: ssh_nul_login_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import logging
import os
import re
import socket
import subprocess
import sys

import paramiko

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabtelnet  # noqa: E402
from kabtelnet import Server, Site  # noqa: E402

logging.getLogger("paramiko").setLevel(logging.CRITICAL)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def logged_in(port, method, user, password):
    """True when the server let the client in by method ("password" or
    "keyboard-interactive")."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=kabtelnet.DEADLINE)
    transport = paramiko.Transport(sock)
    transport.auth_timeout = kabtelnet.DEADLINE
    try:
        transport.start_client(timeout=kabtelnet.DEADLINE)
        if method == "password":
            transport.auth_password(user, password, fallback=False)
        else:
            transport.auth_interactive(user, lambda title, text, prompts: [password] * len(prompts))
        return transport.is_authenticated()
    except (paramiko.SSHException, EOFError, OSError):
        return False
    finally:
        transport.close()


CASES = [
    # (what, user, password, let in)
    ("right name and password", "Anna", "geheim", True),
    ("a NUL and more after the name", "Anna\x00root", "geheim", False),
    ("a NUL at the end of the name", "Anna\x00", "geheim", False),
    ("a NUL and more after the password", "Anna", "geheim\x00x", False),
    ("a NUL at the end of the password", "Anna", "geheim\x00", False),
    ("umlauts are no NUL", "J\u00f6rg", "gr\u00fcn", True),
]


def main(kabhost, site_source, plugins):
    site = Site(site_source, LINES="1-2", USERS="users", LOGIN_SECONDS=20)
    for name, password in (("Anna", "geheim"), ("J\u00f6rg", "gr\u00fcn")):
        subprocess.run([kabhost, "passwd", name, "--site", site.dir], check=True,
                       input=(password + "\n").encode(), capture_output=True)
    server = Server(kabhost, site, plugins)
    try:
        refused = 0
        for method in ("password", "keyboard-interactive"):
            for what, user, password, let_in in CASES:
                got = logged_in(server.ssh_port, method, user, password)
                check(got == let_in, "%s by %s: %s" % (what, method,
                                                        "let in" if got else "refused"))
                refused += not let_in
        server.wait_log(rb"login: a name or password with a NUL character in it, refused",
                        refused)
        check(b"wrong name or password" not in server.log,
              "a try with a NUL was checked as a password")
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
