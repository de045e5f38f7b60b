"""kabhost door under a stand-in for another BBS, as a sysop would run it.

The BBS's caller reaches the door on a socket pair (comm type 2: the door
inherits one end, already negotiated) and chats with a telnet caller of
kabhost serve on the same site; another caller reaches it on a pseudo-
terminal (--stdio). A UTF-8 terminal that the BBS calls "ansi" is found out
by asking it, on either way. Both return to the BBS when they leave the chat: exit
status 0, the BBS's connection still open with its settings as they were,
no chat file of the door's line left. Every broken drop file, bad handle
and bad node is refused with a message and without a file made.

usage: door_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import fcntl
import os
import pty
import select
import socket
import subprocess
import sys
import termios
import time

import pyte

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kabtelnet import (DEADLINE, IAC, NAWS, WILL, DO, Caller, Server, Site,  # noqa: E402
                       _AnsweringScreen, failure_report, join, login)

NOP = 241
ESC = "\x1b"
DOOR_LINE = 12
NODE_LOCK = "kabhost.lines.lock"


def door_site(source, **keys):
    """A site copy whose chat reaches line 20, beyond the serve pool 1-8;
    keys change kabhost.ini."""
    site = Site(source, **keys)
    ini = os.path.join(site.dir, "KAB.INI")
    with open(ini, "rb") as f:
        text = f.read()
    with open(ini, "wb") as f:
        f.write(text.replace(b"LINES=8", b"LINES=20"))
    return site


def write_drop(site, comm="2", handle="7", minutes="30", emulation="1", node=str(DOOR_LINE),
               real="Anna Beispiel", alias="anna", lines=None):
    """Writes a DOOR32.SYS (CR LF ends) into the site's folder; returns its path."""
    fields = [comm, handle, "38400", "Test-BBS", "17", real, alias, "10", minutes, emulation, node]
    path = os.path.join(site.root, "DOOR32.SYS")
    with open(path, "wb") as f:
        text = fields if lines is None else fields[:lines]
        f.write("".join(line + "\r\n" for line in text).encode("cp437"))
    return path


def start_door(kabhost, site, plugins, drop, extra=(), pass_fds=(), term="ansi", **streams):
    """Runs the door as the BBS would, its TERM the BBS's ("ansi" unless told)."""
    env = dict(os.environ, KAB_PLUGIN_DIR=plugins, TERM=term)
    return subprocess.Popen([kabhost, "door", drop, "--site", site.dir, *extra],
                            env=env, pass_fds=pass_fds, **streams)


def door_files(site):
    """The chat files of the door's line that the logoff must remove."""
    return [n for n in site.chat_files()
            if n.split(".")[0] in ("AVAIL", "NICKNAME") and n.endswith(".%d" % DOOR_LINE)]


def wait_exit(proc):
    try:
        return proc.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError("the door did not return to the BBS")


class SocketDoorCaller(Caller):
    """The BBS's caller behind a socket pair: this end is the caller's
    telnet client, the other the BBS's connection that the door inherits."""

    def __init__(self, charset="cp437", answers=None):
        self.sock, self.bbs_end = socket.socketpair()
        self.sock.setblocking(False)
        self.ttype = "door caller (socket)"
        self.cp437 = charset == "cp437"
        self.naws = True
        self.answer = True
        self.screen = _AnsweringScreen(self, answers) if answers else pyte.Screen(80, 25)
        self.stream = pyte.Stream(self.screen)
        self.raw = b""
        self.wire = b""  # everything the door sent, telnet commands included
        self.closed = False
        self._pending = b""
        self._utf8 = b""

    def _parse(self, data):
        self.wire += data
        return super()._parse(data)


class PtyDoorCaller(Caller):
    """A caller on the pseudo-terminal the BBS runs the door on."""

    def __init__(self, charset="cp437", answers=None):
        self.master, self.slave = pty.openpty()
        os.set_blocking(self.master, False)
        self.ttype = "door caller (pty)"
        self.cp437 = charset == "cp437"
        self.screen = _AnsweringScreen(self, answers) if answers else pyte.Screen(80, 25)
        self.stream = pyte.Stream(self.screen)
        self.raw = b""
        self.closed = False
        self._utf8 = b""

    def _send(self, data):
        os.write(self.master, data)

    def pump(self, timeout):
        ready, _, _ = select.select([self.master], [], [], max(0.0, timeout))
        if ready:
            try:
                self._feed(os.read(self.master, 65536))
            except OSError:
                pass
        return True


