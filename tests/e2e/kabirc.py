"""Test helpers for the IRC bridge: Debian's ngircd run in the foreground
with a configuration written here (servers linked to each other by [Server]
blocks with matching passwords), a plain IRC client on a socket, and the
room's history file as the record of what each site's room got.

Every wait has a deadline (kabtelnet.DEADLINE); nothing sleeps a fixed time.
"""

import os
import re
import select
import socket
import subprocess
import tempfile
import time

import kabtelnet

NGIRCD = "/usr/sbin/ngircd"


def free_port():
    """A loopback port that was free a moment ago (bound to port 0 first)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Ngircd:
    """One ngircd on loopback. links: (name, port or None, my password, peer
    password) of the servers it links with; with a port it connects to that
    one itself, without one it waits for it."""

    def __init__(self, name, links=(), port=None):
        self.name = name
        self.port = port or free_port()
        self.links = list(links)
        self.folder = tempfile.mkdtemp(prefix="kab-ngircd-")
        self.conf = os.path.join(self.folder, "ngircd.conf")
        self.proc = None
        self.log = b""
        self.write_config()
        self.start()

    def write_config(self):
        # As the user running the test (root in CI): no ServerUID, chroot or
        # pid file of the system's daemon is used.
        text = ("[Global]\n\tName = %s\n\tInfo = KAB bridge test\n"
                "\tAdminInfo1 = KAB\n\tAdminInfo2 = loopback\n\tAdminEMail = t@kab.invalid\n"
                "\tListen = 127.0.0.1\n\tPorts = %d\n\tMotdPhrase = \"kab\"\n"
                "[Limits]\n\tMaxConnectionsIP = 0\n\tMaxNickLength = 30\n"
                "\tConnectRetry = 5\n\tPingTimeout = 120\n\tPongTimeout = 60\n"
                "[Options]\n\tDNS = no\n\tIdent = no\n\tPAM = no\n\tConnectIPv6 = no\n"
                % (self.name, self.port))
        for name, port, mine, theirs in self.links:
            text += ("[Server]\n\tName = %s\n\tHost = 127.0.0.1\n\tMyPassword = %s\n"
                     "\tPeerPassword = %s\n" % (name, mine, theirs))
            if port:
                text += "\tPort = %d\n" % port
        with open(self.conf, "w") as f:
            f.write(text)

    def start(self):
        self.proc = subprocess.Popen([NGIRCD, "-n", "-f", self.conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + kabtelnet.DEADLINE
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("ngircd %s did not start:\n%s" %
                                         (self.name, self.proc.stdout.read().decode(errors="replace")))
                time.sleep(0.05)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=kabtelnet.DEADLINE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def remove(self):
        self.stop()
        for name in os.listdir(self.folder):
            os.unlink(os.path.join(self.folder, name))
        os.rmdir(self.folder)


class IrcUser:
    """A plain IRC client on one server: registered, in the channel, PING
    answered; every channel message it sees is kept as (nick, text)."""

    def __init__(self, port, nick, channel="#kab"):
        self.nick = nick
        self.channel = channel
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=kabtelnet.DEADLINE)
        self.buffer = b""
        self.lines = []     # every line from the server, as bytes
        self.messages = []  # (nick, text) of the channel's PRIVMSGs
        self.send("NICK %s" % nick)
        self.send("USER %s 0 * :KAB test" % nick)
        self.wait_line(rb"^:\S+ 001 ")
        self.send("JOIN %s" % channel)
        self.wait_line(rb"^:\S+ 366 ")

    def send(self, line):
        data = line.encode() if isinstance(line, str) else line
        self.sock.sendall(data + b"\r\n")

    def say(self, text):
        """text: bytes as they go out (UTF-8, format codes and all)."""
        self.send(b"PRIVMSG " + self.channel.encode() + b" :" + text)

    def pump(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not ready:
            return
        data = self.sock.recv(65536)
        if not data:
            raise AssertionError("IRC server closed %s's connection" % self.nick)
        self.buffer += data
        while b"\r\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\r\n", 1)
            self.lines.append(line)
            if line.startswith(b"PING"):
                self.send(b"PONG" + line[4:])
            m = re.match(rb"^:([^! ]+)\S* PRIVMSG (\S+) :(.*)$", line)
            if m and m.group(2).lower() == self.channel.encode().lower():
                self.messages.append((m.group(1).decode(), m.group(3).decode(errors="replace")))

    def wait_line(self, pattern, count=1):
        deadline = time.monotonic() + kabtelnet.DEADLINE
        while len([l for l in self.lines if re.search(pattern, l)]) < count:
            if time.monotonic() > deadline:
                raise AssertionError("%s never got %r; got:\n%s" % (
                    self.nick, pattern, b"\n".join(self.lines[-30:]).decode(errors="replace")))
            self.pump(min(0.2, deadline - time.monotonic()))

    def wait_message(self, predicate, what):
        deadline = time.monotonic() + kabtelnet.DEADLINE
        while not any(predicate(nick, text) for nick, text in self.messages):
            if time.monotonic() > deadline:
                raise AssertionError("%s never got %s; got %r" % (self.nick, what, self.messages))
            self.pump(min(0.2, deadline - time.monotonic()))

    def linked(self, server):
        """True once the user's server names server among its links."""
        before = len(self.lines)
        self.send("LINKS")
        self.wait_line(rb"^:\S+ 365 ", len([l for l in self.lines if b" 365 " in l]) + 1)
        return any(b" 364 " in l and server.encode() in l for l in self.lines[before:])

    def close(self):
        try:
            self.send("QUIT :bye")
        except OSError:
            pass
        self.sock.close()


