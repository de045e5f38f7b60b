"""A server killed together with all its lines at once, as a service
manager kills what is left of a service whose main process died (SIGKILL
to the whole control group), leaves nothing the next start does not clean:
the next server starts on the site at once, cleans up after every caller who
was on (their login plug-ins and logoff handlers run, their NICKNAME,
presence and state files go), and serves a new caller in an empty room.

usage: telnet_killed_group_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabtelnet  # noqa: E402
from kabtelnet import Caller, Server, Site  # noqa: E402


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def chat_caller(server, name):
    caller = Caller(server.port, "xterm")
    kabtelnet.login(caller, name)
    kabtelnet.join(caller, name)
    return caller


def left_behind(site):
    """What a line keeps only while its caller is on."""
    return [name for name in kabtelnet.chat_snapshot(site)
            if name.split("/")[-1].split(".")[0] in ("NICKNAME", "AVAIL")
            or name.endswith(".kabhost-user")]


def main(kabhost, site_source, plugins):
    site = Site(site_source, LINES="1-4")
    server = Server(kabhost, site, plugins, own_group=True)
    callers = []
    line_pids = []
    try:
        anna = chat_caller(server, "Anna")
        bert = chat_caller(server, "Bert")
        callers += [anna, bert]
        anna.enter("vor dem Ende")
        bert.wait_text(": vor dem Ende")
        server.wait_log(rb"\(process \d+\)", 2)
        line_pids = server.line_processes()
        check(len(line_pids) == 2, "line processes: %r" % line_pids)
        check(len(left_behind(site)) >= 4, "callers not in the chat: %r" % left_behind(site))

        # Everything dies at the same instant: no line gets to log off.
        os.killpg(server.proc.pid, signal.SIGKILL)
        server.proc.wait()
        deadline = kabtelnet.time.monotonic() + kabtelnet.DEADLINE
        while kabtelnet.alive(line_pids) and kabtelnet.time.monotonic() < deadline:
            kabtelnet.time.sleep(0.05)
        check(not kabtelnet.alive(line_pids), "lines survived: %r" % kabtelnet.alive(line_pids))
        for caller in callers:
            caller.wait_closed()
        check(left_behind(site) != [], "nothing left to clean: the test shows nothing")

        again = Server(kabhost, site, plugins)
        try:
            for name in ("Anna", "Bert"):
                check(b"cleaning up after " + name.encode() in again.log,
                      "no clean-up after %s:\n%s" % (name, again.log.decode(errors="replace")))
            again.wait_log(rb"line \d+: recovered", 2)
            check(left_behind(site) == [], "the start left %r" % left_behind(site))
            cora = chat_caller(again, "Cora")
            callers.append(cora)
            cora.enter("neu hier")
            cora.wait_text(": neu hier")
            # The room's history still has their lines; who is online does not.
            cora.type("\x0f")
            cora.wait_text("[ENTER]")
            listed = cora.text().split("Folgende User sind online", 1)[-1]
            check("Cora" in listed and "Anna" not in listed and "Bert" not in listed,
                  "the killed callers are still online:\n" + cora.text())
        finally:
            status = again.stop()
        check(status == 0, "the new server ended with %r:\n%s"
              % (status, again.log.decode(errors="replace")))
    finally:
        for caller in callers:
            caller.hang_up()
        if server.proc.poll() is None:
            os.killpg(server.proc.pid, signal.SIGKILL)
        for pid in kabtelnet.alive(line_pids):
            os.kill(pid, signal.SIGKILL)
        site.remove()
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