def check(condition, message, *callers):
    if not condition:
        raise AssertionError(message + "\n" + "\n\n".join(c.text() for c in callers))


def socket_door_chats_with_telnet(kabhost, source, plugins):
    """Comm type 2 on a socket pair: the door speaks telnet without a new
    negotiation, answers the caller's commands, and meets a telnet caller."""
    site = door_site(source)
    server = Server(kabhost, site, plugins)
    anna = SocketDoorCaller()
    bert = Caller(server.port, "ansi")
    door = None
    try:
        handle = anna.bbs_end.fileno()
        drop = write_drop(site, handle=str(handle))
        door = start_door(kabhost, site, plugins, drop, pass_fds=(handle,),
                          stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        login(bert, "Bert")
        join(bert, "Bert")
        anna.wait_text("Dein Nickname")
        check(bytes([IAC]) not in anna.wire, "the door negotiated again", anna)
        # A command of the caller is understood and answered; one inside the
        # typed text leaves the text whole.
        anna._send(bytes([IAC, WILL, NAWS]))
        anna.wait(lambda c: bytes([IAC, DO, NAWS]) in c.wire, "the answer to WILL NAWS")
        anna.enter("Anna")
        anna.wait_text("Anna auf Line 12 betritt den Chat")
        bert.wait_text("Anna auf Line 12 betritt den Chat")
        anna._send(b"Hal" + bytes([IAC, NOP]) + b"lo Bert\r\0")
        bert.wait_text("( 12) Anna    : Hallo Bert")
        bert.enter("Hallo Anna, gr\u00fc\u00df dich")
        anna.wait_text("(  1) Bert    : Hallo Anna, gr\u00fc\u00df dich")
        # Leaving the chat returns to the BBS, which finds its connection
        # open and blocking as it gave it.
        anna.type(ESC)
        status = wait_exit(door)
        check(status == 0, "door exit status %r" % status, anna)
        flags = fcntl.fcntl(handle, fcntl.F_GETFL)
        check(not flags & os.O_NONBLOCK, "the BBS's socket was left non-blocking", anna)
        anna.bbs_end.sendall(b"Zurueck im BBS")
        anna.wait_text("Zurueck im BBS")
        bert.wait_text("Anna verl\u00e4\u00dft den Chat")
        check(door_files(site) == [], "chat files left: %r" % door_files(site), anna)
        check(server.proc.poll() is None, "the server ended", anna)
    except AssertionError as failure:
        raise failure_report(failure, [anna, bert], server, site)
    finally:
        if door and door.poll() is None:
            door.kill()
            door.wait()
        server.stop()
        site.remove()


def pty_door(kabhost, source, plugins):
    """--stdio on a pseudo-terminal: raw mode for the call, CP437 as it is,
    and the terminal's own mode back at the end."""
    site = door_site(source)
    caller = PtyDoorCaller()
    before = termios.tcgetattr(caller.slave)
    # --stdio wins over the drop file's comm type and handle.
    drop = write_drop(site, comm="2", handle="99")
    door = start_door(kabhost, site, plugins, drop, extra=("--stdio",),
                      stdin=caller.slave, stdout=caller.slave, stderr=subprocess.PIPE)
    try:
        caller.wait_text("Dein Nickname")
        caller.enter("Anna")
        caller.wait_text("Anna auf Line 12 betritt den Chat")
        caller.enter("Gr\u00fc\u00dfe vom Terminal")
        caller.wait_text("( 12) Anna    : Gr\u00fc\u00dfe vom Terminal")
        check(b"Gr\x81\xe1e" in caller.raw, "not CP437 on the terminal", caller)
        caller.type(ESC)
        status = wait_exit(door)
        check(status == 0, "door exit status %r" % status, caller)
        check(termios.tcgetattr(caller.slave) == before, "the terminal's mode is not back",
              caller)
        check(door_files(site) == [], "chat files left: %r" % door_files(site), caller)
    finally:
        if door.poll() is None:
            door.kill()
            door.wait()
        os.close(caller.master)
        os.close(caller.slave)
        site.remove()


def utf8_terminal_behind_ansi(kabhost, source, plugins):
    """A caller whose UTF-8 terminal the BBS calls "ansi", on a pseudo-
    terminal and on the BBS's socket: the door asks the terminal, which
    answers, and the caller's umlauts reach the room and come back whole;
    an emoji, which CP437 lacks, arrives as '?' instead of vanishing."""
    for way in ("pty", "socket"):
        site = door_site(source)
        door = None
        if way == "pty":
            caller = PtyDoorCaller(charset="utf8", answers="vt")
            drop = write_drop(site, comm="0")
            door = start_door(kabhost, site, plugins, drop, term="ansi",
                              stdin=caller.slave, stdout=caller.slave, stderr=subprocess.PIPE)
        else:
            caller = SocketDoorCaller(charset="utf8", answers="vt")
            handle = caller.bbs_end.fileno()
            drop = write_drop(site, handle=str(handle))
            door = start_door(kabhost, site, plugins, drop, pass_fds=(handle,), term="ansi",
                              stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            caller.wait_text("Dein Nickname")
            caller.enter("J\u00f6rg")
            caller.wait_text("J\u00f6rg auf Line 12 betritt den Chat")
            caller.enter("Gr\u00fc\u00dfe \U0001f600 vom Terminal")
            caller.wait_text("( 12) J\u00f6rg    : Gr\u00fc\u00dfe ? vom Terminal")
            check("Gr\u00fc\u00dfe".encode() in caller.raw, "not UTF-8 on the terminal", caller)
            caller.type(ESC)
            status = wait_exit(door)
            log = door.stderr.read().decode("utf-8", "replace")
            check(status == 0, "door exit status %r" % status, caller)
            check("line 12: UTF-8 (probe), VT keys" in log, "the log tells no probe: " + log,
                  caller)
        finally:
            if door.poll() is None:
                door.kill()
                door.wait()
            if way == "pty":
                os.close(caller.master)
                os.close(caller.slave)
            else:
                caller.sock.close()
                caller.bbs_end.close()
            site.remove()


def broken_drop_files(kabhost, source, plugins):
    """Each broken drop file, bad handle and bad node: a message on stderr,
    a status not 0, and no chat directory made."""
    cases = [
        ("no drop file", None, "can't read the drop file"),
        ("empty", dict(lines=0), "has 0 lines"),
        ("short", dict(lines=4), "has 4 lines, a DOOR32.SYS has 11"),
        ("comm type 9", dict(comm="9"), "line 1: the comm type"),
        ("node 1000", dict(node="1000"), "line 11: the node number \"1000\""),
        ("negative node", dict(node="-1"), "line 11: the node number"),
        ("minutes not a number", dict(minutes="viele"), "line 9: the minutes left"),
        ("handle not open", dict(handle="63"), "is not an open descriptor"),
        ("handle not a socket", dict(handle="0"), "is not a connected socket"),
        ("serial line", dict(comm="1"), "serial line (comm type 1)"),
        ("node in the serve pool", dict(node="3"), "is a line of the pool of kabhost serve"),
        ("node beyond the chat", dict(node="25"), "above the chat's highest line"),
        ("no name", dict(real="", alias=""), "is no user name"),
    ]
    site = door_site(source)
    listening = socket.socket()
    listening.bind(("127.0.0.1", 0))
    listening.listen(1)
    cases.append(("handle a listening socket", dict(handle=str(listening.fileno())),
                  "is not a connected socket"))
    try:
        for name, fields, told in cases:
            drop = write_drop(site, **fields) if fields is not None else site.root + "/NONE.SYS"
            door = start_door(kabhost, site, plugins, drop, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              pass_fds=(listening.fileno(),))
            out, err = door.communicate(timeout=DEADLINE)
            err = err.decode("cp437")
            if door.returncode == 0 or told not in err:
                raise AssertionError("%s: status %r, stderr %r" % (name, door.returncode, err))
            if os.path.exists(os.path.join(site.dir, "CHAT")):
                raise AssertionError("%s: a chat directory was made: %r" % (name, site.chat_files()))
            if os.path.exists(os.path.join(site.dir, NODE_LOCK)):
                raise AssertionError("%s: the node lock file was made" % name)
        # A KAB.INI without LINES: the chat sends to line 0 only, so the
        # door's node is as far out of its reach as one above LINES.
        ini = os.path.join(site.dir, "KAB.INI")
        with open(ini, "rb") as f:
            kept = [l for l in f.read().split(b"\n") if not l.startswith(b"LINES=")]
        with open(ini, "wb") as f:
            f.write(b"\n".join(kept))
        door = start_door(kabhost, site, plugins, write_drop(site), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = door.communicate(timeout=DEADLINE)
        err = err.decode("cp437")
        told = "above the chat's highest line (LINES = 0 in KAB.INI)"
        if door.returncode == 0 or told not in err:
            raise AssertionError("no LINES: status %r, stderr %r" % (door.returncode, err))
    finally:
        listening.close()
        site.remove()


def refused(kabhost, site, plugins, drop):
    """Runs a door that should be refused at once; returns its stderr."""
    door = start_door(kabhost, site, plugins, drop, extra=("--stdio",),
                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        _, err = door.communicate(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        door.kill()
        door.wait()
        raise AssertionError("a door that should be refused ran a call")
    err = err.decode("cp437")
    if door.returncode != 1:
        raise AssertionError("status %r, stderr %r" % (door.returncode, err))
    return err


def one_caller_per_node(kabhost, source, plugins):
    """A node in use by a door refuses a second door on it, which would
    share the node's inbox and take half of the room's lines; once the call
    ends the node takes the next caller."""
    site = door_site(source)
    first = PtyDoorCaller()
    third = None
    door = start_door(kabhost, site, plugins, write_drop(site, comm="0"),
                      stdin=first.slave, stdout=first.slave, stderr=subprocess.PIPE)
    try:
        first.wait_text("Dein Nickname")
        err = refused(kabhost, site, plugins, write_drop(site, comm="0"))
        check("node 12 (drop file line 11) is in use" in err, "second door: " + err, first)
        # Nor does kabhost serve take the node into its pool (--lines).
        try:
            Server(kabhost, site, plugins, extra=("--lines", "10-14")).stop()
            started = True
        except AssertionError as failure:
            started = False
            check("not started: line 12 is in use by a door" in str(failure),
                  "serve over the door's node: %s" % failure, first)
        check(not started, "kabhost serve took the door's node 12 into its pool", first)
        # The first call goes on untouched and ends as usual.
        first.enter("Anna")
        first.wait_text("Anna auf Line 12 betritt den Chat")
        first.type(ESC)
        check(wait_exit(door) == 0, "the first door failed", first)
        # The node is free again.
        third = PtyDoorCaller()
        door = start_door(kabhost, site, plugins, write_drop(site, comm="0"),
                          stdin=third.slave, stdout=third.slave, stderr=subprocess.PIPE)
        third.wait_text("Dein Nickname")
        third.enter("Bert")
        third.wait_text("Bert auf Line 12 betritt den Chat")
        third.type(ESC)
        check(wait_exit(door) == 0, "the door after the first failed", third)
        # A node in the pool that kabhost serve runs is refused as well.
        server = Server(kabhost, site, plugins, extra=("--lines", "10-14"))
        try:
            err = refused(kabhost, site, plugins, write_drop(site, comm="0"))
            check("node 12 (drop file line 11) is in use" in err, "door in serve's pool: " + err)
        finally:
            server.stop()
    finally:
        if door.poll() is None:
            door.kill()
            door.wait()
        for caller in (first, third):
            if caller:
                os.close(caller.master)
                os.close(caller.slave)
        site.remove()


def no_door_on_the_bridge_line(kabhost, source, plugins):
    """The bridge's IRC_LINE is no door node, whether the bridge runs or
    not: refused with a message, and nothing in the site made."""
    site = door_site(source, IRC_SERVER="127.0.0.1:1", IRC_CHANNEL="#kab", IRC_LINE="15")
    try:
        err = refused(kabhost, site, plugins, write_drop(site, comm="0", node="15"))
        if "node 15 (drop file line 11) is the IRC bridge's line" not in err:
            raise AssertionError("door on IRC_LINE: " + err)
        for made in ("CHAT", NODE_LOCK):
            if os.path.exists(os.path.join(site.dir, made)):
                raise AssertionError("door on IRC_LINE made %s" % made)
    finally:
        site.remove()


def main(kabhost, source, plugins):
    broken_drop_files(kabhost, source, plugins)
    one_caller_per_node(kabhost, source, plugins)
    no_door_on_the_bridge_line(kabhost, source, plugins)
    socket_door_chats_with_telnet(kabhost, source, plugins)
    pty_door(kabhost, source, plugins)
    utf8_terminal_behind_ansi(kabhost, source, plugins)
    print("door: all passed")


if __name__ == "__main__":
    main(*sys.argv[1:4])
