"""The Debian package, built from this build tree with CPack, installed with
dpkg on this machine, used, upgraded, removed and purged.

It holds only what a site needs (never the tests' plug-ins), declares its
dependencies so that dpkg -i alone installs it, and lintian finds no error
in it. Installing it makes the system user and group kab and the site
/var/lib/kab from the template (kab's, folders 2770, files 0660), enables
the service and, where systemd runs, starts it; the installed kabhost passes
its check on that site and, served as kab, takes a telnet caller to "Name: "
and serves the installed web page. Installing it again (an upgrade) leaves
the site exactly as the sysop and the server left it; removing it keeps the
site, purging removes it.

Runs only as root, where dpkg and cpack are, and never where a kab package
or a site in /var/lib/kab already exists (skipped otherwise): it would
otherwise replace a sysop's installation.

usage: deb_test.py BUILD_DIR VERSION
"""

import grp
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import types

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import kabtelnet  # noqa: E402
import kabweb  # noqa: E402
from kabtelnet import Caller, Server  # noqa: E402

SKIPPED = 77
SITE = "/var/lib/kab"
LOGROTATE = "/etc/logrotate.d/kab"
AS_KAB = ["setpriv", "--reuid=kab", "--regid=kab", "--init-groups", "--"]
ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
ENV.pop("KAB_PLUGIN_DIR", None)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def run(command, timeout=120, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=ENV,
                          **kwargs)


def installed():
    done = run(["dpkg-query", "-W", "-f=${Status}", "kab"])
    return done.returncode == 0 and "installed" in done.stdout.split()


def dpkg(*args):
    """dpkg with args, waiting (bounded) while another dpkg holds its lock."""
    deadline = time.monotonic() + 120
    while True:
        done = run(["dpkg", *args], timeout=300)
        locked = "lock" in done.stderr and done.returncode != 0
        if not locked or time.monotonic() > deadline:
            check(done.returncode == 0,
                  "dpkg %s failed:\n%s%s" % (" ".join(args), done.stdout, done.stderr))
            return done
        time.sleep(1)


