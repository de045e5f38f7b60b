"""The IRC bridge of kabhost serve against a scripted IRC server that
registers and joins it, then floods it with PINGs and never reads a byte
of what it answers: the bridge process stays small (its resident size,
from /proc, under 16 MB) and, its output full for half a minute, cuts the
connection and says why in the log.

usage: bridge_flood_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import os
import re
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabtelnet  # noqa: E402
from kabtelnet import Server, Site  # noqa: E402

LIMIT_KB = 16 * 1024


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def resident_kb(pid):
    """The process's resident size in KB, or None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        return None
    return None


def sanitized(kabhost):
    """AddressSanitizer keeps freed memory back (its quarantine): the
    resident size of such a build says nothing about what the bridge keeps."""
    with open(kabhost, "rb") as f:
        return b"__asan_init" in f.read()


def register(conn):
    """Answers the bridge's registration as a server does, up to its JOIN."""
    conn.settimeout(kabtelnet.DEADLINE)
    buffered, nick, seen = b"", "KAB-Test", set()
    welcomed = False
    while True:
        while b"\n" not in buffered:
            chunk = conn.recv(4096)
            check(chunk, "the bridge closed the connection while registering")
            buffered += chunk
        line, buffered = buffered.split(b"\n", 1)
        words = line.rstrip(b"\r").decode(errors="replace").split()
        if not words:
            continue
        command = words[0]
        if command == "CAP" and words[1:2] == ["LS"]:
            conn.sendall(b":fake CAP * LS :multi-prefix\r\n")
        elif command == "NICK":
            nick = words[1]
        elif command == "JOIN":
            conn.sendall((":%s!~kab@fake.host JOIN :%s\r\n" % (nick, words[1])).encode())
            return
        seen.add(" ".join(words[:2]) if command == "CAP" else command)
        if not welcomed and {"NICK", "USER", "CAP END"} <= seen:
            welcomed = True
            conn.sendall((":fake 001 %s :Welcome\r\n" % nick).encode())


def main(kabhost, site_source, plugins):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(kabtelnet.DEADLINE)
    port = listener.getsockname()[1]
    site = Site(site_source, LINES="1-1", IRC_SERVER="127.0.0.1:%d" % port,
                IRC_CHANNEL="#kab", IRC_LINE="8", IRC_NICK="KAB-Test")
    server = Server(kabhost, site, plugins)
    conn = None
    try:
        server.wait_log(rb"line 8: bridge to #kab on [^ ]+ \(process \d+\)")
        pid = int(re.search(rb"line 8: bridge to #kab on [^ ]+ \(process (\d+)\)",
                            server.log).group(1))
        conn, _ = listener.accept()
        register(conn)
        server.wait_log(rb"bridge: joined #kab")

        # PINGs without end; nothing the bridge sends is read from now on.
        ping = b"PING :" + b"p" * 400 + b"\r\n"
        flood = ping * (65536 // len(ping))
        conn.setblocking(False)
        bounded_anyway = sanitized(kabhost)
        start = resident_kb(pid)
        check(start is not None, "the bridge process %d is not there" % pid)
        most, sent = start, 0
        deadline = time.monotonic() + 30 + 4 * kabtelnet.DEADLINE
        cut = rb"bridge: cut: the server reads nothing"
        while not re.search(cut, server.log):
            check(time.monotonic() < deadline,
                  "the bridge never cut the flooding server (%d MB sent):\n%s" %
                  (sent >> 20, server.log.decode(errors="replace")))
            try:
                sent += conn.send(flood)
            except BlockingIOError:
                time.sleep(0.005)
            except OSError:
                break  # the bridge has closed its end
            size = resident_kb(pid)
            check(size is not None, "the bridge process died:\n" +
                  server.log.decode(errors="replace"))
            most = max(most, size)
            check(most < LIMIT_KB or bounded_anyway,
                  "the bridge grew from %d KB to %d KB (%d MB of PINGs sent)" %
                  (start, most, sent >> 20))
            server._read_log(0)
        server.wait_log(cut)
        print("bridge: %d KB at the start, at most %d KB, %d MB of PINGs sent" %
              (start, most, sent >> 20))
        check(sent > 4 * 1024 * 1024, "only %d bytes of PINGs went out" % sent)
        # And it tries again, as after any cut.
        again, _ = listener.accept()
        again.close()
    finally:
        if conn is not None:
            conn.close()
        listener.close()
        server.stop()
        site.remove()
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:])
