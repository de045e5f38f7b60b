"""SSH clients that misbehave, against kabhost serve (paramiko as the
client): one that stops after the key exchange, one that opens 50 channels,
one that asks for an unknown method, channel type, request or forwarding,
one that floods the server with requests and reads none of the answers.
None may crash the server, hold a line it never used, or leave presence
files; a client that never asks for a shell is dropped at LOGIN_SECONDS.

usage: ssh_bad_input_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import logging
import os
import re
import socket
import sys
import threading
import time

import paramiko

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kabtelnet  # noqa: E402
from kabtelnet import Server, Site  # noqa: E402

LOGIN_SECONDS = 3
# The client's own reports of every refused channel are no news here.
logging.getLogger("paramiko").setLevel(logging.CRITICAL)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def connect(port):
    """A client after the key exchange; returns (transport, its local port)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=kabtelnet.DEADLINE)
    transport = paramiko.Transport(sock)
    transport.start_client(timeout=kabtelnet.DEADLINE)
    return transport, sock.getsockname()[1]


def held_a_line(server, local_port):
    return re.search(rb"line \d+: caller 127\.0\.0\.1:%d \(SSH" % local_port, server.log)


def wait_dropped(transport, what):
    deadline = time.monotonic() + LOGIN_SECONDS + kabtelnet.DEADLINE
    while transport.is_active() and time.monotonic() < deadline:
        time.sleep(0.05)
    check(not transport.is_active(), "%s: never dropped" % what)


class _UnknownMethod(paramiko.auth_handler.AuthHandler):
    """Asks to log in by a method no server knows, with some data after it."""

    def _ask(self, m):
        request = paramiko.Message()
        request.add_byte(paramiko.common.cMSG_USERAUTH_REQUEST)
        request.add_string(self.username)
        request.add_string("ssh-connection")
        request.add_string(self.auth_method)
        request.add_string("what is this")
        self.transport._send_message(request)

    @property
    def _handler_table(self):
        table = dict(self._client_handler_table)
        table[paramiko.common.MSG_SERVICE_ACCEPT] = _UnknownMethod._ask
        return table


def try_method(transport, method):
    """The methods the server offers after a try of an unknown one."""
    handler = _UnknownMethod(transport)
    event = threading.Event()
    handler.auth_event, handler.auth_method, handler.username = event, method, "nobody"
    transport.auth_handler = handler
    handler._request_auth()
    try:
        handler.wait_for_response(event)
    except paramiko.BadAuthenticationType as refused:
        return refused.allowed_types
    return None


def stops_after_the_key_exchange(server):
    transport, local = connect(server.ssh_port)
    started = time.monotonic()
    wait_dropped(transport, "silent client")
    took = time.monotonic() - started
    check(took >= LOGIN_SECONDS - 1, "dropped after %.1f s, before LOGIN_SECONDS" % took)
    server.wait_log(rb"caller 127\.0\.0\.1:%d \(SSH\): dropped: no shell within LOGIN_SECONDS" % local)
    check(not held_a_line(server, local), "a silent client held a line")


def opens_fifty_channels(server):
    transport, local = connect(server.ssh_port)
    transport.auth_none("Fifty")
    first = transport.open_session()
    refused = 0
    for _ in range(49):
        try:
            transport.open_session()
        except paramiko.ChannelException:
            refused += 1
    check(refused == 49, "%d of 49 further channels refused" % refused)
    # The first one is still served, and nothing more is given meanwhile.
    first.get_pty("xterm", 80, 25)
    first.invoke_shell()
    server.wait_log(rb"line \d+: caller 127\.0\.0\.1:%d \(SSH" % local)
    seen = b""
    deadline = time.monotonic() + kabtelnet.DEADLINE
    while b"Name: " not in seen and time.monotonic() < deadline:
        if first.recv_ready():
            seen += first.recv(4096)
        time.sleep(0.02)
    check(b"Name: " in seen, "no name prompt on the first channel: %r" % seen)
    try:
        transport.open_session()
        check(False, "a channel beside the served one was given")
    except paramiko.ChannelException:
        pass
    transport.close()
    server.wait_log(rb"session ended", 1)


def unknown_requests(server):
    transport, local = connect(server.ssh_port)
    allowed = try_method(transport, "nonesuch@example.org")
    check(allowed is not None and "password" in allowed, "unknown method: %r" % allowed)
    transport.auth_none("Otto")
    for kind in ("nonesuch@example.org", "direct-tcpip", "x11", "forwarded-tcpip"):
        try:
            transport.open_channel(kind, dest_addr=("127.0.0.1", server.port),
                                   src_addr=("127.0.0.1", 1), timeout=kabtelnet.DEADLINE)
            check(False, "channel %s was opened" % kind)
        except paramiko.ChannelException:
            pass
    check(transport.global_request("nonesuch@example.org", wait=True) is None,
          "unknown global request granted")
    try:
        transport.request_port_forward("127.0.0.1", 0)
        check(False, "port forwarding granted")
    except paramiko.SSHException:
        pass
    # Agent forwarding wants no answer; X11's refusal makes the client close
    # its one channel, and the server then drops it.
    channel = transport.open_session()
    channel.request_forward_agent(lambda c: None)
    try:
        channel.request_x11()
        check(False, "X11 forwarding granted")
    except paramiko.SSHException:
        pass
    wait_dropped(transport, "client with unknown requests")
    check(not held_a_line(server, local), "unknown requests held a line")


