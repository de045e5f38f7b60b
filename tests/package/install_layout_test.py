"""cmake --install puts exactly what a site needs from the host into the
install layout under any prefix: kabhost in sbin, the three plug-ins in
lib/kab (never the tests' own), the web page in share/kab/web, the default
site's settings and screens as a template in share/kab/site, the man pages,
the service units and the package's documents. The installed kabhost finds
its plug-ins and page there by itself; the build tree's kabhost still finds
them beside itself.

usage: install_layout_test.py BUILD_DIR SOURCE_DIR
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import types

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import kabtelnet  # noqa: E402
import kabweb  # noqa: E402
from kabtelnet import Caller, Server  # noqa: E402


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def files_under(root):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def expected_files(source):
    """What the install must hold, relative to the prefix."""
    expected = {"sbin/kabhost", "lib/kab/KAB.so", "lib/kab/KABREQ.so", "lib/kab/KABAVAIL.so",
                "share/doc/kab/copyright", "share/doc/kab/changelog.gz",
                "share/kab/site/kabhost.ini", "share/kab/site/KAB.INI",
                # Under any prefix but /usr, logrotate's folder is the prefix's own.
                "etc/logrotate.d/kab"}
    for name in ("index.html", "kab.js", "kab.css", "xterm.js", "xterm.css", "addon-fit.js"):
        expected.add("share/kab/web/" + name)
    for screen in glob.glob(os.path.join(source, "site", "screens", "*.ANS")):
        expected.add("share/kab/site/screens/" + os.path.basename(screen))
    for page in glob.glob(os.path.join(source, "docs", "*.[1-9]")):
        name = os.path.basename(page)
        expected.add("share/man/man%s/%s.gz" % (name[-1], name))
    for unit in glob.glob(os.path.join(source, "systemd", "*.service")) + \
            glob.glob(os.path.join(source, "systemd", "*.socket")):
        expected.add("lib/systemd/system/" + os.path.basename(unit))
    return expected


def run_check(kabhost, site_dir):
    env = dict(os.environ)
    env.pop("KAB_PLUGIN_DIR", None)
    return subprocess.run([kabhost, "check", "--site", site_dir], env=env,
                          capture_output=True, text=True, timeout=kabtelnet.DEADLINE * 3)


def serves(kabhost, site_dir, page):
    """kabhost serve, finding its own plug-ins, takes a telnet caller to
    "Name: " and serves page (the bytes of index.html) on the web."""
    server = Server(kabhost, types.SimpleNamespace(dir=site_dir), "")
    caller = None
    try:
        caller = Caller(server.port, "xterm")
        caller.wait_text("Name: ")
        status, body = kabweb.fetch(server.web_port, "/")
        check(status == 200 and body == page,
              "the web page served is not %s's: %d %r" % (kabhost, status, body[:200]))
    finally:
        if caller:
            caller.hang_up()
        server.stop()


def main():
    build, source = sys.argv[1], sys.argv[2]
    root = tempfile.mkdtemp(prefix="kab-install-")
    try:
        # Not /usr: the installed kabhost must find its files under any prefix.
        prefix = os.path.join(root, "opt", "kab")
        done = subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                              capture_output=True, text=True, timeout=300)
        check(done.returncode == 0, "cmake --install failed:\n" + done.stdout + done.stderr)
        installed = files_under(prefix)
        expected = expected_files(source)
        check(installed == expected, "installed files differ: missing %r, extra %r" %
              (sorted(expected - installed), sorted(installed - expected)))
        for name in ["kabhost.ini", "KAB.INI"] + \
                ["screens/" + s for s in os.listdir(os.path.join(source, "site", "screens"))
                 if s.endswith(".ANS")]:
            with open(os.path.join(source, "site", name), "rb") as a, \
                    open(os.path.join(prefix, "share/kab/site", name), "rb") as b:
                check(a.read() == b.read(), "template %s differs from the site's" % name)
        check(os.access(os.path.join(prefix, "sbin/kabhost"), os.X_OK), "kabhost not executable")

        # The installed host on a site made from the template.
        kabhost = os.path.join(prefix, "sbin", "kabhost")
        site = os.path.join(root, "site")
        shutil.copytree(os.path.join(prefix, "share/kab/site"), site)
        done = run_check(kabhost, site)
        check(done.returncode == 0, "check of the template failed:\n" + done.stdout + done.stderr)
        page_file = os.path.join(prefix, "share/kab/web/index.html")
        with open(page_file, "ab") as f:
            f.write(b"<!-- installed -->\n")
        with open(page_file, "rb") as f:
            serves(kabhost, site, f.read())
        # The plug-ins come from the installed folder, which the check names.
        os.remove(os.path.join(prefix, "lib/kab/KABREQ.so"))
        done = run_check(kabhost, site)
        check(done.returncode == 1 and os.path.join(prefix, "lib/kab") in done.stdout + done.stderr,
              "a missing installed plug-in went unnoticed:\n" + done.stdout + done.stderr)

        # The build tree's host finds its own plug-ins and page as before.
        build_site = os.path.join(root, "build-site")
        shutil.copytree(os.path.join(prefix, "share/kab/site"), build_site)
        done = run_check(os.path.join(build, "kabhost"), build_site)
        check(done.returncode == 0, "check from the build tree failed:\n" + done.stdout +
              done.stderr)
        with open(os.path.join(build, "web", "index.html"), "rb") as f:
            serves(os.path.join(build, "kabhost"), build_site, f.read())
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("install layout: ok")


if __name__ == "__main__":
    main()
