#!/usr/bin/env python3
"""Builds the Debian package from the build tree and checks it as a user would meet it.

The package is made by cpack into a temporary folder, its control fields and file list are read
with dpkg-deb, it is unpacked with dpkg-deb -x (never installed into this system), and the
unpacked program is started: -version, the unpacked example application, the console question
when nothing else names a folder. The unpacked manual page must render without warnings and
name every flag the program knows, and lintian must report no errors and no hardening tag.

usage: package_test.py CPACK BUILD_DIR SOURCE_DIR VERSION
"""

import gzip
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

# Generous limits for what a loaded machine may take; the test polls and never waits longer.
PACKAGE_LIMIT_S = 600  # cpack checks that the build is up to date before it installs
COMMAND_LIMIT_S = 120
STARTUP_LIMIT_S = 30
POLL_S = 0.05

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)
    return ok


def run(args, limit=COMMAND_LIMIT_S, **kw):
    return subprocess.run(args, capture_output=True, timeout=limit, **kw)


def text(args, **kw):
    r = run(args, **kw)
    if r.returncode != 0:
        sys.exit(f"{args[0]} failed ({r.returncode}):\n{r.stdout.decode()}{r.stderr.decode()}")
    return r.stdout.decode()


def control_fields(deb):
    fields, key = {}, None
    for line in text(["dpkg-deb", "-f", deb]).splitlines():
        if line.startswith(" ") and key:
            fields[key] += "\n" + line
        else:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def check_control(fields, version):
    arch = text(["dpkg", "--print-architecture"]).strip()
    check(fields.get("Package") == "quovenkhost", f"Package: {fields.get('Package')}")
    check(fields.get("Version") == version, f"Version {fields.get('Version')} != {version}")
    check(fields.get("Architecture") == arch, f"Architecture: {fields.get('Architecture')}")
    check(fields.get("Maintainer", "") != "", "Maintainer is empty")
    depends = [d.strip() for d in fields.get("Depends", "").split(",")]
    check("xdg-utils" in depends, f"xdg-utils missing from Depends: {depends}")
    # The shared libraries the binary links, as dpkg-shlibdeps computes them.
    for lib in ("libc6", "libstdc++6", "libxcb1"):
        check(any(d.startswith(lib + " ") or d == lib for d in depends),
              f"{lib} missing from Depends: {depends}")
    check(fields.get("Recommends") == "zenity | kdialog", f"Recommends: {fields.get('Recommends')}")
    description = fields.get("Description", "").split("\n")
    check(description[0] != "" and len(description) >= 3,
          f"Description needs a summary and a long text: {description}")
    check(all(len(line) <= 80 for line in description), "Description lines longer than 80")


# The API's client module and what comes with it, as in clients/js/.
CLIENT_FILES = ("quovenkhost.js", "quovenkhost.d.ts", "contract.d.ts", "package.json")


def check_client(root, source):
    """The installed client is the source's, and the installed example uses that same file."""
    client = source / "clients" / "js"
    installed = root / "usr" / "share" / "javascript" / "quovenkhost"
    for name in CLIENT_FILES:
        check((installed / name).read_bytes() == (client / name).read_bytes(),
              f"installed {name} differs from clients/js/{name}")
    example = root / "usr" / "share" / "doc" / "quovenkhost" / "examples" / "demo" / "js" / "api.js"
    check(not example.is_symlink() and
          example.read_bytes() == (client / "quovenkhost.js").read_bytes(),
          "the installed example's js/api.js is not the client")


def check_readme(source, version):
    # The install steps name the package file, which carries the version.
    named = re.findall(r"quovenkhost_([^_\s]+)_\w+\.deb", (source / "README.md").read_text())
    check(named and all(v == version for v in named),
          f"the README names package files of versions {named}, not {version}")