def wait_linked(user, server):
    deadline = time.monotonic() + kabtelnet.DEADLINE
    while not user.linked(server):
        if time.monotonic() > deadline:
            raise AssertionError("the IRC servers never linked")
        time.sleep(0.1)


def history(site):
    """The room's public lines as the site's history file has them (with the
    part moved aside to HISTORY.OLD before it), oldest first: (sender line,
    nickname, text) in CP437 decoded as such."""
    data = b""
    for name in ("HISTORY.OLD", "HISTORY"):
        try:
            with open(os.path.join(site.dir, "CHAT", name), "rb") as f:
                data += f.read()
        except OSError:
            pass
    lines = []
    for record in data.split(b"\r\n"):
        m = re.match(rb"^-?\d+\.(\d+) \( *(-?\d+)\) (.{8}|.*?): (.*)$", record, re.S)
        if m:
            lines.append((int(m.group(2)), m.group(3).decode("cp437").rstrip(" "),
                          m.group(4).decode("cp437")))
    return lines


def wait_history(site, predicate, what, count=1, seconds=None):
    """Waits until count lines of the site's history satisfy predicate (at
    most seconds, the tests' deadline by default); returns them all."""
    deadline = time.monotonic() + (seconds or kabtelnet.DEADLINE)
    while True:
        lines = history(site)
        if len([l for l in lines if predicate(*l)]) >= count:
            return lines
        if time.monotonic() > deadline:
            raise AssertionError("%s never showed %s; it has %r" % (site.dir, what, lines[-20:]))
        time.sleep(0.05)


class Gate:
    """A TCP forwarder on loopback in front of an IRC server, so a test
    decides when a client that lost its server may reach it again: while
    shut, every connection is closed at once, as by a server that is down."""

    def __init__(self, target_port):
        import threading
        self.target_port = target_port
        self.open = True
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.pairs = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        import threading
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = None
            if self.open:
                try:
                    server = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
                    # The timeout is for the connect only: a bridge that only
                    # sends hears nothing back for long, and that is no loss.
                    server.settimeout(None)
                except OSError:
                    server = None
            if server is None:
                client.close()
                continue
            with self.lock:
                self.pairs.append((client, server))
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    def _pump(self, source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def shut(self):
        """Closes every connection through the gate and lets none through."""
        self.open = False
        with self.lock:
            for a, b in self.pairs:
                for s in (a, b):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
            self.pairs = []

    def close(self):
        self.shut()
        self.listener.close()
