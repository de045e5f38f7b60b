"""SIGTERM to kabhost serve while callers sit at every kind of host and chat
prompt: the password prompt, the menu, the nickname prompt, the whisper's
line prompt and plain chatting. Every line must log off by itself, in order
(its logoff handlers clean its presence files; the server has nothing to
recover and kills nothing), and no line process may outlive the server.
The site has a users file whose passwords are set with "kabhost passwd";
neither the file, nor the log, nor any screen may show a password.

usage: telnet_shutdown_test.py KABHOST SITE_DIR PLUGIN_DIR
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kabtelnet import Caller, Server, Site  # noqa: E402

CTRL_P = "\x10"
PASSWORDS = {"Anna": "Kennwort-Anna-1", "Bert": "Kennwort-Bert-2",
             "Cara": "Kennwort-Cara-3", "Dora": "Kennwort-Dora-4", "Emil": "Kennwort-Emil-5"}


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def set_password(kabhost, site, name, password):
    done = subprocess.run([kabhost, "passwd", name, "--site", site.dir],
                          input=(password + "\n").encode(), capture_output=True, timeout=20)
    check(done.returncode == 0, "kabhost passwd %s: %r" % (name, done.stderr))
    check(password.encode() not in done.stderr + done.stdout, "passwd shows the password")


def login(caller, name):
    caller.wait_text("Name: ")
    caller.enter(name)
    caller.wait_text("Passwort: ")
    caller.enter(PASSWORDS[name])
    caller.wait_text("Deine Wahl")


def main(kabhost, site_source, plugins):
    site = Site(site_source, IDLE_SECONDS=1, LINES="1-6", USERS="users")
    for name, password in PASSWORDS.items():
        set_password(kabhost, site, name, password)
    with open(os.path.join(site.dir, "users"), "rb") as f:
        users = f.read()
    for name, password in PASSWORDS.items():
        check(b"Kenn" not in users, "users file holds a password")
        check(("%s:$" % name).encode() in users, "no crypt hash for %s: %r" % (name, users))

    server = Server(kabhost, site, plugins)
    callers = []
    try:
        at_password = Caller(server.port, "xterm")
        callers.append(at_password)
        at_password.wait_text("Name: ")
        at_password.enter("Anna")
        at_password.wait_text("Passwort: ")
        at_password.type("Kenn")  # half typed: shown as stars only
        at_password.wait_text("Passwort: ****")

        at_menu = Caller(server.port, "ansi")
        callers.append(at_menu)
        login(at_menu, "Bert")

        at_nickname = Caller(server.port, "xterm")
        callers.append(at_nickname)
        login(at_nickname, "Cara")
        at_nickname.type("C")
        at_nickname.wait_text("Dein Nickname")

        chatting = Caller(server.port, "xterm")
        callers.append(chatting)
        login(chatting, "Dora")
        chatting.type("C")
        chatting.wait_text("Dein Nickname")
        chatting.enter("Dora")
        chatting.wait_text("Dora auf Line")

        whispering = Caller(server.port, "ansi")
        callers.append(whispering)
        login(whispering, "Emil")
        whispering.type("C")
        whispering.wait_text("Dein Nickname")
        whispering.enter("Emil")
        whispering.wait_text("Emil auf Line")
        whispering.type(CTRL_P)
        whispering.wait_text("An welche Line")

        files = site.chat_files()
        check(len([f for f in files if f.startswith("AVAIL.")]) == 4, "AVAIL files: %r" % files)
        check(len([f for f in files if f.startswith("NICKNAME.")]) == 2, "in chat: %r" % files)
    finally:
        status = server.stop()
        for caller in callers:
            caller.wait_closed()
            caller.hang_up()
        log = server.log.decode(errors="replace")
        left = server.line_processes()
        files = site.chat_files()
        site.remove()
    check(status == 0, "server exit status %d\n%s" % (status, log))
    check(left == [], "line processes outlive the server: %r\n%s" % (left, log))
    check(log.count("session ended (exit 0)") == 5, "lines did not all log off:\n" + log)
    for sign in ("cleaning up after", "killed", "recovered"):
        check(sign not in log, "%r: a line did not log off by itself:\n%s" % (sign, log))
    presence = [f for f in files if f.split(".")[0] in ("NICKNAME", "AVAIL", "CHATREQ")]
    check(presence == [], "presence files left: %r" % presence)
    # Each caller, at a prompt, in the menu or in the chat, is told once, and
    # nothing the log-off does afterwards wipes the notice off the screen.
    for caller in callers:
        check(caller.text().count("Die Mailbox wird jetzt beendet - bis bald!") == 1,
              "%s was not told once:\n%s" % (caller.ttype, caller.text()))
    # Every password starts with "Kennwort"; the half-typed one with "Kenn".
    for caller in callers:
        check("Kenn" not in caller.text(), "a screen shows a password")
    check("Kenn" not in log, "a password in the log")
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