def check_files(deb, source):
    demo = source / "examples" / "demo"
    expected = {"./usr/bin/quovenkHost": "-rwxr-xr-x",
                "./usr/share/man/man1/quovenkHost.1.gz": "-rw-r--r--",
                "./usr/share/doc/quovenkhost/README.md": "-rw-r--r--",
                "./usr/share/doc/quovenkhost/copyright": "-rw-r--r--",
                "./usr/share/doc/quovenkhost/changelog.gz": "-rw-r--r--",
                "./usr/share/doc/quovenkhost/openapi.yaml": "-rw-r--r--"}
    for name in CLIENT_FILES:
        expected[f"./usr/share/javascript/quovenkhost/{name}"] = "-rw-r--r--"
    # The terminal widget is not in the repository: scripts/install-deps puts it there.
    check((demo / "vendor" / "xterm" / "xterm.mjs").is_file(),
          "examples/demo/vendor/xterm/ is missing: run scripts/install-deps before packaging")
    for f in demo.rglob("*"):
        if f.is_file():
            rel = f.relative_to(demo)
            mode = "-rwxr-xr-x" if rel.parts[0] == "cgi-bin" else "-rw-r--r--"
            expected[f"./usr/share/doc/quovenkhost/examples/demo/{rel}"] = mode
    found = {}
    for line in text(["dpkg-deb", "-c", deb]).splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        check(owner == "root/root", f"{path} owned by {owner}")
        if mode.startswith("d"):
            check(mode == "drwxr-xr-x", f"{path} has mode {mode}")
        else:
            found[path] = mode
    check(found == expected, "file list differs:\n  missing: "
          f"{sorted(set(expected) - set(found))}\n  unexpected: {sorted(set(found) - set(expected))}"
          f"\n  modes: {sorted((p, m, expected[p]) for p, m in found.items() if p in expected and m != expected[p])}")


def wait_for_url(out_file, proc):
    deadline = time.monotonic() + STARTUP_LIMIT_S
    while time.monotonic() < deadline:
        m = re.search(r"http://127\.0\.0\.1:\d+/\?qv=[0-9a-f]{32}", out_file.read_text())
        if m:
            return m.group(0)
        if proc.poll() is not None:
            return None
        time.sleep(POLL_S)
    return None


def fetch(url):
    with urllib.request.urlopen(url, timeout=COMMAND_LIMIT_S) as reply:
        return reply.status, reply.read()


def check_serving(binary, demo, version, tmp):
    env = dict(os.environ, XDG_CONFIG_HOME=str(tmp / "config"), HOME=str(tmp / "home"))
    out = tmp / "serve.out"
    with open(out, "wb") as stdout, open(tmp / "serve.err", "wb") as stderr:
        proc = subprocess.Popen([binary, "-dir", str(demo), "-no-browser", "-port", "0"],
                                stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr, env=env)
    try:
        url = wait_for_url(out, proc)
        if not check(url is not None, "no URL announced: " + (tmp / "serve.err").read_text()):
            return
        status, body = fetch(url)
        check(status == 200 and body == (demo / "index.html").read_bytes(),
              f"the page: status {status}, {len(body)} bytes")
        base, token = url.split("/?qv=")
        with_token = urllib.request.Request(base + "/api/utilities",
                                            headers={"X-QuoVenk-Token": token})
        status, body = fetch(with_token)
        scripts = sorted("js/" + f.name for f in (demo / "js").glob("utility-*.js"))
        check(status == 200 and json.loads(body) == {"utilities": scripts},
              f"/api/utilities with the token: {status} {body!r}, expected {scripts}")

        widget = urllib.request.Request(base + "/vendor/xterm/xterm.mjs",
                                        headers={"X-QuoVenk-Token": token})
        status, body = fetch(widget)
        check(status == 200 and body == (demo / "vendor" / "xterm" / "xterm.mjs").read_bytes(),
              f"the installed terminal widget: status {status}, {len(body)} bytes")

        status, body = fetch(base + "/api/info")
        info = json.loads(body)
        check(status == 200 and info.get("name") == "quovenkHost" and
              info.get("version") == version and info.get("quovenkDir") == str(demo) and
              info.get("pid") == proc.pid, f"/api/info: {status} {info}")

        saved = json.loads((tmp / "config" / "quovenkHost" / "config.json").read_text())
        check(saved == {"quovenkDir": str(demo)}, f"saved settings: {saved}")
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=COMMAND_LIMIT_S)