def snapshot(root):
    """Every file and folder of root: kind, mode, owner and contents."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            contents = None
            if stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    contents = f.read()
            found[os.path.relpath(path, root)] = (info.st_mode, info.st_uid, info.st_gid,
                                                  contents)
    return found


def build_package(build, version, folder):
    done = run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"),
                "-B", folder], timeout=300)
    check(done.returncode == 0, "cpack failed:\n" + done.stdout + done.stderr)
    deb = os.path.join(folder, "kab_%s_amd64.deb" % version)
    check(os.path.isfile(deb), "no %s among %r" % (deb, os.listdir(folder)))
    contents = run(["dpkg-deb", "-c", deb]).stdout
    for wanted in ("./usr/sbin/kabhost", "./usr/lib/kab/KAB.so", "./usr/lib/kab/KABREQ.so",
                   "./usr/lib/kab/KABAVAIL.so", "./usr/share/kab/web/index.html",
                   "./usr/share/kab/site/kabhost.ini", "./usr/lib/systemd/system/kabhost.service",
                   "./usr/share/doc/kab/copyright", "./etc/logrotate.d/kab"):
        check(wanted in contents, "%s is not in the package:\n%s" % (wanted, contents))
    for unwanted in ("RTPROBE", "kabreq_test_chat", "ssh_host_ed25519_key", "/CHAT", "kabhost.lock"):
        check(unwanted not in contents, "%s is in the package:\n%s" % (unwanted, contents))
    conffiles = run(["dpkg-deb", "-I", deb, "conffiles"]).stdout.split()
    check(conffiles == ["/etc/logrotate.d/kab"], "conffiles: %r" % conffiles)
    # The control socket of a server run on the tree (kabhost.socket is a unit).
    check(not any(line.endswith("/kabhost.sock") for line in contents.splitlines()),
          "kabhost.sock is in the package:\n%s" % contents)
    depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
    for wanted in ("adduser", "libc6", "libssh-4", "libtelnet2"):
        check(wanted in depends, "Depends lacks %s: %s" % (wanted, depends))
    return deb


def lintian_clean(deb):
    if not shutil.which("lintian"):
        raise AssertionError("lintian is missing: run scripts/deps.sh")
    done = run(["lintian", "--no-tag-display-limit", deb], timeout=240)
    errors = [l for l in done.stdout.splitlines() if l.startswith("E:")]
    check(not errors and done.returncode in (0, 1),
          "lintian reports errors (%d):\n%s%s" % (done.returncode, done.stdout, done.stderr))


def logrotate_snippet_valid():
    """The snippet is where logrotate reads it, and logrotate takes it."""
    check(os.path.isfile(LOGROTATE), "no %s" % LOGROTATE)
    if shutil.which("logrotate") or os.access("/usr/sbin/logrotate", os.X_OK):
        state = tempfile.mktemp(prefix="kab-logrotate-state-")
        done = run(["/usr/sbin/logrotate", "--debug", "--state", state, LOGROTATE])
        check(done.returncode == 0 and "error" not in (done.stdout + done.stderr).lower(),
              "logrotate refuses the snippet:\n" + done.stdout + done.stderr)


def site_as_made():
    """The new site: kab's, folders 2770, files 0660, the template's bytes."""
    user = pwd.getpwnam("kab")
    group = grp.getgrnam("kab")
    check(user.pw_uid < 1000 and user.pw_gid == group.gr_gid,
          "kab is no system user of the group kab: %r" % (user,))
    template = "/usr/share/kab/site"
    made = snapshot(SITE)
    check(set(made) == set(snapshot(template)),
          "site %r, template %r" % (sorted(made), sorted(snapshot(template))))
    for path, (mode, uid, gid, contents) in list(made.items()) + [
            (".", (os.stat(SITE).st_mode, os.stat(SITE).st_uid, os.stat(SITE).st_gid, None))]:
        check(uid == user.pw_uid and gid == group.gr_gid, "%s owned by %d:%d" % (path, uid, gid))
        want = 0o2770 if stat.S_ISDIR(mode) else 0o660
        check(stat.S_IMODE(mode) == want, "%s has mode %o" % (path, stat.S_IMODE(mode)))
        if contents is not None:
            with open(os.path.join(template, path), "rb") as f:
                check(f.read() == contents, "%s differs from the template" % path)


def serves_as_kab():
    """kabhost check and serve on the installed site, as kab."""
    done = run(AS_KAB + ["/usr/sbin/kabhost", "check", "--site", SITE])
    check(done.returncode == 0, "kabhost check failed:\n" + done.stdout + done.stderr)
    server = Server("/usr/sbin/kabhost", types.SimpleNamespace(dir=SITE), "", prefix=AS_KAB)
    caller = None
    try:
        caller = Caller(server.port, "xterm")
        caller.wait_text("Name: ")
        status, body = kabweb.fetch(server.web_port, "/")
        with open("/usr/share/kab/web/index.html", "rb") as f:
            check(status == 200 and body == f.read(), "web page: %d %r" % (status, body[:200]))
    finally:
        if caller:
            caller.hang_up()
        server.stop()


def serves_under_systemd():
    """Where systemd runs, the package started the service on the site's
    telnet address."""
    done = run(["systemctl", "is-active", "kabhost.service"])
    check(done.stdout.strip() == "active", "kabhost.service is %s" % done.stdout.strip())
    caller = Caller(2323, "xterm")
    try:
        caller.wait_text("Name: ")
    finally:
        caller.hang_up()


def main():
    build, version = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0:
        print("skipped: installs a package, needs root")
        return SKIPPED
    for tool in ("dpkg", "dpkg-deb", "dpkg-query", "cpack", "setpriv"):
        if not shutil.which(tool):
            print("skipped: %s is missing" % tool)
            return SKIPPED
    if installed() or os.path.lexists(SITE) or os.path.lexists(LOGROTATE):
        print("skipped: kab is installed here or %s or %s exists; left alone" % (SITE, LOGROTATE))
        return SKIPPED
    had_user = any(p.pw_name == "kab" for p in pwd.getpwall())
    had_group = any(g.gr_name == "kab" for g in grp.getgrall())
    systemd = os.path.isdir("/run/systemd/system")
    folder = tempfile.mkdtemp(prefix="kab-deb-")
    try:
        deb = build_package(build, version, folder)
        lintian_clean(deb)

        dpkg("-i", deb)
        check(installed(), "kab not installed after dpkg -i")
        site_as_made()
        logrotate_snippet_valid()
        if shutil.which("systemctl"):
            done = run(["systemctl", "is-enabled", "kabhost.service"])
            check(done.stdout.strip() == "enabled", "kabhost.service is %s" % done.stdout.strip())
        if systemd:
            serves_under_systemd()
            run(["systemctl", "stop", "kabhost.service"])
        serves_as_kab()

        # The sysop's changes and what serving made stay through an upgrade.
        with open(os.path.join(SITE, "kabhost.ini"), "a", encoding="latin-1") as f:
            f.write("; the sysop's own line\n")
        before = snapshot(SITE)
        check("ssh_host_ed25519_key" in before, "no host key after serving: %r" % sorted(before))
        dpkg("-i", deb)
        if systemd:
            run(["systemctl", "stop", "kabhost.service"])
        check(snapshot(SITE) == before, "the upgrade changed the site")

        dpkg("-r", "kab")
        check(not os.path.exists("/usr/sbin/kabhost") and not os.path.exists("/usr/lib/kab"),
              "removal left the program")
        check(snapshot(SITE) == before, "the removal changed the site")
        check(os.path.isfile(LOGROTATE), "the removal took the logrotate snippet, a conffile")
        dpkg("-P", "kab")
        check(not os.path.lexists(SITE), "the purge left the site")
        check(not os.path.lexists(LOGROTATE), "the purge left the logrotate snippet")
        if shutil.which("systemctl"):
            done = run(["systemctl", "is-enabled", "kabhost.service"])
            check(done.stdout.strip() != "enabled", "kabhost.service still enabled after the purge")
    finally:
        if installed():
            run(["dpkg", "-P", "kab"], timeout=300)
        shutil.rmtree(folder, ignore_errors=True)
        # The machine as it was: the site, the user and the group this test made.
        shutil.rmtree(SITE, ignore_errors=True)
        if not had_user and any(p.pw_name == "kab" for p in pwd.getpwall()):
            run(["userdel", "kab"])
        if not had_group and any(g.gr_name == "kab" for g in grp.getgrall()):
            run(["groupdel", "kab"])
    print("package: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
