"""One room across sites through two linked IRC servers (Debian's ngircd):
site A bridged to server 1, site B to server 2, a plain IRC client on server
1. A line typed on A reaches B's callers and the IRC client under the
caller's nickname; a line from the IRC client with umlauts, a colour code
and 300 characters reaches both rooms clean, split into callers' lines and
in order; a third site adds no duplicates and nothing comes back where it
came from; server 1 stopped and started again: A's bridge reconnects and the
lines typed meanwhile reach B once, in order; in a longer outage, past the
lines that may wait, A's room is told once that lines were lost.

What each room got is read from its history file (every public line of the
room, in the order sent), besides the callers' screens.

usage: bridge_rooms_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabirc  # noqa: E402
from kabirc import Gate, IrcUser, Ngircd, history, wait_history, wait_linked  # noqa: E402
import kabtelnet  # noqa: E402
from kabtelnet import Caller, Server, Site, failure_report, join, login  # noqa: E402


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def bridged_site(site_source, port, nick, **keys):
    return Site(site_source, LINES="1-7", IRC_SERVER="127.0.0.1:%d" % port, IRC_CHANNEL="#kab",
                IRC_LINE="8", IRC_NICK=nick, IRC_PEERS="KAB-*", **keys)


def count(site, sender, nickname, text):
    return len([l for l in history(site) if l == (sender, nickname, text)])


def main(kabhost, site_source, plugins):
    if not os.path.exists(kabirc.NGIRCD):
        print("skipped: no ngircd")
        sys.exit(77)
    servers, sites, callers, irc, hosts = [], [], [], [], []
    try:
        # Two IRC servers linked to each other; server 1 connects to server 2.
        second = Ngircd("irc2.kab.invalid", links=[("irc1.kab.invalid", None, "zwei", "eins")])
        servers.append(second)
        first = Ngircd("irc1.kab.invalid", links=[("irc2.kab.invalid", second.port, "eins", "zwei")])
        servers.append(first)
        carla = IrcUser(first.port, "carla")
        irc.append(carla)
        wait_linked(carla, "irc2.kab.invalid")

        # Site A reaches server 1 through a gate the test opens and shuts.
        gate = Gate(first.port)
        # ngircd lets a client's lines through at about 3 a second.
        site_a = bridged_site(site_source, gate.port, "KAB-A", IRC_PACE_MS="400")
        # A's callers may type as fast as they like, to fill the queue.
        ini = os.path.join(site_a.dir, "KAB.INI")
        with open(ini, "rb") as f:
            kept = [l for l in f.read().split(b"\n") if not l.startswith(b"SEND_")]
        with open(ini, "wb") as f:
            f.write(b"\n".join(kept) + b"\nSEND_BURST=0\r\nSEND_RATE=0\r\n")
        site_b = bridged_site(site_source, second.port, "KAB-B")
        sites += [site_a, site_b]
        server_a = Server(kabhost, site_a, plugins)
        hosts.append(server_a)
        server_b = Server(kabhost, site_b, plugins)
        hosts.append(server_b)
        for server in (server_a, server_b):
            server.wait_log(rb"bridge: joined #kab")
        anna = Caller(server_a.port, "xterm")
        bernd = Caller(server_b.port, "xterm")
        callers += [anna, bernd]
        login(anna, "Anna")
        join(anna, "Anna")
        login(bernd, "Bernd")
        join(bernd, "Bernd")

        # A caller's line on A: B's callers and the IRC client get it under
        # the caller's nickname.
        anna.enter("Hallo aus A")
        bernd.wait_text("Anna    : Hallo aus A")
        carla.wait_message(lambda n, t: n == "KAB-A" and t == "<Anna> Hallo aus A",
                           "Anna's line from KAB-A")
        check(count(site_b, 8, "Anna", "Hallo aus A") == 1, "B got Anna's line not once")

        # The IRC client's long line with umlauts and a colour code reaches
        # both rooms clean, in callers' lines, in order.
        words = ["\u00c4pfel", "\u00d6l", "\u00fcber", "Stra\u00dfe"]
        while len(" ".join(words)) < 290:
            words.append("wort%d" % len(words))
        said = "\x0304Gr\u00fc\u00dfe\x03 " + " ".join(words)
        carla.say(said.encode("utf-8"))
        expected = "Gr\u00fc\u00dfe " + " ".join(words)
        for site, caller in ((site_a, anna), (site_b, bernd)):
            lines = wait_history(site, lambda s, n, t: s == 8 and t.endswith(words[-1]),
                                 "the end of carla's line")
            pieces = [t for s, n, t in lines if s == 8 and n == "carla"]
            check(all(len(p) <= 69 for p in pieces), "a piece too long: %r" % pieces)
            check(" ".join(pieces) == expected, "carla's line arrived as %r" % pieces)
            caller.wait_text(words[-1])
            check("\u00c4pfel" in caller.text(), "umlauts lost on the screen")

        # A third site in the channel: still every line once, nothing back.
        site_c = bridged_site(site_source, second.port, "KAB-C")
        sites.append(site_c)
        server_c = Server(kabhost, site_c, plugins)
        hosts.append(server_c)
        server_c.wait_log(rb"bridge: joined #kab")
        carla.wait_line(rb"^:KAB-C\S* JOIN ")
        anna.enter("Drei Sites")
        anna.enter("Ende A")
        bernd.enter("Antwort B")
        for site in (site_a, site_b, site_c):
            wait_history(site, lambda s, n, t: t == "Antwort B", "B's answer")
            wait_history(site, lambda s, n, t: t == "Ende A", "A's end")
        for site in (site_b, site_c):
            check(count(site, 8, "Anna", "Drei Sites") == 1, "not once in %s" % site.dir)
        check(count(site_a, 1, "Anna", "Drei Sites") == 1, "A's own line not once")
        check(count(site_a, 8, "Anna", "Drei Sites") == 0, "A's line came back to A")
        check(count(site_a, 8, "Bernd", "Antwort B") == 1, "B's answer not once in A")
        check(count(site_c, 8, "Bernd", "Antwort B") == 1, "B's answer not once in C")
        carla.wait_message(lambda n, t: t == "<Bernd> Antwort B", "B's answer")
        relayed = [m for m in carla.messages if m[1] == "<Anna> Drei Sites"]
        check(relayed == [("KAB-A", "<Anna> Drei Sites")], "on IRC: %r" % relayed)

        # Server 1 goes away; what A's callers type meanwhile waits, and
        # reaches B once and in order when A's bridge is back on server 1 and
        # server 1 is linked again.
        gate.shut()
        first.stop()
        server_a.wait_log(rb"bridge: cut: ")
        for n in (1, 2, 3):
            anna.enter("Waehrend %d" % n)
        first.start()
        carla = IrcUser(first.port, "carla2")
        irc.append(carla)
        wait_linked(carla, "irc2.kab.invalid")
        gate.open = True
        server_a.wait_log(rb"bridge: joined #kab", 2)
        lines = wait_history(site_b, lambda s, n, t: t == "Waehrend 3", "the last line typed")
        got = [t for s, n, t in lines if s == 8 and t.startswith("Waehrend")]
        check(got == ["Waehrend 1", "Waehrend 2", "Waehrend 3"], "after the outage: %r" % got)
        bernd.wait_text("Anna    : Waehrend 3")

        # 200 lines typed on A as fast as the chat takes them reach B whole
        # and in order, and the IRC client too: paced, A's bridge is never
        # cut for flooding, stays in the channel and drops none of them.
        # (This is the one run of the bridge's pacing against ngircd.)
        def log_count(pattern):
            return len(re.findall(pattern, server_a.log))

        cuts = log_count(rb"bridge: cut: ")
        joins = log_count(rb"bridge: joined #kab")
        drops = log_count(rb"dropped while cut off|the queue is over its bounds")
        for n in range(200):
            anna.enter("Satz %d" % n)
        lines = wait_history(site_b, lambda s, n, t: t == "Satz 199", "the 200th line",
                             seconds=200 * 0.4 + kabtelnet.DEADLINE)
        got = [t for s, n, t in lines if s == 8 and n == "Anna" and t.startswith("Satz ")]
        check(got == ["Satz %d" % n for n in range(200)], "B got %d of 200, or out of order" %
              len(got))
        carla.wait_message(lambda n, t: t == "<Anna> Satz 199", "the 200th line")
        on_irc = [t for n, t in carla.messages if t.startswith("<Anna> Satz ")]
        check(on_irc == ["<Anna> Satz %d" % n for n in range(200)], "IRC got %d of 200" %
              len(on_irc))
        server_a._read_log(0.2)
        check(log_count(rb"bridge: cut: ") == cuts,
              "A's bridge was cut while it sent the 200 lines")
        check(log_count(rb"bridge: joined #kab") == joins,
              "A's bridge left the channel and joined again while it sent the 200 lines")
        check(log_count(rb"dropped while cut off|the queue is over its bounds") == drops,
              "A's bridge dropped lines while it sent the 200 lines")

        # A longer outage: past the 200 lines that wait, the room is told
        # once that lines were lost, however many more are.
        gate.shut()
        server_a.wait_log(rb"bridge: cut: ", 2)
        for n in range(205):
            anna.enter("Flut %d" % n)
        server_a.wait_log(rb"dropped while cut off \(5 in this cut\)")
        notices = [l for l in history(site_a) if l[0] == 8 and l[1] == "KAB-A" and
                   l[2].startswith("IRC ist nicht erreichbar; ")]
        check(len(notices) == 1 and notices[0][2].endswith(" Zeilen nicht \u00fcbertragen"),
              "the overflow notice: %r" % notices)
        anna.wait_text("IRC ist nicht erreichbar")
    except AssertionError as failure:
        for host in hosts[1:]:
            host._read_log(0.2)
            failure = AssertionError("%s\n\nlog of %s:\n%s" % (
                failure, host.proc.args[3], host.log.decode(errors="replace")))
        if hosts:
            raise failure_report(failure, callers, hosts[0], sites[0])
        raise
    finally:
        for caller in callers:
            caller.hang_up()
        for user in irc:
            try:
                user.close()
            except OSError:
                pass
        for host in hosts:
            host.stop()
        for server in servers:
            server.remove()
        for site in sites:
            site.remove()


if __name__ == "__main__":
    main(*sys.argv[1:4])
    print("ok")
