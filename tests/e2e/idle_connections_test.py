"""Connections that hold a slot and say nothing: silent SSH connections from
many addresses fill only SSH's share of the connections without a line, so
web callers are still served; a telnet connection that sends no byte at all
is dropped after FIRST_BYTE_SECONDS and one that types no name after
NAME_SECONDS (both far below LOGIN_SECONDS), and their lines are free
again; an SSH client that sends nothing, or only its banner, goes the same
way; a web connection that keeps asking for files without ever opening the
terminal is closed after NAME_SECONDS; and behind a reverse proxy named in
WEB_TRUSTED_PROXIES the limits count the caller its X-Forwarded-For names,
while the header from any other peer changes nothing.

The many addresses are 127.0.0.x: Linux routes all of 127/8 to loopback,
and LIMIT_LOOPBACK = yes holds them to the limits of the open internet.

usage: idle_connections_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabtelnet  # noqa: E402
from kabtelnet import Caller, Server, Site, failure_report, join, login  # noqa: E402
from kabweb import WebCaller, http_answer  # noqa: E402

DROPPED_NO_NAME = "Die Anmeldung hat zu lange gedauert"


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def connect(port, source="127.0.0.1"):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(kabtelnet.DEADLINE)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    return sock


def read_until_closed(sock):
    """Everything the server sends until it closes the connection (bounded
    by the tests' deadline: a connection still open then fails)."""
    data = b""
    end = time.monotonic() + kabtelnet.DEADLINE
    while time.monotonic() < end:
        sock.settimeout(max(0.1, end - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk
    raise AssertionError("the server kept the connection open; it sent %r" % data[-200:])


def get(port, source="127.0.0.1", forwarded=None):
    """The status of GET / on a connection of its own from source."""
    fields = ["GET / HTTP/1.1", "Host: 127.0.0.1:%d" % port, "Connection: close"]
    if forwarded is not None:
        fields.append("X-Forwarded-For: " + forwarded)
    sock = connect(port, source)
    try:
        sock.sendall(("\r\n".join(fields) + "\r\n\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
        return int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else None
    finally:
        sock.close()


def shares_of_pending(kabhost, site_source, plugins):
    """264 silent SSH connections from 33 addresses: SSH's share fills, the
    web's does not, and a web caller still gets the page."""
    site = Site(site_source, LIMIT_LOOPBACK="yes", FIRST_BYTE_SECONDS=300, NAME_SECONDS=300,
                LOGIN_SECONDS=300)
    server = Server(kabhost, site, plugins)
    idlers = []
    try:
        banners = 0
        for n in range(2, 35):
            for _ in range(8):
                sock = connect(server.ssh_port, "127.0.0.%d" % n)
                idlers.append(sock)
                if sock.recv(7, socket.MSG_WAITALL) == b"SSH-2.0":
                    banners += 1
        check(banners >= 250, "only %d of the idlers got a handshake" % banners)
        for source in ("127.0.0.1", "127.0.0.40"):
            status = get(server.web_port, source)
            check(status == 200, "a web caller from %s got %r while SSH idlers wait" %
                  (source, status))
        web = WebCaller(server.web_port)
        login(web, "Netz")
        web.hang_up()
    finally:
        for sock in idlers:
            sock.close()
        server.stop()
        site.remove()


def silent_ones_dropped(kabhost, site_source, plugins):
    site = Site(site_source, LINES="1-3", FIRST_BYTE_SECONDS=3, NAME_SECONDS=8,
                LOGIN_SECONDS=600, IDLE_LOGOFF_SECONDS=600)
    server = Server(kabhost, site, plugins)
    callers = []
    try:
        # Someone who typed a name is not held to the short time.
        anna = Caller(server.port, "xterm")
        callers.append(anna)
        login(anna, "Anna")

        # Telnet: no byte at all, then nothing but the protocol's answers.
        silent = [connect(server.port), connect(server.port)]
        for sock in silent:
            read_until_closed(sock)
            sock.close()
        server.wait_log(rb"nothing came from the caller within FIRST_BYTE_SECONDS", 2)
        server.wait_log(rb"line \d+: free", 2)
        mute = [Caller(server.port, "xterm"), Caller(server.port, "xterm")]
        callers += mute
        for caller in mute:
            caller.wait_text("Name: ")
        for caller in mute:
            caller.wait_text(DROPPED_NO_NAME)
            caller.wait_closed()
        server.wait_log(rb"no name within NAME_SECONDS", 2)
        server.wait_log(rb"line \d+: free", 4)
        # Their lines are free again, and the caller with a name is still on.
        for name in ("Bert", "Carl"):
            caller = Caller(server.port, "xterm")
            callers.append(caller)
            login(caller, name)
        join(anna, "Anna")

        # SSH: no byte at all, then the banner and nothing more.
        sock = connect(server.ssh_port)
        read_until_closed(sock)
        sock.close()
        server.wait_log(rb"nothing sent within FIRST_BYTE_SECONDS")
        sock = connect(server.ssh_port)
        sock.sendall(b"SSH-2.0-Idler_1.0\r\n")
        read_until_closed(sock)
        sock.close()
        server.wait_log(rb"no key exchange within NAME_SECONDS")

        # The web: a request now and then keeps no connection open for long.
        sock = connect(server.web_port)
        closed = False
        end = time.monotonic() + kabtelnet.DEADLINE
        while not closed and time.monotonic() < end:
            try:
                sock.sendall(("HEAD /kab.js HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" %
                              server.web_port).encode())
                sock.settimeout(kabtelnet.DEADLINE)
                answer = sock.recv(65536)
            except (BrokenPipeError, ConnectionResetError):
                answer = b""
            closed = answer == b""
            time.sleep(0.3)
        sock.close()
        check(closed, "a keep-alive idler held its connection for %s s" % kabtelnet.DEADLINE)
        check(server.proc.poll() is None, "server died")
    except AssertionError as failure:
        raise failure_report(failure, callers, server, site) from None
    finally:
        for caller in callers:
            caller.hang_up()
        server.stop()
        site.remove()


def forwarded_for(kabhost, site_source, plugins):
    """The limits count the caller a trusted proxy names, never the proxy,
    and never what another peer claims."""
    site = Site(site_source, LIMIT_LOOPBACK="yes", CONNECT_BURST=3, CONNECTS_PER_MINUTE=1,
                LINES_PER_ADDRESS=1, WEB_TRUSTED_PROXIES="127.0.0.1, 10.0.0.0/8")
    server = Server(kabhost, site, plugins)
    port = server.web_port
    callers = []
    try:
        cases = [
            # (source, X-Forwarded-For, expected status)
            ("127.0.0.1", "198.51.100.7", 200),
            ("127.0.0.1", "198.51.100.7", 200),
            ("127.0.0.1", "10.1.2.3, 198.51.100.7", 200),
            # what the caller wrote left of it is not believed
            ("127.0.0.1", "192.0.2.1, 198.51.100.7", 503),
            # a trusted hop behind the proxy is looked through
            ("127.0.0.1", "198.51.100.7, 10.9.9.9", 503),
            # another caller through the same proxy is served
            ("127.0.0.1", "198.51.100.8", 200),
            ("127.0.0.1", "[2001:db8::5]:4711", 200),
            # a peer that is no trusted proxy is counted as itself
            ("127.0.0.2", "198.51.100.20", 200),
            ("127.0.0.2", "198.51.100.21", 200),
            ("127.0.0.2", "198.51.100.22", 200),
            ("127.0.0.2", "198.51.100.23", 503),
        ]
        for source, forwarded, expected in cases:
            status = get(port, source, forwarded)
            check(status == expected, "%s with X-Forwarded-For %r: %r instead of %d" %
                  (source, forwarded, status, expected))
        server.wait_log(rb"caller 198\.51\.100\.7 via 127\.0\.0\.1:\d+ \(web\) turned away: "
                        rb"connecting too often")
        server.wait_log(rb"caller 127\.0\.0\.2:\d+ turned away: connecting too often")
        check(b"198.51.100.2" not in server.log, "an untrusted peer's header reached the log")

        # The lines one address may hold are the named caller's too.
        def through_proxy(caller):
            web = WebCaller(port, extra="X-Forwarded-For: %s\r\n" % caller)
            callers.append(web)
            return web
        first = through_proxy("198.51.100.30")
        login(first, "Erste")
        server.wait_log(rb"line \d+: caller 198\.51\.100\.30 via 127\.0\.0\.1:\d+ \(web, process")
        second = through_proxy("198.51.100.30")
        second.wait_text("zu viele Leitungen belegt")
        second.wait_closed()
        login(through_proxy("198.51.100.31"), "Zweite")
    except AssertionError as failure:
        raise failure_report(failure, callers, server, site) from None
    finally:
        for caller in callers:
            caller.hang_up()
        server.stop()
        site.remove()


def main(kabhost, site_source, plugins):
    silent_ones_dropped(kabhost, site_source, plugins)
    forwarded_for(kabhost, site_source, plugins)
    shares_of_pending(kabhost, site_source, plugins)
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
