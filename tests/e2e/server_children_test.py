"""What the children of kabhost serve hold.

The site check at the server's start loads the plug-ins in a child process:
that child is no line and changes nothing in the site, so it must not hold
the site's lock, or a check that never ends (a plug-in hanging in its load)
would keep the site locked after the server itself was killed.

A line process that dies
while a web connection still waits for its line makes the server start a
recovery session; that child, like every other child of the server, must
hold none of the server's own descriptors (its signal descriptor, its
listening sockets, the socket pairs of the other children), but it does
keep the site's lock, which lives as long as any process of the server.

The site's login plug-in (RTHOLD) waits while a file of the test exists,
at its load or its run, so the check's child and the dead line's recovery
(which runs the login plug-ins again) stay alive until the test has looked
at them.

usage: server_children_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabtelnet  # noqa: E402
from kabtelnet import Caller, Server, Site  # noqa: E402


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def descriptors(pid):
    """{fd: link target} of a process; {} once it is gone."""
    found = {}
    folder = "/proc/%d/fd" % pid
    try:
        names = os.listdir(folder)
    except OSError:
        return found
    for name in names:
        try:
            found[int(name)] = os.readlink(os.path.join(folder, name))
        except OSError:
            pass
    return found


def kernel_objects(targets):
    """The sockets and anonymous descriptors (signalfd, eventfd...) among
    link targets: objects that only sharing the open file can give two
    processes, unlike a file both open by name."""
    return {t for t in targets if t.startswith("socket:") or t.startswith("anon_inode:")}


def wait_until(predicate, what):
    deadline = time.monotonic() + kabtelnet.DEADLINE
    while not predicate():
        check(time.monotonic() < deadline, what)
        time.sleep(0.05)


def has_mapped(pid, name):
    try:
        with open("/proc/%d/maps" % pid) as f:
            return name in f.read()
    except OSError:
        return False


def holds(pid, path):
    return any(os.path.realpath(t) == os.path.realpath(path) for t in descriptors(pid).values())


def check_child(kabhost, site_source, plugins):
    site = Site(site_source, LINES="1-2", LOGIN="RTHOLD")
    hold = os.path.join(site.root, "hold-load")
    open(hold, "w").close()
    os.environ["KAB_HOLD_LOAD_FILE"] = hold
    server = None
    try:
        # The server waits in its check until the file goes, so it is
        # started by hand rather than waited for.
        env = dict(os.environ, KAB_PLUGIN_DIR=plugins)
        server = subprocess.Popen(
            [kabhost, "serve", "--site", site.dir, "--listen", "127.0.0.1:0", "--ssh-listen", "",
             "--web-listen", ""], stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=env)

        def loading():
            out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(server.pid)],
                                 capture_output=True, text=True).stdout
            return [int(p) for p in out.split() if has_mapped(int(p), "RTHOLD")]
        wait_until(lambda: loading() or server.poll() is not None, "the check never loaded RTHOLD")
        check(server.poll() is None, "the server ended in its check")
        child = loading()[0]
        lock = os.path.join(site.dir, "kabhost.lock")
        check(holds(server.pid, lock), "the server does not hold the site's lock")
        check(not holds(child, lock), "the check's child holds the site's lock: %r"
              % descriptors(child))
        os.unlink(hold)
        wait_until(lambda: not os.path.exists("/proc/%d" % child), "the check never ended")
    finally:
        del os.environ["KAB_HOLD_LOAD_FILE"]
        if server is not None:
            server.terminate()
            try:
                server.wait(kabtelnet.DEADLINE)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        site.remove()


def main(kabhost, site_source, plugins):
    check_child(kabhost, site_source, plugins)
    # Idle connections must not be dropped while the test looks at them.
    site = Site(site_source, LINES="1-2", LOGIN="RTHOLD", FIRST_BYTE_SECONDS=600,
                NAME_SECONDS=600, LOGIN_SECONDS=600)
    hold = os.path.join(site.root, "hold")
    open(hold, "w").close()
    os.environ["KAB_HOLD_FILE"] = hold
    server = Server(kabhost, site, plugins)
    web = None
    try:
        victim = Caller(server.port, "xterm")
        victim.wait_text("Name: ")
        victim.enter("Opfer")
        server.wait_log(rb"line 1: login: Opfer")
        line_pid = int(server.log.decode().split("line 1: caller ")[1]
                       .split("(process ")[1].split(")")[0])
        # A web connection without a line yet: the server holds its end of
        # the socket pair the child would ask for a line through.
        web = socket.create_connection(("127.0.0.1", server.web_port))
        wait_until(lambda: len(server.children()) == 2, "the web connection's child never came")
        web_pid = [p for p in server.children() if p != line_pid][0]

        # The line dies half-way (its state file stays): the server cleans up.
        os.kill(line_pid, signal.SIGKILL)
        server.wait_log(rb"line 1: cleaning up after Opfer")
        wait_until(lambda: len([p for p in server.children() if p != web_pid]) == 1,
                   "no recovery child")
        recovery_pid = [p for p in server.children() if p != web_pid][0]
        # Once the login plug-in is loaded, the child's start is long over.
        wait_until(lambda: has_mapped(recovery_pid, "RTHOLD"),
                   "the recovery never loaded its login plug-in")

        own = descriptors(server.proc.pid)
        check(any(t.startswith("anon_inode:") for t in own.values()),
              "the server holds no signal descriptor: %r" % own)
        for pid, what in ((recovery_pid, "recovery"), (web_pid, "web connection")):
            held = descriptors(pid)
            shared = kernel_objects(held.values()) & kernel_objects(own.values())
            check(not shared, "the %s child holds the server's %r (all: %r; server: %r)"
                  % (what, sorted(shared), held, own))
        check(holds(recovery_pid, os.path.join(site.dir, "kabhost.lock")),
              "the recovery child let go of the site's lock")

        os.unlink(hold)
        server.wait_log(rb"line 1: clean-up done \(exit 0\), line free")
        victim.hang_up()
    finally:
        if web is not None:
            web.close()
        status = server.stop()
        log = server.log.decode(errors="replace")
        children = server.children() + server.line_processes()
        site.remove()
    check(status == 0, "server exit status %d\n%s" % (status, log))
    check(children == [], "processes left: %r" % children)
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
