"""Test helpers for kabhost serve: a temporary site, the server process, and
telnet callers whose screens are rendered with pyte (80 x 25).

Rows and columns here are 0-based as pyte counts them (the chat's row 1 is
pyte row 0). Every wait has a deadline; nothing sleeps a fixed time.
"""

import fcntl
import os
import pty
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import time

import pyte

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BINARY, ECHO, SGA, TTYPE, NAWS = 0, 1, 3, 24, 31

# Seconds any one expected screen may take: a deadline only stops a hang.
# Slow builds (the sanitizer one) stretch it with KAB_TEST_TIME_SCALE.
DEADLINE = 20.0 * min(max(int(os.environ.get("KAB_TEST_TIME_SCALE", "1") or 1), 1), 100)


class Site:
    """A temporary copy of a site folder with changed kabhost.ini keys."""

    def __init__(self, source, **keys):
        self.root = tempfile.mkdtemp(prefix="kab-e2e-")
        self.dir = os.path.join(self.root, "site")
        shutil.copytree(source, self.dir,
                        ignore=shutil.ignore_patterns("CHAT", "work", "log", "users"))
        ini = os.path.join(self.dir, "kabhost.ini")
        with open(ini, encoding="latin-1") as f:
            lines = f.read().splitlines()
        kept = [l for l in lines if l.split("=")[0].strip().upper() not in keys]
        kept += ["%s = %s" % (k, v) for k, v in keys.items()]
        with open(ini, "w", encoding="latin-1") as f:
            f.write("\n".join(kept) + "\n")

    def chat_files(self):
        """Every file in the chat directory and its inboxes (relative names)."""
        found = []
        chat = os.path.join(self.dir, "CHAT")
        for folder, _, files in os.walk(chat):
            for name in files:
                found.append(os.path.relpath(os.path.join(folder, name), chat))
        return sorted(found)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Server:
    """kabhost serve on a free loopback port; its log is collected."""

    def __init__(self, kabhost, site, plugins, extra=(), own_group=False, prefix=()):
        """own_group: the server and its lines form a process group of their
        own, as in the sysop's terminal, so that killpg() acts like Ctrl-C.
        plugins "": kabhost finds its plug-ins itself. prefix: a command the
        server runs under (setpriv to serve as another user, say)."""
        env = dict(os.environ, KAB_PLUGIN_DIR=plugins)
        self.proc = subprocess.Popen(
            [*prefix, kabhost, "serve", "--site", site.dir, "--listen", "127.0.0.1:0",
             "--ssh-listen", "127.0.0.1:0", "--web-listen", "127.0.0.1:0", *extra],
            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env,
            start_new_session=own_group)
        self.log = b""
        self.port = None
        deadline = time.monotonic() + DEADLINE
        while self.port is None:
            self._read_log(deadline - time.monotonic())
            m = re.search(rb"listening on 127\.0\.0\.1:(\d+)", self.log)
            if m:
                self.port = int(m.group(1))
                ssh = re.search(rb"(\d+) \(SSH\)", self.log)
                self.ssh_port = int(ssh.group(1)) if ssh else None
                web = re.search(rb"127\.0\.0\.1:(\d+) \(web\)", self.log)
                self.web_port = int(web.group(1)) if web else None
            elif time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError("server did not start:\n" + self.log.decode(errors="replace"))

    def close_log(self):
        """Stops reading the log, as when the sysop's log viewer ends: every
        later write to it fails (EPIPE)."""
        self.proc.stderr.close()

    def _read_log(self, timeout):
        if self.proc.stderr.closed:
            return False
        ready, _, _ = select.select([self.proc.stderr], [], [], max(0.0, timeout))
        if ready:
            chunk = os.read(self.proc.stderr.fileno(), 65536)
            self.log += chunk
            return bool(chunk)
        return False

    def wait_log(self, pattern, count=1):
        """Waits until pattern (bytes regex) appears count times in the log."""
        deadline = time.monotonic() + DEADLINE
        while len(re.findall(pattern, self.log)) < count:
            if time.monotonic() > deadline:
                raise AssertionError("log never showed %r:\n%s" %
                                     (pattern, self.log.decode(errors="replace")))
            self._read_log(min(0.2, deadline - time.monotonic()))

    def children(self):
        """Process ids of the server's children still alive."""
        out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(self.proc.pid)],
                             capture_output=True, text=True).stdout
        return [int(p) for p in out.split()]

    def line_processes(self):
        """Line processes the log named that still run. Unlike children(), this
        still finds them once the server is gone and they belong to init."""
        alive = []
        for pid in sorted(set(int(p) for p in re.findall(rb"\(process (\d+)\)", self.log))):
            try:
                with open("/proc/%d/stat" % pid) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    command = f.read()
            except OSError:
                continue
            if state != "Z" and b"kabhost" in command:
                alive.append(pid)
        return alive

    def stop(self):
        """SIGTERM, then waits for the server (bounded); returns its status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + DEADLINE
        while self.proc.poll() is None and time.monotonic() < deadline:
            self._read_log(0.2)
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("server ignored SIGTERM")
        while self._read_log(0):
            pass
        return self.proc.returncode


class _AnsweringScreen(pyte.Screen):
    """A pyte screen that answers the cursor position and device attributes
    requests to the server, as the terminal behind a telnet client does.
    attributes: "vt" answers ESC [ ? 6 c as pyte (a VT102) does; "bbs"
    answers in the ESC [ = ... c form of terminals that are no VT."""

    def __init__(self, caller, attributes):
        super().__init__(80, 25)
        self.caller = caller
        self.attributes = attributes

    def write_process_input(self, data):
        self.caller._send(data.encode("ascii"))

    def report_device_attributes(self, mode=0, **kwargs):
        if self.attributes == "bbs":
            if mode == 0 and not kwargs.get("private"):
                self.write_process_input("\x1b[=1;1c")
        else:
            super().report_device_attributes(mode, **kwargs)


class Caller:
    """A telnet caller with a terminal type; bytes it receives feed pyte.

    charset: what the caller's screen reads, "cp437" or "utf8" (by default
    CP437 for a BBS terminal type, else UTF-8); keys are typed in it too.
    answers: None, or "vt" / "bbs": the screen answers the server's probe
    (cursor position, device attributes; see _AnsweringScreen)."""

    def __init__(self, port, ttype="xterm", naws=True, answer=True, charset=None, answers=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.sock.setblocking(False)
        self.ttype = ttype
        if charset is None:
            bbs = ttype is not None and ttype.lower() in ("ansi", "ansi-bbs", "syncterm")
            charset = "cp437" if bbs else "utf8"
        self.cp437 = charset == "cp437"
        self.naws = naws
        self.answer = answer
        self.screen = _AnsweringScreen(self, answers) if answers else pyte.Screen(80, 25)
        self.stream = pyte.Stream(self.screen)
        self.raw = b""       # data bytes received (telnet removed)
        self.closed = False
        self._pending = b""  # an IAC sequence cut by a read
        self._utf8 = b""     # a UTF-8 character cut by a read

    # --- telnet ---------------------------------------------------------
    def _send(self, data):
        end = time.monotonic() + DEADLINE
        while data:
            try:
                n = self.sock.send(data)
                data = data[n:]
            except BlockingIOError:
                if time.monotonic() > end:
                    raise AssertionError("server does not read")
                select.select([], [self.sock], [], 0.2)

    def _negotiate(self, command, option):
        if not self.answer:
            return
        if command == DO:
            if option in (TTYPE, NAWS, BINARY, SGA) and (option != TTYPE or self.ttype):
                self._send(bytes([IAC, WILL, option]))
                if option == NAWS and self.naws:
                    self._send(bytes([IAC, SB, NAWS, 0, 80, 0, 25, IAC, SE]))
            else:
                self._send(bytes([IAC, WONT, option]))
        elif command == WILL:
            self._send(bytes([IAC, DO if option in (ECHO, SGA, BINARY) else DONT, option]))

    def _parse(self, data):
        data = self._pending + data
        self._pending = b""
        out = bytearray()
        i = 0
        while i < len(data):
            b = data[i]
            if b != IAC:
                out.append(b)
                i += 1
                continue
            if i + 1 >= len(data):
                self._pending = data[i:]
                break
            c = data[i + 1]
            if c == IAC:
                out.append(IAC)
                i += 2
            elif c in (DO, DONT, WILL, WONT):
                if i + 2 >= len(data):
                    self._pending = data[i:]
                    break
                self._negotiate(c, data[i + 2])
                i += 3
            elif c == SB:
                end = data.find(bytes([IAC, SE]), i)
                if end < 0:
                    self._pending = data[i:]
                    break
                body = data[i + 2:end]
                if body[:2] == bytes([TTYPE, 1]) and self.ttype:
                    self._send(bytes([IAC, SB, TTYPE, 0]) + self.ttype.encode() +
                               bytes([IAC, SE]))
                i = end + 2
            else:
                i += 2
        return bytes(out)

    def _feed(self, data):
        self.raw += data
        if self.cp437:
            self.stream.feed(data.decode("cp437"))
            return
        data = self._utf8 + data
        cut = len(data)
        # keep an unfinished UTF-8 character for the next read
        for back in range(1, min(4, len(data)) + 1):
            b = data[-back]
            if b & 0xC0 == 0x80:
                continue
            if b >= 0xC0 and back < (2 if b < 0xE0 else 3 if b < 0xF0 else 4):
                cut = len(data) - back
            break
        self._utf8 = data[cut:]
        self.stream.feed(data[:cut].decode("utf-8", errors="replace"))

    def pump(self, timeout):
        """Reads what arrives within timeout; False once the server closed."""
        if self.closed:
            return False
        ready, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not ready:
            return True
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return True
        except ConnectionResetError:
            data = b""
        if not data:
            self.closed = True
            return False
        self._receive(data)
        return True

    def _receive(self, data):
        """Takes bytes from the connection: telnet framing, then the screen."""
        self._feed(self._parse(data))

    # --- what the caller does ---------------------------------------------
    def type(self, text):
        """Types text: CP437 bytes for a BBS terminal, else UTF-8."""
        data = text.encode("cp437" if self.cp437 else "utf-8") if isinstance(text, str) else text
        self._send(data.replace(b"\xff", b"\xff\xff"))

    def enter(self, text=""):
        self.type(text)
        self._send(b"\r\n" if not self.cp437 else b"\r\0")

    def hang_up(self):
        self.sock.close()
        self.closed = True

    # --- what the caller sees ---------------------------------------------
    def rows(self):
        return self.screen.display

    def text(self):
        return "\n".join(self.rows())

    def wait(self, predicate, what):
        """Reads until predicate(self) holds; fails with the screen after the deadline."""
        deadline = time.monotonic() + DEADLINE
        while not predicate(self):
            if time.monotonic() > deadline or (self.closed and not predicate(self)):
                raise AssertionError("%s: never saw %s; screen:\n%s" %
                                     (self.ttype, what, self.text()))
            self.pump(min(0.1, max(0.0, deadline - time.monotonic())))

    def wait_text(self, text):
        self.wait(lambda c: text in c.text(), repr(text))

    def wait_row(self, row, pattern):
        self.wait(lambda c: re.search(pattern, c.rows()[row]), "row %d ~ %r" % (row + 1, pattern))

    def wait_closed(self):
        deadline = time.monotonic() + DEADLINE
        while not self.closed:
            if time.monotonic() > deadline:
                raise AssertionError("server never closed the connection")
            self.pump(0.1)

    def cell(self, row, column):
        return self.screen.buffer[row][column]


# --- helpers of the site-lock and start-check tests ---------------------------

def run_serve(kabhost, site, plugins, extra=()):
    """Runs another kabhost serve on site that is expected not to start: waits
    (bounded) for it to end; returns its exit status and its log. A server
    that does start is stopped and reported with status None."""
    env = dict(os.environ, KAB_PLUGIN_DIR=plugins)
    proc = subprocess.Popen(
        [kabhost, "serve", "--site", site.dir, "--listen", "127.0.0.1:0",
         "--ssh-listen", "127.0.0.1:0", "--web-listen", "127.0.0.1:0", *extra],
        stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=env)
    try:
        _, log = proc.communicate(timeout=DEADLINE)
        return proc.returncode, log
    except subprocess.TimeoutExpired:
        proc.send_signal(signal.SIGTERM)
        _, log = proc.communicate(timeout=DEADLINE)
        return None, log


def chat_snapshot(site):
    """Every file of the chat directory with its bytes, and the lines'
    working folders' state files: what a second server must not touch."""
    snapshot = {}
    for name in site.chat_files():
        with open(os.path.join(site.dir, "CHAT", name), "rb") as f:
            snapshot["CHAT/" + name] = f.read()
    work = os.path.join(site.dir, "work")
    for folder, _, files in os.walk(work):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                snapshot[os.path.relpath(path, site.dir)] = f.read()
    return snapshot


def alive(pids):
    """The processes of pids that still run (not zombies)."""
    running = []
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z":
            running.append(pid)
    return running


class ClientCaller(Caller):
    """Debian's telnet client in a pseudo-terminal of 80 x 25 with TERM=ttype,
    as a caller runs it on Linux; the pyte screen behind it is the terminal
    emulator (reading charset, answering the probe as answers says). Telnet
    itself is the client's: keys go to it as a terminal sends them."""

    def __init__(self, port, ttype="ansi", charset="utf8", answers="vt"):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.environ["TERM"] = ttype
                os.execvp("telnet", ["telnet", "127.0.0.1", str(port)])
            finally:
                os._exit(127)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        os.set_blocking(self.fd, False)
        self.ttype = "telnet client, TERM=%s" % ttype
        self.cp437 = charset == "cp437"
        self.screen = _AnsweringScreen(self, answers) if answers else pyte.Screen(80, 25)
        self.stream = pyte.Stream(self.screen)
        self.raw = b""
        self.closed = False
        self._utf8 = b""

    def _send(self, data):
        end = time.monotonic() + DEADLINE
        while data:
            try:
                data = data[os.write(self.fd, data):]
            except BlockingIOError:
                if time.monotonic() > end:
                    raise AssertionError("telnet client does not read")
                select.select([], [self.fd], [], 0.2)

    def pump(self, timeout):
        if self.closed:
            return False
        ready, _, _ = select.select([self.fd], [], [], max(0.0, timeout))
        if not ready:
            return True
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return True
        except OSError:  # EIO: the client has ended
            data = b""
        if not data:
            self.hang_up()
            return False
        self._feed(data)
        return True

    def type(self, text):
        self._send(text.encode("cp437" if self.cp437 else "utf-8") if isinstance(text, str) else text)

    def enter(self, text=""):
        self.type(text)
        self._send(b"\r")

    def hang_up(self):
        """The client dies (SIGKILL): the connection just drops."""
        if not self.closed:
            os.close(self.fd)
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            _, status = os.waitpid(self.pid, 0)
            self.status = status
        self.closed = True


# --- steps and failure reports shared by the chat tests ------------------------

def login(caller, name):
    """Logs caller in as name on a site without passwords; ends at the menu."""
    caller.wait_text("Name: ")
    caller.enter(name)
    caller.wait_text("Deine Wahl")


def join(caller, nickname):
    """From the menu into the chat as nickname; ends once the own announcement shows."""
    caller.type("C")
    caller.wait_text("Dein Nickname")
    caller.enter(nickname)
    caller.wait_text("%s auf Line" % nickname)


def failure_report(failure, callers, server, site=None):
    """failure with everything a reader needs to tell a slow machine from a
    lost message: every caller's screen, the chat directory and the log."""
    for caller in callers:
        try:
            caller.pump(0.2)
        except Exception:
            pass
    screens = "\n\n".join("%s:\n%s" % (c.ttype, c.text()) for c in callers)
    server._read_log(0.5)
    files = "\n\nchat directory: %r" % site.chat_files() if site else ""
    return AssertionError("%s\n\nall screens:\n%s%s\n\nlog:\n%s" % (
        failure, screens, files, server.log.decode(errors="replace")))


def percentile(values, p):
    """The p-th percentile of values (nearest rank), for the benchmarks."""
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def print_latencies(times):
    """Prints each receiver's latencies (name -> ms) as p50 / p90 / p99 / max."""
    for name, values in times.items():
        print("%-7s n=%d  p50 %.2f ms  p90 %.2f ms  p99 %.2f ms  max %.2f ms" % (
            name, len(values), percentile(values, 50), percentile(values, 90),
            percentile(values, 99), max(values)))
