"""SSH callers for the end-to-end tests: Debian's OpenSSH client in a
pseudo-terminal (80 x 25 unless told), its screen rendered with pyte as in
kabtelnet, the password given through SSH_ASKPASS; and the client's one-shot
runs (exec, sftp) whose refusal the tests check.

The server is kabtelnet.Server, which listens for SSH on a port of its own
choice (server.ssh_port).
"""

import fcntl
import os
import pty
import shutil
import struct
import subprocess
import tempfile
import termios

import pyte

import kabtelnet

# Asked for by the client, it prints the password the test put into its
# environment.
_askpass_dir = tempfile.mkdtemp(prefix="kab-askpass-")
ASKPASS = os.path.join(_askpass_dir, "askpass")
with open(ASKPASS, "w") as f:
    f.write('#!/bin/sh\nprintf \'%s\\n\' "$KAB_TEST_PASSWORD"\n')
os.chmod(ASKPASS, 0o700)

# Options of every run: a throwaway host key check, no keys of this machine's
# user, nothing but errors on stderr.
CLIENT_OPTIONS = ["-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                  "-o", "LogLevel=ERROR", "-o", "PubkeyAuthentication=no",
                  "-o", "GSSAPIAuthentication=no", "-F", "/dev/null"]


def client_environment(password, term="xterm"):
    env = dict(os.environ, TERM=term, SSH_ASKPASS=ASKPASS, SSH_ASKPASS_REQUIRE="force",
               KAB_TEST_PASSWORD=password or "")
    env.pop("SSH_AUTH_SOCK", None)
    return env


def remove_askpass():
    shutil.rmtree(_askpass_dir, ignore_errors=True)


class SshCaller(kabtelnet.ClientCaller):
    """ssh -tt user@127.0.0.1 in a pseudo-terminal with TERM=term; the pyte
    screen behind it reads charset and, with answers ("vt" or "bbs"), answers
    the server's probe as kabtelnet's screens do. options: further client
    options."""

    def __init__(self, port, user, password=None, term="xterm", charset="utf8", options=(),
                 columns=80, rows=25, answers=None):
        env = client_environment(password, term)
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execvpe("ssh", ["ssh", "-tt", "-p", str(port), *CLIENT_OPTIONS, *options,
                                   "%s@127.0.0.1" % user], env)
            finally:
                os._exit(127)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        os.set_blocking(self.fd, False)
        self.ttype = "ssh client, TERM=%s" % term
        self.cp437 = charset == "cp437"
        if answers:
            self.screen = kabtelnet._AnsweringScreen(self, answers)
            self.screen.resize(rows, columns)
        else:
            self.screen = pyte.Screen(columns, rows)
        self.stream = pyte.Stream(self.screen)
        self.raw = b""
        self.closed = False
        self._utf8 = b""
        self.status = None

    def resize(self, columns, rows):
        """The window changes size: the client tells the server (SIGWINCH)."""
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        self.screen.resize(rows, columns)



def run_client(port, user, password, options=(), command=(), program="ssh", stdin=b""):
    """Runs the client once without a terminal: program "ssh" with options
    ("-T") and a command ("echo hallo"), or "sftp" (its commands from stdin). Returns
    (exit status, what it printed)."""
    env = client_environment(password)
    if program == "sftp":
        line = ["sftp", "-P", str(port), *CLIENT_OPTIONS, "%s@127.0.0.1" % user]
    else:
        line = ["ssh", "-p", str(port), *CLIENT_OPTIONS, *options, "%s@127.0.0.1" % user,
                *command]
    done = subprocess.run(line, input=stdin, capture_output=True, env=env,
                          timeout=kabtelnet.DEADLINE, start_new_session=True)
    return done.returncode, (done.stdout + done.stderr).decode(errors="replace")
