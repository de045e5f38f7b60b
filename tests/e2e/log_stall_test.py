"""kabhost serve whose log nobody reads: stderr is a pipe that the test
leaves full. New calls still get through (telnet callers reach the login
and then the chat), the lines the log could not take are dropped and
counted, and the count is told once the log is read again. A caller's
giant TERM gives one log line of at most 1 KB, not one of 128 KB.

usage: log_stall_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import array
import fcntl
import os
import re
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabssh  # noqa: E402
from kabtelnet import Caller, Server, Site, failure_report, join, login  # noqa: E402

MAX_LINE = 1024  # bytes of a log line, its newline included
# TERM as long as the kernel passes one environment string to the client.
GIANT_TERM = "x" * 130000


def waiting_bytes(server):
    """Bytes of log in the pipe that nobody read."""
    count = array.array("i", [0])
    fcntl.ioctl(server.proc.stderr.fileno(), termios.FIONREAD, count, True)
    return count[0]


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def main(kabhost, site_source, plugins):
    site = Site(site_source, LINES="1-8")
    server = Server(kabhost, site, plugins)
    callers = []
    try:
        # From here on nobody reads the log.
        pipe_size = fcntl.fcntl(server.proc.stderr.fileno(), fcntl.F_GETPIPE_SZ)
        ssh = kabssh.SshCaller(server.ssh_port, "anna", term=GIANT_TERM)
        ssh.ttype = "ssh client, TERM of %d bytes" % len(GIANT_TERM)
        callers.append(ssh)
        ssh.wait_text("Name: ")
        ssh.hang_up()
        # Calls that come and go until the pipe is full, then as many again:
        # each still reaches the login.
        calls = 0
        full_at = None
        while full_at is None or calls < full_at + 40:
            check(calls < 5000, "the log pipe never filled: %d bytes" % waiting_bytes(server))
            caller = Caller(server.port, "xterm", answers="vt")
            caller.wait_text("Name: ")
            caller.hang_up()
            calls += 1
            if full_at is None and waiting_bytes(server) > pipe_size - MAX_LINE:
                full_at = calls
        # A caller reaches the chat with the log still full.
        bert = Caller(server.port, "ansi")
        callers.append(bert)
        login(bert, "Bert")
        join(bert, "Bert")
        # The log read again: what it took is whole lines of at most 1 KB.
        while server._read_log(0.5):
            pass
        taken = server.log.split(b"\n")[:-1]
        long_lines = [len(line) for line in taken if len(line) + 1 > MAX_LINE]
        check(not long_lines, "log lines longer than %d bytes: %r" % (MAX_LINE, long_lines))
        term_lines = [line for line in taken if b'TERM "xxxx' in line]
        check(len(term_lines) == 1 and term_lines[0].endswith(b'...[cut]'),
              "the giant TERM's log line: %r" % [line[-80:] for line in term_lines])
        # The next lines tell how many were dropped (the server's own count).
        bert.hang_up()
        server.wait_log(rb"kabhost: process %d dropped \d+ log lines while the log took no more"
                        % server.proc.pid)
        told = sum(int(n) for n in re.findall(rb"dropped (\d+) log lines? while", server.log))
        check(told > 0, "no line told as dropped")
    except AssertionError as failure:
        raise failure_report(failure, callers, server, site)
    finally:
        for caller in callers:
            try:
                caller.hang_up()
            except Exception:
                pass
        server.stop()
        site.remove()
        kabssh.remove_askpass()
    print("log stall: all passed (%d calls, %d after the pipe was full)" % (calls, calls - full_at))


if __name__ == "__main__":
    started = time.monotonic()
    main(*sys.argv[1:4])
    print("%.1f s" % (time.monotonic() - started))