def check_nothing_beside(binary, tmp):
    # No folder beside /usr/bin, none saved, no dialog program: the console question comes,
    # and standard input at its end ends the start.
    (tmp / "nobin").mkdir()
    env = {"PATH": str(tmp / "nobin"), "XDG_CONFIG_HOME": str(tmp / "fresh-config"),
           "HOME": str(tmp / "home")}
    r = run([binary, "-no-browser"], stdin=subprocess.DEVNULL, env=env)
    check(r.returncode == 1 and
          r.stdout.decode() == "Please enter the path to the quovenk folder: " and
          r.stderr.decode().rstrip().endswith("quovenkHost: EOF"),
          f"without -dir: status {r.returncode}, out {r.stdout!r}, err {r.stderr!r}")


def check_manual(binary, page, version):
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    env.pop("MANPAGER", None)
    env.pop("PAGER", None)
    # The way lintian renders a page; every groff warning reaches standard error.
    r = run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", str(page)], env=env)
    check(r.returncode == 0 and r.stderr == b"",
          f"man -l: status {r.returncode}, warnings:\n{r.stderr.decode()}")
    rendered = run(["man", "-l", str(page)], env=env).stdout.decode()
    check(f"quovenkHost {version}" in rendered, "the manual page does not carry the version")
    usage = run([binary, "-h"]).stderr.decode()
    flags = re.findall(r"^  -(\S+)", usage, re.M)
    check(len(flags) >= 4, f"no flags in the usage listing: {usage}")
    for flag in flags:
        check(re.search(rf"(?<![\w-])-{re.escape(flag)}\b", rendered),
              f"the manual page does not describe -{flag}")


def main():
    cpack, version = sys.argv[1], sys.argv[4]
    build, source = Path(sys.argv[2]).resolve(), Path(sys.argv[3]).resolve()
    tmp = Path(tempfile.mkdtemp(prefix="qv-package-"))
    try:
        r = run([cpack, "-G", "DEB", "--config", str(build / "CPackConfig.cmake"),
                 "-B", str(tmp / "out")], limit=PACKAGE_LIMIT_S, cwd=build)
        if r.returncode != 0:
            sys.exit(f"cpack failed:\n{r.stdout.decode()}{r.stderr.decode()}")
        debs = list((tmp / "out").glob("*.deb"))
        if len(debs) != 1:
            sys.exit(f"cpack made {debs}")
        deb = str(debs[0])
        check(debs[0].name.startswith(f"quovenkhost_{version}_"), f"package file {debs[0].name}")

        check_control(control_fields(deb), version)
        check_files(deb, source)
        check_readme(source, version)

        root = tmp / "root"
        text(["dpkg-deb", "-x", deb, str(root)])
        binary = str(root / "usr" / "bin" / "quovenkHost")
        check_client(root, source)
        doc = root / "usr" / "share" / "doc" / "quovenkhost"
        (tmp / "changelog").write_bytes(gzip.decompress((doc / "changelog.gz").read_bytes()))
        logged = text(["dpkg-parsechangelog", "-l", str(tmp / "changelog"), "-S", "Version"])
        check(logged.strip() == version, f"the change log's last entry is {logged.strip()}")

        r = run([binary, "-version"])
        check(r.returncode == 0 and r.stdout.decode() == f"quovenkHost {version}\n",
              f"-version: {r.returncode} {r.stdout!r}")
        check_serving(binary, doc / "examples" / "demo", version, tmp)
        check_nothing_beside(binary, tmp)
        check_manual(binary, root / "usr" / "share" / "man" / "man1" / "quovenkHost.1.gz", version)

        # Every tag lintian knows, the pedantic and experimental ones too; errors fail, and so
        # does any hardening tag (a false alarm is overridden in the package, with its reason).
        r = run(["lintian", "--fail-on", "error", "-I", "-E", "--pedantic", deb])
        report = r.stdout.decode()
        print(report, end="")
        check(r.returncode == 0, "lintian reports errors")
        hardening = re.findall(r"^\w: quovenkhost.*: (hardening-\S+.*)$", report, re.M)
        check(not hardening, f"lintian finds the build not hardened: {hardening}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        sys.exit(f"{len(failures)} check(s) failed")
    print("package checks passed")


if __name__ == "__main__":
    main()
