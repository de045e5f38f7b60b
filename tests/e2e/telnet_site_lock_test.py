"""One server per site. With callers in the chat, a second kabhost serve on
the same site must exit non-zero with a clear message and touch nothing:
every chat file and every line's state stays as it was, and the chat goes
on; kabhost check takes no lock. Lines do not outlive their server: after a
SIGKILL of the server every line logs its caller off in order (the caller
is told, the presence files and state files go), and once the last line
has ended, a new server starts with nothing to recover, and removes what
a line killed half-way left (staged writes, spool files).

usage: telnet_site_lock_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import os
import re
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabtelnet  # noqa: E402
from kabtelnet import Caller, Server, Site  # noqa: E402

# "YYYY-MM-DD HH:MM:SS kabhost" at the start of every log line.
STAMPED = re.compile(rb"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d kabhost[ :]")


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def join(server, name):
    caller = Caller(server.port, "xterm")
    caller.wait_text("Name: ")
    caller.enter(name)
    caller.wait_text("Deine Wahl")
    caller.type("C")
    caller.wait_text("Dein Nickname")
    caller.enter(name)
    caller.wait_text("%s auf Line" % name)
    return caller


def says(speaker, listener, text):
    """speaker sends a line; both have it on the screen (and out of the inbox)."""
    speaker.enter(text)
    listener.wait_text(": " + text)
    speaker.wait_text(": " + text)


def refused(kabhost, site, plugins, before, what):
    """A second server on site exits non-zero, says why, and touches nothing."""
    status, log = kabtelnet.run_serve(kabhost, site, plugins)
    text = log.decode(errors="replace")
    check(status not in (None, 0), "%s: a second server started (%r):\n%s" % (what, status, text))
    check(b"is served already" in log and b"kabhost.lock" in log,
          "%s: no clear message:\n%s" % (what, text))
    check(b"cleaning up" not in log and b"recovered" not in log,
          "%s: the second server recovered lines:\n%s" % (what, text))
    for line in log.splitlines():
        check(STAMPED.match(line), "%s: a log line without time stamp: %r" % (what, line))
    after = kabtelnet.chat_snapshot(site)
    check(after == before, "%s: files changed:\nbefore %r\nafter  %r" % (what, before, after))


def main(kabhost, site_source, plugins):
    site = Site(site_source, IDLE_SECONDS=1, LINES="1-4")
    server = Server(kabhost, site, plugins)
    callers = []
    line_pids = []
    try:
        anna = join(server, "Anna")
        bert = join(server, "Bert")
        callers += [anna, bert]
        says(anna, bert, "vorher")
        server.wait_log(rb"\(process \d+\)", 2)
        line_pids = server.line_processes()
        check(len(line_pids) == 2, "line processes: %r" % line_pids)

        # A second start while the first server runs.
        before = kabtelnet.chat_snapshot(site)
        check(any(k.startswith("CHAT/NICKNAME.") for k in before), "not in the chat: %r" % before)
        refused(kabhost, site, plugins, before, "server running")
        says(bert, anna, "weiter")
        # kabhost check takes no lock: it checks a served site as any other.
        before = kabtelnet.chat_snapshot(site)
        checked = kabtelnet.subprocess.run(
            [kabhost, "check", "--site", site.dir], capture_output=True,
            env=dict(os.environ, KAB_PLUGIN_DIR=plugins), timeout=kabtelnet.DEADLINE)
        check(checked.returncode == 0 and b"no mistakes" in checked.stdout,
              "kabhost check on the served site: %r" % (checked,))
        check(kabtelnet.chat_snapshot(site) == before, "kabhost check changed files")

        # The first server dies; its lines end in order and free the site.
        server.proc.send_signal(signal.SIGKILL)
        server.proc.wait()
        for caller in (anna, bert):
            caller.wait_text("Die Mailbox wird jetzt beendet - bis bald!")
            caller.wait_closed()
        deadline = kabtelnet.time.monotonic() + kabtelnet.DEADLINE
        while kabtelnet.alive(line_pids) and kabtelnet.time.monotonic() < deadline:
            kabtelnet.time.sleep(0.05)
        check(not kabtelnet.alive(line_pids), "lines still run: %r" % kabtelnet.alive(line_pids))
        left = [name for name in kabtelnet.chat_snapshot(site)
                if name.split("/")[-1].split(".")[0] in ("NICKNAME", "AVAIL")
                or name.endswith(".kabhost-user")]
        check(left == [], "the lines left behind: %r" % left)
        # A line killed half-way leaves a staged write and a spool file; the
        # next start removes them, and only them.
        machine = re.sub(r"[^A-Za-z0-9._-]", "_", os.uname().nodename)[:32]
        leftovers = ["CHAT/.kab-1-4194000-%s-aB3xYz" % machine, "work/LINE1/_INPUT_.001"]
        kept = ["CHAT/.kab-1-4194000-elsewhere-aB3xYz"]
        for name in leftovers + kept:
            with open(os.path.join(site.dir, name), "wb") as f:
                f.write(b"x")
        again = Server(kabhost, site, plugins)
        check([n for n in leftovers if os.path.exists(os.path.join(site.dir, n))] == [],
              "leftovers stayed after the start")
        check(all(os.path.exists(os.path.join(site.dir, n)) for n in kept),
              "another machine's write was removed")
        try:
            cora = join(again, "Cora")
            callers.append(cora)
            says(cora, cora, "neu")
        finally:
            status = again.stop()
        check(b"cleaning up" not in again.log, "the new server recovered lines:\n%s"
              % again.log.decode(errors="replace"))
        check(status == 0, "the new server ended with %r" % status)
        for line in again.log.splitlines():
            check(STAMPED.match(line), "a log line without time stamp: %r" % line)
    finally:
        for caller in callers:
            caller.hang_up()
        if server.proc.poll() is None:
            server.stop()
        for pid in kabtelnet.alive(line_pids):
            os.kill(pid, signal.SIGKILL)
        site.remove()
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
