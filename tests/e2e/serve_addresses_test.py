"""What the sysop is told about the addresses kabhost serves. A port that
another program holds stops the server with a message that names the way
in's setting in kabhost.ini and its command line option, whether the
address came from the file or from the option. scripts/serve.sh (what
run.sh starts the server with) names the addresses the server really
listens on, port 0 resolved, and a caller reaches each of them; a taken
port reaches its sysop the same way.

usage: serve_addresses_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import os
import re
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kabtelnet import DEADLINE, Caller, Site  # noqa: E402

SERVE_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                        "serve.sh")

# Each way in: its setting, its option, and its name in the log.
WAYS = [("LISTEN", "--listen", "telnet"), ("SSH_LISTEN", "--ssh-listen", "SSH"),
        ("WEB_LISTEN", "--web-listen", "web")]


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def taken_port():
    """A loopback port some other program listens on."""
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    return holder, holder.getsockname()[1]


def run(command, plugins):
    """Runs command until it ends (bounded); its status, stdout and stderr."""
    env = dict(os.environ, KAB_PLUGIN_DIR=plugins)
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, env=env)
    try:
        out, err = proc.communicate(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=DEADLINE)
        raise AssertionError("the server started on a taken port:\n" +
                             err.decode(errors="replace"))
    return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def options(but=None, port=None):
    """The three listen options on free ports; the way named by but on port,
    or (port None) left to the site."""
    given = []
    for setting, option, _ in WAYS:
        if setting != but:
            given += [option, "127.0.0.1:0"]
        elif port is not None:
            given += [option, "127.0.0.1:%d" % port]
    return given


def refusal_names_what_to_change(kabhost, source, plugins):
    for setting, option, way in WAYS:
        for via in ("option", "kabhost.ini"):
            holder, port = taken_port()
            site = Site(source, **({setting: "127.0.0.1:%d" % port} if via == "kabhost.ini"
                                   else {}))
            try:
                given = options(setting, port if via == "option" else None)
                status, _, log = run([kabhost, "serve", "--site", site.dir, *given], plugins)
                what = "%s taken (%s)" % (way, via)
                check(status == 1, "%s: exit status %r:\n%s" % (what, status, log))
                check("cannot listen on 127.0.0.1:%d: Address already in use" % port in log,
                      "%s: the address is not named:\n%s" % (what, log))
                for name in (setting + " in kabhost.ini", option + " ADDRESS:PORT",
                             "the %s way in" % way, "not started"):
                    check(name in log, "%s: the message lacks %r:\n%s" % (what, name, log))
                check("listening on" not in log, "%s: it listened:\n%s" % (what, log))
            finally:
                holder.close()
                site.remove()


def read_until(stream, pattern, proc, seen):
    """Reads stream until pattern (str regex) shows; returns the match."""
    deadline = time.monotonic() + DEADLINE
    while True:
        m = re.search(pattern, seen[0])
        if m:
            return m
        if time.monotonic() > deadline or proc.poll() is not None:
            raise AssertionError("never showed %r:\n%s" % (pattern, seen[0]))
        line = stream.readline()
        seen[0] += line.decode(errors="replace")


def serve_sh_names_the_real_addresses(kabhost, source, plugins):
    site = Site(source)
    env = dict(os.environ, KAB_PLUGIN_DIR=plugins)
    proc = subprocess.Popen(["bash", SERVE_SH, kabhost, "--site", site.dir, *options()],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, env=env)
    try:
        said = [""]
        m = read_until(proc.stdout, r"KAB is ready: telnet 127\.0\.0\.1 (\d+), ssh -p (\d+) "
                       r"NAME@127\.0\.0\.1, or http://127\.0\.0\.1:(\d+)/ in a browser", proc,
                       said)
        telnet, ssh, web = (int(p) for p in m.groups())
        check(0 not in (telnet, ssh, web), "a port 0 named: " + said[0])
        caller = Caller(telnet, "xterm")
        caller.wait_text("Name: ")
        caller.hang_up()
        with socket.create_connection(("127.0.0.1", ssh), timeout=DEADLINE) as s:
            banner = s.recv(64)
            check(banner.startswith(b"SSH-2.0-"), "no SSH on %d: %r" % (ssh, banner))
        with socket.create_connection(("127.0.0.1", web), timeout=DEADLINE) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % web)
            answer = s.recv(64)
            check(answer.startswith(b"HTTP/1.1 200"), "no page on %d: %r" % (web, answer))
        # The script is the server: a SIGTERM to it stops the server in order.
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=DEADLINE)
        log = err.decode(errors="replace")
        check(proc.returncode == 0, "status %r:\n%s" % (proc.returncode, log))
        check("127.0.0.1:%d (telnet)" % telnet in log and "stopped" in log,
              "the log did not pass on:\n" + log)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        site.remove()

    # A taken port: the server's message reaches the sysop, and no address is
    # announced.
    holder, port = taken_port()
    site = Site(source)
    try:
        status, out, log = run(["bash", SERVE_SH, kabhost, "--site", site.dir,
                                *options("SSH_LISTEN", port)], plugins)
        check(status == 1, "status %r:\n%s" % (status, log))
        check("SSH_LISTEN in kabhost.ini or --ssh-listen" in log, "no way out named:\n" + log)
        check("KAB is ready" not in out, "announced in spite of it: " + out)
    finally:
        holder.close()
        site.remove()


def main(kabhost, source, plugins):
    refusal_names_what_to_change(kabhost, source, plugins)
    serve_sh_names_the_real_addresses(kabhost, source, plugins)
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
