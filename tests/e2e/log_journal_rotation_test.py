"""Where kabhost serve's log goes as a service: to the journal, and into a
log file that logrotate moves away under the running server.

- With stderr the stream JOURNAL_STREAM names (as systemd starts a service),
  every line of the server and of its lines starts with the journal's "<N>"
  priority and carries no time stamp of its own.
- With --log FILE, the file is renamed while a caller is on a line; after
  SIGUSR1 the server's lines and those of the line process, which was forked
  long before, land in a new file of that name and none in the old one.
  Then logrotate rotates it with the snippet the package ships
  (packaging/kabhost.logrotate), its folder and its signal pointed at this
  server, and the log goes on in the new file.

usage: log_journal_rotation_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import grp
import os
import pwd
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabtelnet  # noqa: E402
from kabtelnet import Caller, Site  # noqa: E402

STAMP = re.compile(rb"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d kabhost")


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def wait_for(read, pattern, what):
    """Waits until read() (bytes) matches pattern; returns what it read."""
    deadline = time.monotonic() + kabtelnet.DEADLINE
    while True:
        text = read()
        if re.search(pattern, text):
            return text
        if time.monotonic() > deadline:
            raise AssertionError("%s never showed %r:\n%s" % (what, pattern, text.decode(errors="replace")))
        time.sleep(0.05)


def serve(kabhost, site, plugins, extra=(), **popen):
    env = dict(os.environ, KAB_PLUGIN_DIR=plugins, **popen.pop("env", {}))
    return subprocess.Popen(
        [kabhost, "serve", "--site", site.dir, "--listen", "127.0.0.1:0",
         "--ssh-listen", "", "--web-listen", "", *extra],
        stdin=subprocess.DEVNULL, env=env, **popen)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout=kabtelnet.DEADLINE)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError("server ignored SIGTERM")


def logrotate(folder, pid):
    """Runs the shipped logrotate snippet once, forced, for folder and pid."""
    program = "/usr/sbin/logrotate"
    check(os.access(program, os.X_OK), "no logrotate (scripts/deps.sh installs it)")
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "..", "packaging", "kabhost.logrotate")) as f:
        snippet = f.read()
    for shipped, ours in (
            ("/var/log/kab/", folder + "/"),
            ("create 0660 kab kab", "create 0660 %s %s" % (
                pwd.getpwuid(os.getuid()).pw_name, grp.getgrgid(os.getgid()).gr_name)),
            ("systemctl kill --kill-whom=main --signal=USR1 kabhost.service", "kill -USR1 %d" % pid)):
        check(shipped in snippet, "the snippet no longer says %r" % shipped)
        snippet = snippet.replace(shipped, ours)
    config = os.path.join(os.path.dirname(folder), "logrotate.conf")
    with open(config, "w") as f:
        f.write(snippet)
    os.chmod(config, 0o644)
    os.chmod(folder, 0o755)  # logrotate refuses a folder others may write to
    done = subprocess.run([program, "--force", "--state", config + ".state", config],
                          capture_output=True, timeout=kabtelnet.DEADLINE)
    check(done.returncode == 0 and not done.stderr, "logrotate: %r" % (done,))


def port_of(log):
    return int(re.search(rb"listening on 127\.0\.0\.1:(\d+)", log).group(1))


def journal(kabhost, site_source, plugins):
    site = Site(site_source, LINES="1-2")
    read_end, write_end = os.pipe()
    os.set_blocking(read_end, False)
    stream = os.fstat(write_end)
    proc = serve(kabhost, site, plugins, stderr=write_end,
                 env={"JOURNAL_STREAM": "%d:%d" % (stream.st_dev, stream.st_ino)})
    os.close(write_end)
    got = [b""]

    def read():
        try:
            while True:
                chunk = os.read(read_end, 65536)
                if not chunk:
                    break
                got[0] += chunk
        except BlockingIOError:
            pass
        return got[0]

    caller = None
    try:
        log = wait_for(read, rb"listening on 127\.0\.0\.1:\d+", "the journal")
        caller = Caller(port_of(log), "ansi")
        kabtelnet.login(caller, "Anna")
        caller.type("a")  # log off at the menu
        caller.wait_closed()
        wait_for(read, rb"session ended", "the journal")
    finally:
        status = stop(proc)
        if caller:
            caller.hang_up()
        read()
        os.close(read_end)
        site.remove()
    log = got[0]
    text = log.decode(errors="replace")
    check(status == 0, "server exit status %d\n%s" % (status, text))
    lines = log.splitlines()
    for line in lines:
        check(re.match(rb"^<[3-7]>kabhost", line) and not STAMP.search(line[3:]),
              "a journal line without its priority or with a time stamp: %r\n%s" % (line, text))
    for priority, said in ((5, b"kabhost serve: listening on "), (5, b"kabhost serve: got "),
                           (5, b"kabhost serve: stopped"), (6, b"kabhost serve: line 1: session ended")):
        check(any(line.startswith(b"<%d>%s" % (priority, said)) for line in lines),
              "no <%d>%r in the journal:\n%s" % (priority, said, text))
    # The line process writes its own lines, with priorities too.
    check(any(line.startswith(b"<6>kabhost: line 1: ") for line in lines),
          "the line's own lines are missing:\n" + text)


def rotation(kabhost, site_source, plugins):
    site = Site(site_source, LINES="1-2")
    path = os.path.join(site.root, "var", "kabhost.log")
    rotated = path + ".moved"

    def read(name):
        def reader():
            try:
                with open(name, "rb") as f:
                    return f.read()
            except FileNotFoundError:
                return b""
        return reader

    proc = serve(kabhost, site, plugins, extra=("--log", path), stderr=subprocess.PIPE)
    caller = None
    try:
        log = wait_for(read(path), rb"listening on 127\.0\.0\.1:\d+", "the log file")
        check(STAMP.match(log), "log file lines lost their time stamps:\n" + log.decode(errors="replace"))
        caller = Caller(port_of(log), "ansi")
        kabtelnet.login(caller, "Anna")
        wait_for(read(path), rb"kabhost: line 1: ", "the log file")
        # logrotate: move the file away, then tell the server.
        os.rename(path, rotated)
        before = read(rotated)()
        proc.send_signal(signal.SIGUSR1)
        wait_for(read(path), rb"kabhost serve: log file reopened", "the new log file")
        # The line, forked before the rotation, writes its log-off.
        caller.type("a")
        caller.wait_closed()
        wait_for(read(path), rb"line 1: session ended", "the new log file")
        moved_on = read(path)()
        caller.hang_up()
        # logrotate with the shipped snippet while the next caller is on.
        caller = Caller(port_of(log), "ansi")
        kabtelnet.login(caller, "Bert")
        wait_for(read(path), rb"login: Bert", "the log file")
        logrotate(os.path.dirname(path), proc.pid)
        wait_for(read(path), rb"kabhost serve: log file reopened", "the log file logrotate made")
        # The signal sent to every process of the service ends no call.
        line = re.findall(rb"line 1: .*\(process (\d+)\)", read(path + ".1")())
        check(line, "no line process in the log:\n" + read(path + ".1")().decode(errors="replace"))
        os.kill(int(line[-1]), signal.SIGUSR1)
        caller.type("a")
        caller.wait_closed()
        wait_for(read(path), rb"line \d: session ended", "the log file logrotate made")
        by_logrotate = read(path)()
        kept = read(path + ".1")()
    finally:
        status = stop(proc)
        errors = proc.stderr.read()
        if caller:
            caller.hang_up()
        new = read(path)()
        old = read(rotated)()
        site.remove()
    text = "old file:\n%s\nnew file:\n%s\nstderr:\n%s" % (
        old.decode(errors="replace"), new.decode(errors="replace"), errors.decode(errors="replace"))
    check(status == 0, "server exit status %d\n%s" % (status, text))
    check(old == before, "lines went into the rotated file:\n" + text)
    check(re.search(rb"kabhost: line 1: .*\n", moved_on.split(b"log file reopened")[1]),
          "the line's lines are not in the new file:\n" + text)
    check(b"login: Bert" in kept and b"session ended" not in kept.split(b"login: Bert")[1],
          "logrotate's kabhost.log.1:\n%s\n%s" % (kept.decode(errors="replace"), text))
    check(b"login: Bert" not in by_logrotate and b"kabhost: line 1: logged off" in by_logrotate
          and b"session ended" in by_logrotate,
          "after logrotate:\n" + by_logrotate.decode(errors="replace"))
    check(errors == b"", "the server wrote to stderr besides its log file:\n" + text)
    check(b"kabhost serve: stopped" in new, "the stop is not in the new file:\n" + text)
    for line in new.splitlines():
        check(STAMP.match(line), "a line without a time stamp: %r\n%s" % (line, text))


def main(kabhost, site_source, plugins):
    journal(kabhost, site_source, plugins)
    rotation(kabhost, site_source, plugins)
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
