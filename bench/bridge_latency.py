"""A public line's latency across sites through IRC, beside the same line
inside one site: two Debian ngircd servers linked to each other on
loopback, site A bridged to server 1 and site B to server 2 (each a
kabhost serve on a copy of the default site), a plain IRC client on server
1. One telnet caller on A sends; a second caller on A, a caller on B and the
IRC client receive. Before each line the receivers have been idle for more
than 2 s (the chat then scans its inbox on every pass) and the bridge's
pacing has refilled, so the figure is the path, not a queue. Each latency is
from the sender's Enter until the line's text has arrived in the receiver's
bytes (no rendering). Prints p50 / p90 / p99 / max in milliseconds.

usage: bench/bridge_latency.py KABHOST SITE_DIR PLUGIN_DIR [LINES]
"""

import os
import select
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
from kabirc import IrcUser, Ngircd, wait_linked  # noqa: E402
from kabtelnet import Caller, Server, Site, join, login, print_latencies  # noqa: E402


def bridged_site(site_source, port, nick):
    return Site(site_source, LINES="1-7", IRC_SERVER="127.0.0.1:%d" % port, IRC_CHANNEL="#kab",
                IRC_LINE="8", IRC_NICK=nick, IRC_PEERS="KAB-*")


def main(kabhost, site_source, plugins, count="30"):
    second = Ngircd("irc2.kab.invalid", links=[("irc1.kab.invalid", None, "zwei", "eins")])
    first = Ngircd("irc1.kab.invalid", links=[("irc2.kab.invalid", second.port, "eins", "zwei")])
    sites = [bridged_site(site_source, first.port, "KAB-A"),
             bridged_site(site_source, second.port, "KAB-B")]
    hosts = []
    try:
        irc = IrcUser(first.port, "carla")
        wait_linked(irc, "irc2.kab.invalid")
        hosts = [Server(kabhost, site, plugins) for site in sites]
        for host in hosts:
            host.wait_log(rb"bridge: joined #kab")
        sender, local = Caller(hosts[0].port, "xterm"), Caller(hosts[0].port, "xterm")
        remote = Caller(hosts[1].port, "xterm")
        for caller, name in ((sender, "Sender"), (local, "Local"), (remote, "Remote")):
            login(caller, name)
            join(caller, name)
        receivers = {"site A": local, "site B": remote}
        times = {"site A": [], "site B": [], "IRC": []}
        for n in range(int(count)):
            time.sleep(2.5)  # below SEND_RATE and the bridge's pace; receivers idle > 2 s
            marker = chr(ord("a") + n % 26) * 12
            for caller in receivers.values():
                caller.raw = b""
            irc.messages = []
            seen = {}
            start = time.monotonic()
            sender.enter(marker)
            while len(seen) < 3:
                socks = [c.sock for c in receivers.values()] + [irc.sock]
                ready, _, _ = select.select(socks, [], [], 10)
                if not ready:
                    raise AssertionError("line %d never arrived everywhere: %r" % (n, seen))
                now = time.monotonic()
                for name, caller in receivers.items():
                    if caller.sock in ready:
                        caller.pump(0)
                    if name not in seen and marker.encode() in caller.raw:
                        seen[name] = now - start
                if irc.sock in ready:
                    irc.pump(0)
                if "IRC" not in seen and any(marker in t for _, t in irc.messages):
                    seen["IRC"] = now - start
            for name, took in seen.items():
                times[name].append(took * 1000.0)
            sender.pump(0)
            sender.raw = b""
        print_latencies(times)
    finally:
        for host in hosts:
            host.stop()
        for server in (first, second):
            server.remove()
        for site in sites:
            site.remove()


if __name__ == "__main__":
    main(*sys.argv[1:5])
