"""kabhost serve's web way in under bad clients: requests for what is not a
file of the page, a request to /line that is no upgrade, upgrades from a
foreign page or none, an oversized header, too many header fields, a request
that never ends, a frame of 16 MB, a text frame that is not UTF-8, a client
that never reads, and a caller for whom no line is free. None may crash the
server, hold a line or leave presence files; a good telnet caller chats on
throughout.

usage: web_faults_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import os
import re
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabtelnet  # noqa: E402
from kabtelnet import Caller, Server, Site, failure_report, join, login  # noqa: E402
from kabweb import TEXT, BINARY, WebCaller, http_answer, upgrade_request  # noqa: E402


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def still_works(caller, tag):
    caller.enter("noch da " + tag)
    caller.wait_text("noch da " + tag)


def request(port, line, *fields):
    head = "\r\n".join([line, "Host: 127.0.0.1:%d" % port, *fields])
    return (head + "\r\n\r\n").encode()


def web_lines(server):
    return len(re.findall(rb"\(web, process", server.log))


def main(kabhost, site_source, plugins):
    site = Site(site_source, IDLE_SECONDS=1, LINES="1-2")
    server = Server(kabhost, site, plugins)
    port = server.web_port
    callers = []
    try:
        good = Caller(server.port, "xterm")
        callers.append(good)
        login(good, "Gut")
        join(good, "Gut")

        # Only the page's files, and only by GET (or HEAD).
        answers = [
            (request(port, "GET / HTTP/1.1"), 200),
            (request(port, "GET /kab.js HTTP/1.1"), 200),
            (request(port, "HEAD /xterm.css HTTP/1.1"), 200),
            (request(port, "GET /nichts.js HTTP/1.1"), 404),
            (request(port, "GET /../kabhost.ini HTTP/1.1"), 404),
            (request(port, "GET /.built HTTP/1.1"), 404),
            (request(port, "GET /%2e%2e/kabhost.ini HTTP/1.1"), 404),
            (request(port, "POST / HTTP/1.1", "Content-Length: 0"), 405),
            (request(port, "DELETE /kab.js HTTP/1.1"), 405),
            (request(port, "GET /line HTTP/1.1"), 426),
            (upgrade_request(port, origin="http://evil.example"), 403),
            (upgrade_request(port, origin=None), 403),
            (request(port, "GET / HTTP/1.1", "X-Big: " + "x" * 20000), 431),
            (request(port, "GET / HTTP/1.1", *["X-%d: y" % i for i in range(100)]), 431),
            (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\0" * 64, 400),
        ]
        for raw, expected in answers:
            status, answer = http_answer(port, raw)
            check(status == expected, "%r: %r instead of %d" % (raw[:60], answer[:200], expected))
        check(web_lines(server) == 0, "a refused request took a line")

        # A request that never ends is given up.
        slow = socket.create_connection(("127.0.0.1", port), timeout=kabtelnet.DEADLINE)
        slow.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        check(slow.recv(100) == b"", "an endless request was answered")
        slow.close()

        # A frame of 16 MB and a text frame that is not UTF-8 end the call.
        for number, bad in enumerate([(BINARY, b"x" * (16 << 20)), (TEXT, b"\xc3\x28")]):
            web = WebCaller(port)
            login(web, "Web%d" % number)
            server.wait_log(rb"\(web, process", number + 1)
            web.send(*bad)
            web.wait_closed()
            server.wait_log(rb"line 2: free", number + 1)
            still_works(good, "nach Fehler %d" % number)
        check("AVAIL.2" not in site.chat_files(), "presence left: %r" % site.chat_files())

        # A web caller in the chat who never reads costs nothing else.
        sleeper = WebCaller(port)
        callers.append(sleeper)
        login(sleeper, "Schlaf")
        join(sleeper, "Schlaf")
        sleeper.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        for n in range(30):
            good.enter("Zeile %d f\u00fcr den Schl\u00e4fer " % n + "x" * 40)
        still_works(good, "mit Schl\u00e4fer")
        sleeper.hang_up()
        server.wait_log(rb"line 2: free", 3)
        check([f for f in site.chat_files() if f.endswith(".2")] == [],
              "presence left: %r" % site.chat_files())

        # No line free: the page's terminal shows why, and closes.
        other = Caller(server.port, "xterm")
        callers.append(other)
        login(other, "Zweit")
        refused = WebCaller(port)
        refused.wait_closed()
        check("Alle Leitungen sind belegt" in refused.text(), "no notice:\n" + refused.text())
        still_works(good, "am Ende")
        check(server.proc.poll() is None, "server died")
        for caller in (good, other):
            caller.hang_up()
        server.wait_log(rb"session ended", 5)
    except AssertionError as failure:
        raise failure_report(failure, callers, server, site) from None
    finally:
        status = server.stop()
        log = server.log.decode(errors="replace")
        children = server.children() + server.line_processes()
        files = site.chat_files()
        site.remove()
    check(status == 0, "server exit status %d\n%s" % (status, log))
    check(children == [], "processes left: %r" % children)
    presence = [f for f in files if f.split(".")[0] in ("NICKNAME", "AVAIL", "CHATREQ")]
    check(presence == [], "presence files left: %r" % presence)
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
