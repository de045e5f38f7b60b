"""The site's own user and group, as a sysop sets them up under root.

Started as root on a site with RUN_AS, kabhost check, serve, door, local and
bridge touch the site only as that user: a plug-in that records the uid it is
loaded under never sees 0, and the door's and the bridge's processes run as
that user. A door that another BBS runs as its own user (in the site's
group, umask 022) shares the chat with serve's callers both ways, and what
it makes belongs to the site's group (folders setgid, files 0660); a door
run by a user outside the group refuses with a message and makes nothing.
kabhost passwd as root leaves the users file to the served user; a users
file the server can't read is told as that by check and at the login.
Runs only as root (skipped otherwise).

usage: site_user_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import grp
import os
import pwd
import re
import signal
import socket
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabtelnet  # noqa: E402
from kabtelnet import DEADLINE, Caller, Server, Site, failure_report, join, login  # noqa: E402
from door_test import (DOOR_LINE, ESC, PtyDoorCaller, SocketDoorCaller,  # noqa: E402
                       wait_exit, write_drop)

SKIPPED = 77
SERVED = "nobody"
# Users of another BBS that need no entry in /etc/passwd: one in the
# site's group, one outside it.
BBS_UID = 61017
STRANGER_UID = 61018


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def shared_site(source, **keys):
    """A site set up as the README says: owned by the served user and its
    group, folders 2770 and files 0660; its chat reaches the door's line.
    The test's own files (the uid record) lie in site.root, open to all."""
    keys.setdefault("RUN_AS", SERVED)
    site = Site(source, **keys)
    ini = os.path.join(site.dir, "KAB.INI")
    with open(ini, "rb") as f:
        text = f.read()
    with open(ini, "wb") as f:
        f.write(text.replace(b"LINES=8", b"LINES=20"))
    user = pwd.getpwnam(SERVED)
    os.chmod(site.root, 0o755)
    for folder, dirs, files in os.walk(site.dir):
        for name in dirs:
            os.chown(os.path.join(folder, name), user.pw_uid, user.pw_gid)
            os.chmod(os.path.join(folder, name), 0o2770)
        for name in files:
            os.chown(os.path.join(folder, name), user.pw_uid, user.pw_gid)
            os.chmod(os.path.join(folder, name), 0o660)
    os.chown(site.dir, user.pw_uid, user.pw_gid)
    os.chmod(site.dir, 0o2770)
    site.record = os.path.join(site.root, "uids")
    with open(site.record, "w"):
        pass
    os.chmod(site.record, 0o666)
    return site


def recorded(site):
    """The (uid, euid) pairs the probe plug-in recorded so far."""
    with open(site.record) as f:
        return [tuple(int(n) for n in line.split()) for line in f if line.strip()]


def env(site, plugins):
    return dict(os.environ, KAB_PLUGIN_DIR=plugins, KAB_UID_RECORD=site.record)


def served(kabhost, site, plugins):
    """kabhost serve on site, its probe recording into the site's record."""
    os.environ["KAB_UID_RECORD"] = site.record
    try:
        return Server(kabhost, site, plugins)
    finally:
        del os.environ["KAB_UID_RECORD"]


def uids(pid):
    with open("/proc/%d/status" % pid) as f:
        return [int(u) for u in re.search(r"^Uid:\s+(.*)$", f.read(), re.M).group(1).split()]


def wait_for(what, condition):
    deadline = time.monotonic() + DEADLINE
    while not condition():
        check(time.monotonic() < deadline, "never: " + what)
        time.sleep(0.02)


def as_user(uid, groups, umask=0o022):
    """A preexec_fn that runs the child as uid (its own gid) in groups."""
    def become():
        os.setgroups(groups)
        os.setgid(uid)
        os.setuid(uid)
        os.umask(umask)
    return become


def no_root_loads(what, site, at_least=1):
    loads = recorded(site)
    check(len(loads) >= at_least, "%s: the probe was loaded %d times: %r" % (what, len(loads), loads))
    check(all(0 not in pair for pair in loads), "%s: root loaded the probe: %r" % (what, loads))


