"""A public line's latency to a web receiver beside a telnet receiver: one
telnet caller sends, one telnet caller and one web caller (WebSocket /line)
receive, all three in the chat of kabhost serve on a copy of the default
site, on loopback. Before each line the receivers have been idle for more
than 2 s (from then on the chat scans its inbox on every pass), as in the
telnet benchmark. Each latency is from the sender's Enter until the line's
text has arrived in the receiver's bytes (no rendering). Then the time from
connecting until "Name: " has arrived, ten times for each way in (the telnet
caller answers the terminal probe as an xterm does; the web terminal is
known to be UTF-8 and is not probed). Prints p50 / p90 / p99 / max in
milliseconds.

usage: bench/web_latency.py KABHOST SITE_DIR PLUGIN_DIR [LINES]
"""

import os
import select
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
from kabtelnet import Caller, Server, Site, join, login, percentile, print_latencies  # noqa: E402
from kabweb import WebCaller  # noqa: E402


def main(kabhost, site_source, plugins, count="60"):
    site = Site(site_source, LINES="1-4")
    server = Server(kabhost, site, plugins)
    try:
        sender, telnet = Caller(server.port, "xterm"), Caller(server.port, "xterm")
        web = WebCaller(server.web_port)
        for caller, name in ((sender, "Sender"), (telnet, "Telnet"), (web, "Web")):
            login(caller, name)
            join(caller, name)
        times = {"telnet": [], "web": []}
        for n in range(int(count)):
            time.sleep(2.5)  # below SEND_RATE, and the receivers idle for more than 2 s
            # The window redraws only what changed on a row: every character
            # of a line differs from the one before it.
            marker = (chr(ord("a") + n % 26) * 12).encode()
            seen = {}
            start = time.monotonic()
            sender.enter(marker.decode())
            while len(seen) < 2:
                ready, _, _ = select.select([telnet.sock, web.sock], [], [], 5)
                if not ready:
                    raise AssertionError("line %d never arrived" % n)
                now = time.monotonic()
                for name, caller in (("telnet", telnet), ("web", web)):
                    if caller.sock in ready:
                        caller.pump(0)
                    if name not in seen and marker in caller.raw:
                        seen[name] = now - start
                        caller.raw = b""
            for name, took in seen.items():
                times[name].append(took * 1000.0)
            sender.pump(0)
            sender.raw = b""
        print_latencies(times)
        # A line is free for each new caller: the three in the chat hold 1-3 of 1-4.
        firsts = {"telnet": [], "web": []}
        for _ in range(10):
            for name, make in (("telnet", lambda: Caller(server.port, "xterm", answers="vt")),
                               ("web", lambda: WebCaller(server.web_port))):
                start = time.monotonic()
                caller = make()
                while b"Name: " not in caller.raw:
                    ready, _, _ = select.select([caller.sock], [], [], 5)
                    if not ready:
                        raise AssertionError("no Name: prompt over " + name)
                    caller.pump(0)
                firsts[name].append((time.monotonic() - start) * 1000.0)
                caller.hang_up()
                time.sleep(0.3)  # the line is free again
        for name, values in firsts.items():
            print("%-7s first screen n=%d  p50 %.2f ms  max %.2f ms" % (
                name, len(values), percentile(values, 50), max(values)))
    finally:
        server.stop()
        site.remove()


if __name__ == "__main__":
    main(*sys.argv[1:5])
