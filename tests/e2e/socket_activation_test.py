"""kabhost serve started the way systemd's socket unit starts it: under
systemd-socket-activate, which binds the telnet, SSH and web sockets itself
and hands them over by name (LISTEN_FDS, LISTEN_FDNAMES), with a socket of
an unknown name among them, and with NOTIFY_SOCKET naming a datagram socket
of this test. The server must serve callers on the sockets it was given
(and open none of its own for those ways in), leave the unknown one alone,
say READY=1 once it listens, keep STATUS= current with the lines in use
and the callers in the chat, and say STOPPING=1 on SIGTERM. The server runs as the unit's
MemoryDenyWriteExecute=yes has it (no memory both writable and executable,
PR_SET_MDWE, where the kernel has it), so the plug-ins' dlopen is shown to
live with it.

usage: socket_activation_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import ctypes
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabtelnet  # noqa: E402
from kabirc import free_port  # noqa: E402
from kabssh import SshCaller, remove_askpass  # noqa: E402
from kabtelnet import DEADLINE, Caller, Site, failure_report, join, login  # noqa: E402
from kabweb import WebCaller  # noqa: E402

SKIP = 77
NAMES = ["telnet", "ssh", "web", "gopher"]
PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN = 65, 1


def deny_write_execute():
    """What MemoryDenyWriteExecute=yes does, for this process and what it
    starts (kept across execve); nothing on a kernel without it."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class ActivatedServer(kabtelnet.Server):
    """systemd-socket-activate with a socket per name in NAMES on free
    loopback ports; it starts kabhost serve at the first connection. The
    site's own addresses are any free port, so that a socket the server
    opened itself would show in its log as one more."""

    def __init__(self, activate, kabhost, site, plugins, notify_path):
        self.ports = [free_port() for _ in NAMES]
        command = [activate]
        for port in self.ports:
            command += ["-l", "127.0.0.1:%d" % port]
        command += ["--fdname=" + ":".join(NAMES),
                    "-E", "NOTIFY_SOCKET=" + notify_path, "-E", "KAB_PLUGIN_DIR=" + plugins,
                    "-E", "PATH=" + os.environ.get("PATH", "/usr/bin:/bin"),
                    kabhost, "serve", "--site", site.dir, "--listen", "127.0.0.1:0",
                    "--ssh-listen", "127.0.0.1:0", "--web-listen", "127.0.0.1:0"]
        self.proc = subprocess.Popen(command, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     preexec_fn=deny_write_execute)
        self.log = b""
        deadline = time.monotonic() + DEADLINE
        while len(re.findall(rb"Listening on ", self.log)) < len(NAMES):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise OSError("systemd-socket-activate did not listen:\n" +
                              self.log.decode(errors="replace"))
            self._read_log(0.2)
        self.port, self.ssh_port, self.web_port, self.other_port = self.ports


class Notifications:
    """The datagram socket the server's notifications reach."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.seen = []

    def wait(self, pattern, what):
        """Waits for a notification matching pattern (a regex); returns it."""
        deadline = time.monotonic() + DEADLINE
        for message in self.seen:
            if re.search(pattern, message):
                return message
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.sock], [], [], 0.2)
            if ready:
                message = self.sock.recv(4096).decode()
                self.seen.append(message)
                if re.search(pattern, message):
                    return message
        raise AssertionError("no notification %s; got %r" % (what, self.seen))


def start(activate, kabhost, site, plugins, notify_path):
    """The server under systemd-socket-activate; a port taken between its
    choice and the bind is chosen anew (bounded)."""
    for attempt in range(5):
        try:
            return ActivatedServer(activate, kabhost, site, plugins, notify_path)
        except OSError as failure:
            if attempt == 4 or b"in use" not in str(failure).encode():
                raise
    raise AssertionError("unreachable")


def main(kabhost, site_source, plugins):
    activate = shutil.which("systemd-socket-activate")
    if activate is None:
        print("systemd-socket-activate is missing (package systemd): skipped")
        return SKIP
    site = Site(site_source, IDLE_SECONDS=1, LINES="1-4")
    notify_path = os.path.join(site.root, "notify")
    notifications = Notifications(notify_path)
    server = start(activate, kabhost, site, plugins, notify_path)
    callers = []
    try:
        # The first connection starts the server; it waits in the backlog.
        anna = Caller(server.port, "xterm")
        callers.append(anna)
        ready = notifications.wait(r"READY=1", "READY=1")
        check(re.search(r"STATUS=0 von 4 Lines belegt, 0 im Chat", ready),
              "READY=1 without the status: %r" % ready)
        login(anna, "Anna")
        join(anna, "Anna")
        notifications.wait(r"^STATUS=1 von 4 Lines belegt, 1 im Chat$", "of one line in the chat")

        bert = SshCaller(server.ssh_port, "bert")
        callers.append(bert)
        login(bert, "Bert")
        join(bert, "Bert")
        anna.wait_text("Bert auf Line 2 betritt den Chat")
        notifications.wait(r"^STATUS=2 von 4 Lines belegt, 2 im Chat$", "of two in the chat")

        cara = WebCaller(server.web_port)
        callers.append(cara)
        login(cara, "Cara")
        notifications.wait(r"^STATUS=3 von 4 Lines belegt, 2 im Chat$", "of a third line")

        # The passed sockets are the only ones: none opened for the site's
        # addresses, the unknown one closed and named.
        server.wait_log(rb"listening on .*, lines 1-4")
        served = re.search(rb"listening on (.*), lines 1-4", server.log)
        check(served, "no listening line:\n" + server.log.decode(errors="replace"))
        expected = "127.0.0.1:%d (telnet), 127.0.0.1:%d (SSH), 127.0.0.1:%d (web)" % (
            server.port, server.ssh_port, server.web_port)
        check(served.group(1).decode() == expected,
              "serves %r, not the passed sockets %r" % (served.group(1), expected))
        check(b"taking the sockets the service manager passed: telnet, ssh, web" in server.log,
              "the log names no passed sockets")
        check(re.search(rb'warning: socket 6 passed as "gopher" is for no way in', server.log),
              "the unknown socket is not named")
        # Closed, as nobody would answer it: a caller is refused at once.
        with socket.socket() as other:
            other.settimeout(DEADLINE)
            check(other.connect_ex(("127.0.0.1", server.other_port)) != 0,
                  "the unknown socket still listens")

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
            server.proc.kill()
            server.proc.wait()
        notifications.sock.close()
        remove_askpass()
    site.remove()
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