def root_runs_no_site_code(kabhost, source, plugins):
    """check, serve (and its line), door and local as root with RUN_AS."""
    nobody = pwd.getpwnam(SERVED).pw_uid
    site = shared_site(source, LOGIN="KABAVAIL, RTUID")
    server = caller = None
    try:
        done = subprocess.run([kabhost, "check", "--site", site.dir], env=env(site, plugins),
                              capture_output=True, timeout=DEADLINE * 3)
        check(done.returncode == 0, "check: %r" % done.stdout)
        no_root_loads("check", site)

        open(site.record, "w").close()
        server = served(kabhost, site, plugins)
        no_root_loads("serve's start", site)
        started = len(recorded(site))
        caller = Caller(server.port, "xterm")
        login(caller, "Anna")
        no_root_loads("serve's line", site, started + 1)
        caller.hang_up()
        caller = None
        server.stop()
        server = None

        # A door started as root, on a pseudo-terminal.
        open(site.record, "w").close()
        door_caller = PtyDoorCaller()
        drop = write_drop(site, comm="0", handle="0")
        door = subprocess.Popen([kabhost, "door", drop, "--site", site.dir],
                                env=env(site, plugins), stdin=door_caller.slave,
                                stdout=door_caller.slave, stderr=subprocess.PIPE)
        try:
            door_caller.wait_text("Dein Nickname")
            check(uids(door.pid) == [nobody] * 4, "door uids %r" % uids(door.pid))
            no_root_loads("door", site)
            door_caller.enter("Anna")
            door_caller.wait_text("Anna auf Line %d betritt den Chat" % DOOR_LINE)
            door_caller.type(ESC)
            check(wait_exit(door) == 0, "door status %r" % door.returncode)
        finally:
            if door.poll() is None:
                door.kill()
                door.wait()
            os.close(door_caller.master)
            os.close(door_caller.slave)

        # A line on the console, started as root.
        open(site.record, "w").close()
        local = subprocess.run([kabhost, "local", "--line", "1", "--user", "Anna", "--site",
                                site.dir], env=env(site, plugins), input=b"a\r",
                               capture_output=True, timeout=DEADLINE)
        check(local.returncode == 0, "local: %r" % local.stderr)
        no_root_loads("local", site)
    except AssertionError as failure:
        if server:
            raise failure_report(failure, [caller] if caller else [], server, site)
        raise
    finally:
        if caller:
            caller.hang_up()
        if server:
            server.stop()
        site.remove()