def requests_other_than_a_shell_with_a_pty(server):
    for name, request in (("exec", lambda c: c.exec_command("ls")),
                          ("sftp", lambda c: c.invoke_subsystem("sftp")),
                          ("shell without pty", lambda c: c.invoke_shell()),
                          ("pty and exec", lambda c: (c.get_pty(), c.exec_command("ls")))):
        transport, local = connect(server.ssh_port)
        transport.auth_none("Otto")
        try:
            request(transport.open_session())
            check(False, "%s granted" % name)
        except paramiko.SSHException:
            pass
        wait_dropped(transport, name)
        check(not held_a_line(server, local), "%s held a line" % name)


class _DeafSocket:
    """A client's socket that stops reading when told: what the server
    answers from then on stays in the network's buffers."""

    def __init__(self, sock):
        self.sock = sock
        self.deaf = False

    def recv(self, size):
        if self.deaf:
            time.sleep(0.1)
            raise socket.timeout()
        return self.sock.recv(size)

    def __getattr__(self, name):
        return getattr(self.sock, name)


def vm_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M).group(1))


def floods_requests_reading_no_answers(server):
    """A client in the chat's menu that sends requests as fast as it can
    and reads none of the answers is pushed back: it can send little, and
    its line does not grow."""
    sock = _DeafSocket(socket.create_connection(("127.0.0.1", server.ssh_port),
                                                timeout=kabtelnet.DEADLINE))
    transport = paramiko.Transport(sock)
    transport.start_client(timeout=kabtelnet.DEADLINE)
    transport.auth_none("Flut")
    channel = transport.open_session()
    channel.get_pty("xterm", 80, 25)
    channel.invoke_shell()
    local = sock.getsockname()[1]
    server.wait_log(rb"line \d+: caller 127\.0\.0\.1:%d \(SSH, process (\d+)\)" % local)
    pid = int(re.search(rb"line \d+: caller 127\.0\.0\.1:%d \(SSH, process (\d+)\)" % local,
                        server.log).group(1))
    seen = b""
    deadline = time.monotonic() + kabtelnet.DEADLINE
    while b"Deine Wahl" not in seen and time.monotonic() < deadline:
        if b"Name: " in seen and b"Flut" not in seen:
            channel.send(b"Flut\r")
        seen += channel.recv(4096) if channel.recv_ready() else b""
        time.sleep(0.02)
    check(b"Deine Wahl" in seen, "never at the menu: %r" % seen)
    before = vm_rss_kb(pid)
    sock.deaf = True
    request = paramiko.Message()
    request.add_byte(paramiko.common.cMSG_GLOBAL_REQUEST)
    request.add_string("nonesuch@example.org")
    request.add_boolean(True)
    sent = [0]
    size = len(request.asbytes())

    def flood():
        try:
            while sent[0] < (256 << 20) and transport.is_active():
                transport._send_user_message(request)
                sent[0] += size
        except Exception:
            pass
    flooder = threading.Thread(target=flood, daemon=True)
    flooder.start()
    # Until the flooder is held up (nothing more goes out for a second).
    last, still = -1, 0
    deadline = time.monotonic() + kabtelnet.DEADLINE
    while still < 10 and time.monotonic() < deadline and flooder.is_alive():
        time.sleep(0.1)
        still = still + 1 if sent[0] == last else 0
        last = sent[0]
    grown = vm_rss_kb(pid) - before
    check(sent[0] < (32 << 20), "the server took %d MB of requests it could not answer"
          % (sent[0] >> 20))
    check(grown < 16 * 1024, "the line grew by %d MB" % (grown >> 10))
    sock.sock.close()
    transport.close()
    server.wait_log(rb"line \d+: caller 127\.0\.0\.1:%d [^\n]*\n(.*\n)*.*session ended" % local)


def main(kabhost, site_source, plugins):
    # The sanitizer build keeps up to 256 MB of freed memory to catch a use
    # after free; a small quarantine keeps that out of the line's growth.
    given = os.environ.get("ASAN_OPTIONS", "")
    os.environ["ASAN_OPTIONS"] = given + (":" if given else "") + "quarantine_size_mb=4"
    site = Site(site_source, LINES="1-2", LOGIN_SECONDS=LOGIN_SECONDS, USERS="")
    server = Server(kabhost, site, plugins)
    try:
        check(server.ssh_port, "no SSH port in the log:\n%s" % server.log.decode())
        for case in (stops_after_the_key_exchange, opens_fifty_channels, unknown_requests,
                     requests_other_than_a_shell_with_a_pty,
                     floods_requests_reading_no_answers):
            try:
                case(server)
            except Exception as failure:
                raise AssertionError("%s: %s" % (case.__name__, failure)) from None
            check(server.proc.poll() is None, "%s: the server died" % case.__name__)
        # Every line free again, nothing of anyone in the chat directory.
        server.wait_log(rb"line \d+: free", 1)
        deadline = time.monotonic() + kabtelnet.DEADLINE
        while server.children() and time.monotonic() < deadline:
            time.sleep(0.05)
        check(server.children() == [], "processes left: %r" % server.children())
        left = [f for f in site.chat_files() if f.startswith(("AVAIL", "NICKNAME", "CHATREQ"))]
        check(left == [], "presence files left: %r" % left)
    except AssertionError as failure:
        server._read_log(0.5)
        raise AssertionError("%s\n\nlog:\n%s" % (failure, server.log.decode(errors="replace")))
    finally:
        status = server.stop()
        site.remove()
    check(status == 0, "server exit status %d" % status)
    check(b"Segmentation" not in server.log and b"signal" not in server.log,
          "a child died of a signal:\n%s" % server.log.decode(errors="replace"))
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
