"""A server started as root serves as the RUN_AS user: the port is bound
first, then every line process that reads a caller's bytes runs as that user
and can't become root again; a user that does not exist, or a site that user
can't write, stops the start with a clear message; without RUN_AS the start
as root is warned about. Runs only as root (skipped otherwise).

usage: telnet_run_as_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import os
import pwd
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabtelnet  # noqa: E402
from kabtelnet import Caller, Server, Site  # noqa: E402

SKIPPED = 77


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def ids(pid):
    """The real, effective, saved and file-system uids and gids of pid."""
    with open("/proc/%d/status" % pid) as f:
        status = f.read()
    uids = re.search(r"^Uid:\s+(.*)$", status, re.M).group(1).split()
    gids = re.search(r"^Gid:\s+(.*)$", status, re.M).group(1).split()
    capabilities = re.search(r"^CapEff:\s+(\w+)$", status, re.M).group(1)
    return [int(u) for u in uids], [int(g) for g in gids], int(capabilities, 16)


def open_site(site, writable):
    """Lets another user reach the site copy, and write it when writable."""
    os.chmod(site.root, 0o755)
    for folder, dirs, files in os.walk(site.dir):
        for name in dirs:
            os.chmod(os.path.join(folder, name), 0o777 if writable else 0o755)
        for name in files:
            os.chmod(os.path.join(folder, name), 0o666 if writable else 0o644)
    os.chmod(site.dir, 0o777 if writable else 0o755)


def serves_as_nobody(kabhost, site_source, plugins):
    nobody = pwd.getpwnam("nobody")
    site = Site(site_source, RUN_AS="nobody")
    open_site(site, writable=True)
    server = Server(kabhost, site, plugins)
    caller = None
    try:
        check(b"serving as nobody" in server.log, "no note of the user:\n%r" % server.log)
        caller = Caller(server.port, "xterm")
        caller.wait_text("Name: ")
        server.wait_log(rb"\(process \d+\)")
        lines = server.line_processes()
        check(len(lines) == 1, "line processes: %r" % lines)
        for pid in [server.proc.pid] + lines:
            uids, gids, capabilities = ids(pid)
            check(uids == [nobody.pw_uid] * 4, "process %d uids %r" % (pid, uids))
            check(gids == [nobody.pw_gid] * 4, "process %d gids %r" % (pid, gids))
            check(capabilities == 0, "process %d keeps capabilities %x" % (pid, capabilities))
        inbox = os.stat(os.path.join(site.dir, "CHAT", "LINE1"))
        check(inbox.st_uid == nobody.pw_uid, "inbox owned by %d" % inbox.st_uid)
        check(inbox.st_mode & 0o007 == 0, "inbox mode %o" % inbox.st_mode)
        key = os.stat(os.path.join(site.dir, "ssh_host_ed25519_key"))
        check(key.st_uid == nobody.pw_uid and key.st_mode & 0o777 == 0o600,
              "SSH host key owned by %d, mode %o" % (key.st_uid, key.st_mode))
    finally:
        if caller:
            caller.hang_up()
        server.stop()
        site.remove()


def refused(kabhost, site_source, plugins):
    cases = [
        ("kabnosuchuser", True, b"who does not exist"),
        ("nobody", False, b"is not writable by the user nobody"),
    ]
    for user, writable, told in cases:
        site = Site(site_source, RUN_AS=user)
        try:
            open_site(site, writable)
            status, log = kabtelnet.run_serve(kabhost, site, plugins)
            check(status not in (None, 0), "%s: started (%r):\n%r" % (user, status, log))
            check(told in log, "%s: no clear message:\n%r" % (user, log))
            check(b"listening on" not in log, "%s: listened:\n%r" % (user, log))
        finally:
            site.remove()


def warns_without_user(kabhost, site_source, plugins):
    site = Site(site_source)
    server = Server(kabhost, site, plugins)
    try:
        check(b"warning: running as root" in server.log, "no warning:\n%r" % server.log)
    finally:
        server.stop()
        site.remove()


def main(kabhost, site_source, plugins):
    if os.geteuid() != 0:
        print("skipped: serving as another user needs a start as root")
        return SKIPPED
    serves_as_nobody(kabhost, site_source, plugins)
    refused(kabhost, site_source, plugins)
    warns_without_user(kabhost, site_source, plugins)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