def bridge_runs_as_served_user(kabhost, source, plugins):
    """kabhost bridge as root: the served user, whose password file root
    would have read for it is not read as root."""
    nobody = pwd.getpwnam(SERVED).pw_uid
    port = socket.socket()
    port.bind(("127.0.0.1", 0))
    site = shared_site(source, LINES="1-1", IRC_SERVER="127.0.0.1:%d" % port.getsockname()[1],
                       IRC_CHANNEL="#kab", IRC_LINE="9", IRC_NICK="KAB-Test")
    bridge = subprocess.Popen([kabhost, "bridge", "--site", site.dir], env=env(site, plugins),
                              stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        # Its line's nickname file is made by the bridge itself, once it is in.
        nickname = os.path.join(site.dir, "CHAT", "NICKNAME.9")
        wait_for("the bridge's NICKNAME.9", lambda: os.path.exists(nickname))
        check(uids(bridge.pid) == [nobody] * 4, "bridge uids %r" % uids(bridge.pid))
        check(os.stat(nickname).st_uid == nobody, "NICKNAME.9 owned by %d" %
              os.stat(nickname).st_uid)
    finally:
        bridge.send_signal(signal.SIGTERM)
        try:
            bridge.communicate(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            bridge.kill()
            bridge.wait()
        port.close()
        site.remove()


def door_of_another_bbs_user(kabhost, source, plugins):
    """A door run as the BBS's user in the site's group with umask 022
    chats with a serve caller both ways; one outside the group refuses."""
    group = pwd.getpwnam(SERVED).pw_gid
    site = shared_site(source)
    server = served(kabhost, site, plugins)
    anna = SocketDoorCaller()
    bert = Caller(server.port, "ansi")
    door = None
    try:
        handle = anna.bbs_end.fileno()
        drop = write_drop(site, handle=str(handle))
        os.chmod(drop, 0o644)
        door = subprocess.Popen([kabhost, "door", drop, "--site", site.dir],
                                env=env(site, plugins), pass_fds=(handle,),
                                stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                preexec_fn=as_user(BBS_UID, [group]))
        login(bert, "Bert")
        join(bert, "Bert")
        anna.wait_text("Dein Nickname")
        anna.enter("Anna")
        bert.wait_text("Anna auf Line %d betritt den Chat" % DOOR_LINE)
        anna._send(b"Hallo Bert\r\0")
        bert.wait_text("( %d) Anna    : Hallo Bert" % DOOR_LINE)
        bert.enter("Hallo Anna")
        anna.wait_text("(  1) Bert    : Hallo Anna")
        chat = os.path.join(site.dir, "CHAT")
        inbox = os.stat(os.path.join(chat, "LINE%d" % DOOR_LINE))
        check(inbox.st_gid == group and stat.S_IMODE(inbox.st_mode) == 0o2770,
              "the door's inbox: group %d, mode %o" % (inbox.st_gid, inbox.st_mode))
        nick = os.stat(os.path.join(chat, "NICKNAME.%d" % DOOR_LINE))
        check(nick.st_gid == group and stat.S_IMODE(nick.st_mode) == 0o660,
              "the door's NICKNAME file: group %d, mode %o" % (nick.st_gid, nick.st_mode))
        anna.type(ESC)
        check(wait_exit(door) == 0, "door status %r" % door.returncode)
        bert.wait_text("Anna verl\u00e4\u00dft den Chat")

        # A BBS user outside the site's group, on a site whose settings all
        # may read, is told so.
        os.chmod(site.dir, 0o2775)
        for name in ("kabhost.ini", "KAB.INI"):
            os.chmod(os.path.join(site.dir, name), 0o664)
        stranger = subprocess.run([kabhost, "door", drop, "--site", site.dir, "--stdio"],
                                  env=env(site, plugins), stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=DEADLINE,
                                  preexec_fn=as_user(STRANGER_UID, []))
        err = stranger.stderr.decode(errors="replace")
        check(stranger.returncode == 1 and "can't write the chat directory" in err and
              "site's group" in err, "a door outside the group: %r %r" % (stranger.returncode, err))
    except AssertionError as failure:
        raise failure_report(failure, [anna, bert], server, site)
    finally:
        if door and door.poll() is None:
            door.kill()
            door.wait()
        bert.hang_up()
        server.stop()
        site.remove()


def users_file_of_served_user(kabhost, source, plugins):
    """passwd as root leaves the file to the served user, whose callers then
    log in; a file the server can't read is told as that, never as a wrong
    password, by check and at the login."""
    nobody = pwd.getpwnam(SERVED)
    site = shared_site(source, USERS="users")
    users = os.path.join(site.dir, "users")
    server = caller = None
    try:
        done = subprocess.run([kabhost, "passwd", "Anna", "--site", site.dir], input=b"geheim\n",
                              capture_output=True, timeout=DEADLINE)
        check(done.returncode == 0, "passwd: %r" % done.stderr)
        st = os.stat(users)
        check(st.st_uid == nobody.pw_uid and stat.S_IMODE(st.st_mode) == 0o600,
              "users file owned by %d, mode %o" % (st.st_uid, st.st_mode))
        server = served(kabhost, site, plugins)
        caller = Caller(server.port, "xterm")
        caller.wait_text("Name: ")
        caller.enter("Anna")
        caller.wait_text("Passwort: ")
        caller.enter("geheim")
        caller.wait_text("Deine Wahl")
        caller.hang_up()
        caller = None

        # Taken from the served user behind the server's back.
        os.chown(users, 0, 0)
        caller = Caller(server.port, "xterm")
        caller.wait_text("Name: ")
        caller.enter("Anna")
        caller.wait_text("Passwort: ")
        caller.enter("geheim")
        caller.wait_text("Name oder Passwort falsch.")
        server.wait_log(rb"login: the users file [^\n]* can't be read \(Permission denied\)")
        check(b"wrong name or password" not in server.log, "told as a wrong password")
        caller.hang_up()
        caller = None
        server.stop()
        server = None

        told = subprocess.run([kabhost, "check", "--site", site.dir], env=env(site, plugins),
                              capture_output=True, timeout=DEADLINE * 3)
        check(told.returncode == 1 and b"USERS: the users file" in told.stdout and
              b"can't be read" in told.stdout, "check: %r" % told.stdout)
    except AssertionError as failure:
        if server:
            raise failure_report(failure, [caller] if caller else [], server, site)
        raise
    finally:
        if caller:
            caller.hang_up()
        if server:
            server.stop()
        site.remove()


def main(kabhost, source, plugins):
    if os.geteuid() != 0:
        print("skipped: serving as the site's user needs a start as root")
        return SKIPPED
    grp.getgrgid(pwd.getpwnam(SERVED).pw_gid)
    root_runs_no_site_code(kabhost, source, plugins)
    bridge_runs_as_served_user(kabhost, source, plugins)
    door_of_another_bbs_user(kabhost, source, plugins)
    users_file_of_served_user(kabhost, source, plugins)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
