#!/usr/bin/env python3
"""Side-by-side benchmarks of quovenkHost against the servers users would otherwise reach for.

Usage: bench/run.py BUILD_DIR   (a release build holding quovenkHost and bench/spawn_bench)

Starts the program on a generated application folder with temporary settings, nginx and
lighttpd on 127.0.0.1, runs every workload against ours and the peer in alternating rounds
(ours, peer, ours, peer ...), prints a table and writes build/bench/summary.tsv (see --out).

Each row holds the median of each side's figures and the median, least and greatest of the
per-pair ratios; a goal is judged on the median ratio. A row against a fixed figure (a memory
ceiling, a latency bound) measures ours as many times and divides each by that figure.
"""

import argparse
import base64
import concurrent.futures
import http.client
import json
import os
import re
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

PAIRS = 5           # rounds of each workload against each side, alternating
# One client against one server thread on two CPUs: where the scheduler puts them decides each
# round, so these rows take more rounds for their median.
PLACEMENT_EXTRA_PAIRS = 4
WRK_SECONDS = 3


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, limit=10.0):
    end = time.time() + limit
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


UNITS = {"": 1, "K": 1e3, "M": 1e6, "G": 1e9, "KB": 1024, "MB": 1024**2, "GB": 1024**3, "B": 1}


def wrk(url, connections, threads=2, seconds=WRK_SECONDS, script=None, headers=()):
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency"]
    for h in headers:
        cmd += ["-H", h]
    if script:
        cmd += ["-s", script]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", out)
    bps = float(m.group(1)) * UNITS[m.group(2)]
    m = re.search(r"Latency\s+([\d.]+)(us|ms|s)", out)
    lat = float(m.group(1)) * {"us": 1e-6, "ms": 1e-3, "s": 1.0}[m.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        raise RuntimeError(f"{url}: {errors.group(1)} failed replies\n{out}")
    return {"rps": rps, "bps": bps, "latency": lat}


def call(port, token, method, path, body=b"", timeout=120):
    """One request with the token on a connection of its own: the reply's status and body."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request(method, path, body, {"X-QuoVenk-Token": token})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, data


def open_stream(port, token, path):
    """GETs `path`, whose reply is a chunked stream of lines of JSON; returns the socket and a
    generator of its lines as they come."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               f"X-QuoVenk-Token: {token}\r\n\r\n").encode())
    f = s.makefile("rb")
    while f.readline() not in (b"\r\n", b""):
        pass

    def lines():
        # The body is chunked: a size line, the data, an empty line.
        pending = b""
        while True:
            size = int(f.readline().strip(), 16)
            if size == 0:
                return
            pending += f.read(size)
            f.readline()
            *whole, pending = pending.split(b"\n")
            yield from whole

    return s, lines()


def hwm_kib(pid):
    """The peak resident memory of a process so far."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Bench:
    def __init__(self, build, out):
        self.build = build
        self.out = out
        self.rows = []
        self.tmp = tempfile.mkdtemp(prefix="qv-bench-")
        self.procs = []

    # --- set-up -----------------------------------------------------------------------

    def make_app(self):
        app = os.path.join(self.tmp, "app")
        os.makedirs(os.path.join(app, "js"))
        os.makedirs(os.path.join(app, "cgi-bin"))
        with open(os.path.join(app, "index.html"), "w") as f:
            f.write("<!doctype html><title>bench</title>")
        with open(os.path.join(app, "small.txt"), "wb") as f:
            f.write(b"x" * 1024)
        with open(os.path.join(app, "large.bin"), "wb") as f:
            f.write(os.urandom(10 << 20))
        hello = os.path.join(app, "cgi-bin", "hello.sh")
        with open(hello, "w") as f:
            f.write("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nhello\\n'\n")
        os.chmod(hello, 0o755)
        self.app = app

    def huge_file(self):
        """A 256 MiB file in the application folder (nginx serves it too), made on first use."""
        huge = os.path.join(self.app, "huge.bin")
        if not os.path.exists(huge):
            with open(huge, "wb") as f:
                chunk = os.urandom(1 << 20)
                for _ in range(256):
                    f.write(chunk)
        return huge

    def many_files(self):
        """A folder of 100,000 empty files, made on first use."""
        many = os.path.join(self.tmp, "many")
        if not os.path.exists(many):
            os.makedirs(many)
            for i in range(100_000):
                open(os.path.join(many, f"file-{i:06d}.txt"), "w").close()
        return many

    def launch_ours(self):
        """Starts one more instance of the program; returns its process, port and token."""
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.tmp, "config"), DISPLAY="")
        proc = subprocess.Popen(
            [os.path.join(self.build, "quovenkHost"), "-port", "0", "-no-browser", "-dir", self.app],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, cwd=self.tmp, text=True)
        self.procs.append(proc)
        for line in proc.stdout:
            m = re.search(r"http://127\.0\.0\.1:(\d+)/\?qv=([0-9a-f]{32})", line)
            if m:
                port, token = int(m.group(1)), m.group(2)
                break
        wait_port(port)
        return proc, port, token

    def start_ours(self):
        self.ours, self.port, self.token = self.launch_ours()
        self.base = f"http://127.0.0.1:{self.port}"
        self.auth = f"X-QuoVenk-Token: {self.token}"

    def start_nginx(self):
        self.nginx_port = free_port()
        root = os.path.join(self.tmp, "nginx")
        dav = os.path.join(self.tmp, "dav")
        os.makedirs(root, exist_ok=True)
        os.makedirs(dav, exist_ok=True)
        os.chmod(dav, 0o777)
        os.chmod(self.tmp, 0o755)
        conf = os.path.join(root, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
worker_processes 2;
daemon off;
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path {root}/body;
  client_max_body_size 200m;
  types {{ text/html html; text/plain txt; }}
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.nginx_port};
    root {self.app};
    location /dav/ {{
      alias {dav}/;
      dav_methods PUT;
      create_full_put_path on;
    }}
  }}
}}
""")
        self.procs.append(subprocess.Popen(["nginx", "-c", conf, "-p", root],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_port(self.nginx_port)

    def start_lighttpd(self):
        self.lighttpd_port = free_port()
        conf = os.path.join(self.tmp, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write(f"""
server.modules = ("mod_cgi")
server.document-root = "{self.app}"
server.bind = "127.0.0.1"
server.port = {self.lighttpd_port}
server.errorlog = "{self.tmp}/lighttpd.log"
cgi.assign = (".sh" => "")
""")
        self.procs.append(subprocess.Popen(["lighttpd", "-D", "-f", conf],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_port(self.lighttpd_port)

    def stop(self):
        # SIGTERM first: nginx's master then ends its workers too.
        for p in self.procs:
            p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # --- helpers ------------------------------------------------------------------------

    def lua(self, name, method, body, headers):
        path = os.path.join(self.tmp, name + ".lua")
        with open(path, "w") as f:
            f.write(f"wrk.method = {json.dumps(method)}\n")
            if body is not None:
                f.write(f"wrk.body = {json.dumps(body)}\n")
            for k, v in headers.items():
                f.write(f"wrk.headers[{json.dumps(k)}] = {json.dumps(v)}\n")
        return path

    def pairs(self, ours, peer, placed=False):
        """Runs ours and peer in turn, PAIRS times each (PLACEMENT_EXTRA_PAIRS more for a row that
        is `placed` by the scheduler): the list of (ours, peer) figures."""
        count = PAIRS + PLACEMENT_EXTRA_PAIRS if placed else PAIRS
        return [(ours(), peer()) for _ in range(count)]

    def against(self, ours, reference):
        """Measures ours PAIRS times against a fixed figure."""
        return [(ours(), reference) for _ in range(PAIRS)]

    def row(self, workload, samples, goal, better, unit):
        """One line of the table from (ours, peer) samples: each side's median and the median,
        least and greatest per-pair ratio. A row whose goal is None is a measurement only."""
        ratios = [o / p if p else float("inf") for o, p in samples]
        ours = statistics.median(o for o, _ in samples)
        peer = statistics.median(p for _, p in samples)
        ratio = statistics.median(ratios)
        if goal is None:
            met = None
        else:
            met = ratio >= goal if better == "higher" else ratio <= goal
        self.rows.append((workload, ours, peer, ratio, min(ratios), max(ratios), len(samples), goal,
                          better, met, unit))
        sign = "≥" if better == "higher" else "≤"
        goal_text = "-" if goal is None else f"{sign}{goal:<5}"
        met_text = "-" if met is None else "yes" if met else "NO"
        print(f"{workload:<58} {ours:>11.1f} {peer:>11.1f} {unit:<6} {ratio:>6.2f} "
              f"{min(ratios):>6.2f} {max(ratios):>6.2f} {len(samples):>2} {goal_text:<6} {met_text}",
              flush=True)

    def peak_growth_mib(self, work):
        """Runs work() and returns how far resident memory rose above where it was before, in
        MiB: the peak mark is reset first (clear_refs 5), else sampled."""
        before = rss_kib(self.ours.pid)
        reset = True
        try:
            with open(f"/proc/{self.ours.pid}/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            reset = False
        peak = [before]
        done = [False]

        def sample():
            while not done[0]:
                peak[0] = max(peak[0], rss_kib(self.ours.pid))
                time.sleep(0.002)

        sampler = concurrent.futures.ThreadPoolExecutor(1).submit(sample)
        try:
            work()
        finally:
            done[0] = True
            sampler.result()
        if reset:
            peak[0] = max(peak[0], hwm_kib(self.ours.pid))
        return (peak[0] - before) / 1024

    def timed(self, fn):
        start = time.perf_counter()
        fn()
        return time.perf_counter() - start

    # --- workloads ----------------------------------------------------------------------

    def static_small(self):
        self.row("static 1 KiB, wrk -c50", self.pairs(
            lambda: wrk(f"{self.base}/small.txt", 50)["rps"],
            lambda: wrk(f"http://127.0.0.1:{self.nginx_port}/small.txt", 50)["rps"]),
            1.0, "higher", "req/s")

    def static_large(self):
        self.row("static 10 MiB, wrk -c8", self.pairs(
            lambda: wrk(f"{self.base}/large.bin", 8)["bps"] / 2**20,
            lambda: wrk(f"http://127.0.0.1:{self.nginx_port}/large.bin", 8)["bps"] / 2**20),
            1.0, "higher", "MiB/s")

    def fs_read(self):
        huge = self.huge_file()
        self.row("/api/fs/read 256 MiB, one client", self.pairs(
            lambda: wrk(f"{self.base}/api/fs/read?path={huge}", 1, threads=1,
                        headers=[self.auth])["bps"] / 2**20,
            lambda: wrk(f"http://127.0.0.1:{self.nginx_port}/huge.bin", 1, threads=1)["bps"] / 2**20,
            placed=True), 1.0, "higher", "MiB/s")

    def spawn_ref(self, threads):
        out = subprocess.run([os.path.join(self.build, "bench", "spawn_bench"), str(threads),
                              str(WRK_SECONDS)], capture_output=True, text=True, check=True).stdout
        runs, mean = re.search(r"runs (\d+) mean_us ([\d.]+)", out).groups()
        return int(runs) / WRK_SECONDS, float(mean) / 1000

    def exec_true(self):
        script = self.lua("exec", "POST", '{"command":"true"}',
                          {"X-QuoVenk-Token": self.token, "Content-Type": "application/json"})
        self.row("/api/exec true, one client, mean latency", self.pairs(
            lambda: wrk(f"{self.base}/api/exec", 1, threads=1, script=script)["latency"] * 1000,
            lambda: self.spawn_ref(1)[1], placed=True), 1.10, "lower", "ms")
        self.row("/api/exec true, 8 clients", self.pairs(
            lambda: wrk(f"{self.base}/api/exec", 8, script=script)["rps"],
            lambda: self.spawn_ref(8)[0]), 0.95, "higher", "req/s")

    def curl_ms(self, args, codes):
        """Milliseconds curl takes for one request, its reply's status checked."""
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}"]
                             + args, capture_output=True, text=True).stdout
        code, t = out.split()
        assert code in codes, out
        return float(t) * 1000

    def dav_put_ms(self, raw, name):
        return self.curl_ms(["-T", raw, f"http://127.0.0.1:{self.nginx_port}/dav/{name}"],
                            ("201", "204"))

    def fs_write(self):
        raw = os.path.join(self.tmp, "raw48")
        # The largest file whose base64 body, with the JSON around it, fits the 64 MiB limit.
        data = os.urandom((48 << 20) - 192)
        with open(raw, "wb") as f:
            f.write(data)
        body = os.path.join(self.tmp, "body.json")
        with open(body, "wb") as f:
            f.write(b'{"path":"' + os.path.join(self.tmp, "written.bin").encode() +
                    b'","encoding":"base64","content":"' + base64.b64encode(data) + b'"}')

        def ours():
            return self.curl_ms(["-H", self.auth, "--data-binary", "@" + body,
                                 f"{self.base}/api/fs/write"], ("200",))

        # Kept as measurements: large files go up on /api/fs/upload.
        self.row("/api/fs/write ~48 MiB as base64 vs WebDAV PUT",
                 self.pairs(ours, lambda: self.dav_put_ms(raw, "written.bin")), None, "lower", "ms")
        self.row("resident growth during the ~48 MiB write vs 16 MiB",
                 [(self.peak_growth_mib(ours), 16.0)], None, "lower", "MiB")

    def fs_upload(self):
        raw = os.path.join(self.tmp, "upload48")
        with open(raw, "wb") as f:
            f.write(os.urandom(48 << 20))
        target = os.path.join(self.tmp, "uploaded.bin")

        def ours():
            return self.curl_ms(["-H", self.auth, "--data-binary", "@" + raw,
                                 f"{self.base}/api/fs/upload?path={target}"], ("200",))

        self.row("/api/fs/upload 48 MiB vs WebDAV PUT",
                 self.pairs(ours, lambda: self.dav_put_ms(raw, "uploaded.bin")), 1.05, "lower", "ms")
        self.row("resident growth during the 48 MiB upload vs 4 MiB",
                 self.against(lambda: self.peak_growth_mib(ours), 4.0), 1.0, "lower", "MiB")

    def page_upload(self):
        """100 MB the way the example page sends it now (the bytes as one request body) against
        the way it sent them before: 8 MiB pieces as base64 in JSON, appended to a temporary
        name and renamed over the target. Slow, so one pair."""
        data = os.urandom(100 * 1000 * 1000)
        raw = os.path.join(self.tmp, "page100")
        with open(raw, "wb") as f:
            f.write(data)
        target = os.path.join(self.tmp, "page-target.bin")

        def post(path, body):
            status, reply = call(self.port, self.token, "POST", path, body, timeout=300)
            assert status == 200, reply

        def as_bytes():
            return self.curl_ms(["-H", self.auth, "--data-binary", "@" + raw,
                                 f"{self.base}/api/fs/upload?path={target}"], ("200",))

        def as_json():
            start = time.perf_counter()
            temporary = target + ".part"
            piece = 8 << 20
            for at in range(0, len(data), piece):
                post("/api/fs/write", json.dumps({
                    "path": temporary, "encoding": "base64", "append": at > 0,
                    "content": base64.b64encode(data[at:at + piece]).decode()}))
            post("/api/fs/rename", json.dumps({"from": temporary, "to": target}))
            return (time.perf_counter() - start) * 1000

        # Lower is better: the JSON pieces' time over the bytes' time is how many times faster.
        json_ms, bytes_ms = as_json(), as_bytes()
        self.row("100 MB upload: the JSON pieces vs the bytes (times faster)",
                 [(json_ms, bytes_ms)], 5.0, "higher", "ms")

    def fs_list(self):
        many = self.many_files()

        def ours():
            conn = http.client.HTTPConnection("127.0.0.1", self.port)
            start = time.perf_counter()
            conn.request("GET", f"/api/fs/list?path={many}", headers={"X-QuoVenk-Token": self.token})
            resp = conn.getresponse()
            body = resp.read()
            elapsed = time.perf_counter() - start
            assert resp.status == 200 and body.count(b'"name"') == 100_000, resp.status
            conn.close()
            return elapsed * 1000

        def peer():
            return self.timed(lambda: subprocess.run(["ls", "-la", "--full-time", many],
                                                     stdout=subprocess.DEVNULL, check=True)) * 1000

        # The first listing warms the kernel's caches for both sides.
        ours()
        self.row("/api/fs/list 100,000 files vs ls -la --full-time", self.pairs(ours, peer), 0.6,
                 "lower", "ms")

    def cgi(self):
        self.row("CGI hello-world sh, wrk -c8 vs lighttpd", self.pairs(
            lambda: wrk(f"{self.base}/cgi-bin/hello.sh", 8, headers=[self.auth])["rps"],
            lambda: wrk(f"http://127.0.0.1:{self.lighttpd_port}/cgi-bin/hello.sh", 8)["rps"]),
            1.3, "higher", "req/s")

    def exec_sleep_500(self):
        body = json.dumps({"command": "sleep 1"}).encode()
        request = (f"POST /api/exec HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QuoVenk-Token: {self.token}\r\n"
                   f"Connection: close\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body

        def ours():
            # One thread, 500 sockets: the client adds nothing but the requests themselves.
            sel = selectors.DefaultSelector()
            replies = {}
            start = time.perf_counter()
            for i in range(500):
                s = socket.create_connection(("127.0.0.1", self.port))
                s.sendall(request)
                s.setblocking(False)
                replies[s] = b""
                sel.register(s, selectors.EVENT_READ)
            open_ = 500
            while open_:
                for key, _ in sel.select(timeout=60):
                    chunk = key.fileobj.recv(65536)
                    if chunk:
                        replies[key.fileobj] += chunk
                    else:
                        sel.unregister(key.fileobj)
                        key.fileobj.close()
                        open_ -= 1
            elapsed = time.perf_counter() - start
            ok = sum(1 for r in replies.values() if r.startswith(b"HTTP/1.1 200") and b'"exitCode":0' in r)
            assert ok == 500, ok
            return elapsed * 1000

        def peer():
            # The same 500 commands started at once by a bare program, waited for on one thread.
            out = subprocess.run([os.path.join(self.build, "bench", "spawn_bench"), "--at-once", "500",
                                  "sleep 1"], capture_output=True, text=True, check=True).stdout
            return float(re.search(r"wall_ms ([\d.]+)", out).group(1))

        self.row("500 concurrent /api/exec sleep 1 vs spawn_bench", self.pairs(ours, peer), 1.1,
                 "lower", "ms")

    def idle_connections(self):
        # 1,000 kept-alive connections, each after one answered request, left idle; then a new
        # client asks for /api/info.
        request = b"GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

        def info():
            conn = http.client.HTTPConnection("127.0.0.1", self.port)
            start = time.perf_counter()
            conn.request("GET", "/api/info")
            resp = conn.getresponse()
            resp.read()
            elapsed = time.perf_counter() - start
            assert resp.status == 200, resp.status
            conn.close()
            return elapsed * 1000

        def threads():
            with open(f"/proc/{self.ours.pid}/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))

        def once():
            # The connections of the round before have ended and their threads with them.
            end = time.time() + 30
            while threads() > quiet and time.time() < end:
                time.sleep(0.1)
            idle = []
            try:
                for _ in range(1000):
                    s = socket.create_connection(("127.0.0.1", self.port))
                    s.sendall(request)
                    idle.append(s)
                for s in idle:
                    got = b""
                    while b"\r\n\r\n" not in got:
                        chunk = s.recv(65536)
                        assert chunk, "connection closed"
                        got += chunk
                    assert got.startswith(b"HTTP/1.1 200"), got[:40]
                time.sleep(0.5)
                return info(), rss_kib(self.ours.pid) / 1024
            finally:
                for s in idle:
                    s.close()

        quiet = threads()
        rounds = [once() for _ in range(PAIRS)]
        self.row("/api/info with 1,000 idle connections vs 50 ms",
                 [(latency, 50.0) for latency, _ in rounds], 1.0, "lower", "ms")
        self.row("resident memory with 1,000 idle connections vs 32 MiB",
                 [(rss, 32.0) for _, rss in rounds], 1.0, "lower", "MiB")

    def fresh(self, work):
        """Runs work(port, token, pid) on an instance of its own, started for it and ended after."""
        proc, port, token = self.launch_ours()
        try:
            return work(port, token, proc.pid)
        finally:
            proc.kill()
            proc.wait()
            self.procs.remove(proc)

    def exec_stream(self):
        size = 48 << 20
        body = json.dumps({"command": f"yes xxxxxxxxxxxxxxx | head -c {size}"}).encode()

        def once(path):
            """Runs the command through `path` on a fresh instance: the seconds until the whole
            reply has arrived, and how far the instance's peak resident memory grew (MiB)."""
            def work(port, token, pid):
                s = socket.create_connection(("127.0.0.1", port))
                # A request first, so that start-up and a first connection are not counted.
                s.sendall(f"GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                          .encode())
                while s.recv(65536):
                    pass
                s.close()
                before = hwm_kib(pid)
                start = time.perf_counter()
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall((f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QuoVenk-Token: {token}\r\n"
                           f"Connection: close\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body)
                received, tail = 0, b""
                while chunk := s.recv(1 << 20):
                    received += len(chunk)
                    tail = (tail + chunk)[-256:]
                elapsed = time.perf_counter() - start
                s.close()
                assert received > size and b'"exitCode":0' in tail, tail
                return elapsed, (hwm_kib(pid) - before) / 1024
            return self.fresh(work)

        rounds = self.pairs(lambda: once("/api/exec/stream"), lambda: once("/api/exec"))
        self.row("48 MiB of output, /api/exec/stream vs /api/exec, time",
                 [(s[0], w[0]) for s, w in rounds], 1.0, "lower", "s")
        self.row("48 MiB of output, /api/exec/stream vs /api/exec, peak memory growth",
                 [(s[1], w[1]) for s, w in rounds], 1.0, "lower", "MiB")
        self.row("48 MiB of output, /api/exec/stream peak memory growth vs 8 MiB",
                 [(s[1], 8.0) for s, _ in rounds], 1.0, "lower", "MiB")

    def sessions(self):
        size = 48 << 20
        command = f"yes xxxxxxxxxxxxxxx | head -c {size}"

        def through(path):
            """Seconds from the request until the last line of the command's output, on a fresh
            instance: through a session (started, then its output read from offset 0 at once, on
            a connection opened beforehand) or through /api/exec/stream. The session's output is
            read while the command runs; what the reader could not keep up with shows as
            skipped bytes, counted in the second figure."""
            def work(port, token, pid):
                call(port, token, "GET", "/api/info")
                body = json.dumps({"command": command}).encode()
                reader = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
                reader.connect()
                start = time.perf_counter()
                if path == "/api/proc":
                    status, reply = call(port, token, "POST", "/api/proc", body)
                    assert status == 201, reply
                    reader.request("GET", f"/api/proc/{json.loads(reply)['id']}/output",
                                   headers={"X-QuoVenk-Token": token})
                else:
                    reader.request("POST", path, body, {"X-QuoVenk-Token": token})
                resp = reader.getresponse()
                out = resp.read()
                elapsed = time.perf_counter() - start
                reader.close()
                assert resp.status == 200 and b'"exitCode":0' in out[-256:], out[-256:]
                skipped = sum(int(m) for m in re.findall(rb'\{"skipped":(\d+)\}', out))
                return elapsed, skipped
            return self.fresh(work)

        rounds = self.pairs(lambda: through("/api/proc"), lambda: through("/api/exec/stream"))
        self.row("48 MiB of output, session vs /api/exec/stream, time",
                 [(s[0], e[0]) for s, e in rounds], 1.2, "lower", "s")
        self.row("48 MiB of output through a session, bytes skipped vs 48 MiB",
                 [(s[1] / 2**20, 48.0) for s, _ in rounds], None, "lower", "MiB")

        # 64 sessions that have each printed 10 MiB: the server keeps the newest 1 MiB of each.
        def many(port, token, pid):
            body = json.dumps({"command": "yes xxxxxxxxxxxxxxx | head -c 10485760"}).encode()
            for _ in range(64):
                status, reply = call(port, token, "POST", "/api/proc", body)
                assert status == 201, reply
            end = time.time() + 120
            while time.time() < end:
                status, listing = call(port, token, "GET", "/api/proc")
                if not any(s["running"] for s in json.loads(listing)):
                    break
                time.sleep(0.2)
            return rss_kib(pid) / 1024

        self.row("resident memory, 64 sessions that printed 10 MiB each, vs 100 MiB",
                 self.against(lambda: self.fresh(many), 100.0), 1.0, "lower", "MiB")

    def fs_watch(self):
        def open_watch(path):
            """A watch stream on `path` whose first line has been read: the socket and a reader
            of its further lines."""
            s, reader = open_stream(self.port, self.token, f"/api/fs/watch?path={path}")
            first = next(reader)
            assert first.startswith(b'{"watching"'), first
            return s, reader

        folder = os.path.join(self.tmp, "watched")
        os.makedirs(folder, exist_ok=True)

        # From a write to its event at the client.
        s, reader = open_watch(folder)
        latencies = []
        for i in range(200):
            name = os.path.join(folder, f"w{i}")
            start = time.perf_counter()
            with open(name, "w") as f:
                f.write("x")
            for line in reader:
                if name.encode() in line:
                    latencies.append((time.perf_counter() - start) * 1000)
                    break
        s.close()
        # Each round's figure is the median of its share of the writes.
        share = len(latencies) // PAIRS
        self.row("/api/fs/watch: a write to its event, median vs 10 ms",
                 [(statistics.median(latencies[i * share:(i + 1) * share]), 10.0)
                  for i in range(PAIRS)], 1.0, "lower", "ms")

        # 10,000 files made at once: each reported, or an overflow line; memory back after.
        before = rss_kib(self.ours.pid)
        many = os.path.join(self.tmp, "watched-many")
        os.makedirs(many, exist_ok=True)
        s, reader = open_watch(many)
        for i in range(10_000):
            open(os.path.join(many, f"f{i:05d}"), "w").close()
        seen, overflow = set(), False
        for line in reader:
            if line == b'{"event":"overflow"}':
                overflow = True
                break
            if b'"created"' in line:
                seen.add(line)
            if len(seen) == 10_000:
                break
        s.close()
        time.sleep(0.5)
        after = rss_kib(self.ours.pid)
        self.row("/api/fs/watch: 10,000 files, reported (or overflow) vs made",
                 [(10_000 if overflow else len(seen), 10_000)], 1.0, "higher", "files")
        self.row("/api/fs/watch: resident memory after the 10,000 files vs before",
                 [(after / 1024, before / 1024)], 1.1, "lower", "MiB")

    def pty_keys(self):
        """A key's round trip on a terminal: from its input POST until the output stream brings
        it back, echoed by `cat` on a terminal in raw mode (so the program's own read and write
        are in the path, not only the terminal's echo)."""
        headers = {"X-QuoVenk-Token": self.token}
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        body = json.dumps({"command": "stty raw -echo && printf ready && exec cat", "pty": True})
        conn.request("POST", "/api/proc", body, headers)
        reply = conn.getresponse()
        started = json.loads(reply.read())
        assert reply.status == 201, started
        path = f"/api/proc/{started['id']}"
        s, lines = open_stream(self.port, self.token, f"{path}/output")

        def outputs():
            # Each line one event.
            for line in lines:
                event = json.loads(line)
                assert "output" in event, event
                yield event["output"]

        reader = outputs()
        seen = ""
        while "ready" not in seen:
            seen += next(reader)
        latencies = []
        try:
            for i in range(300):
                key = "abcdefghijklmnopqrstuvwxyz"[i % 26]
                start = time.perf_counter()
                conn.request("POST", f"{path}/input", key, headers)
                reply = conn.getresponse()
                reply.read()
                assert reply.status == 200, reply.status
                echoed = ""
                while key not in echoed:
                    echoed += next(reader)
                latencies.append((time.perf_counter() - start) * 1000)
        finally:
            s.close()
            conn.request("DELETE", path, headers=headers)
            conn.getresponse().read()
            conn.close()
        # Each round's figure is the median of its share of the keys.
        share = len(latencies) // PAIRS
        self.row("pty session: a key to its echo, median vs 5 ms",
                 [(statistics.median(latencies[i * share:(i + 1) * share]), 5.0)
                  for i in range(PAIRS)], 1.0, "lower", "ms")

    def memory(self):
        def once(port, token, pid):
            """Resident memory of a fresh instance before any request, then after a mix of
            requests (MiB)."""
            time.sleep(0.3)
            idle = rss_kib(pid)
            base, auth = f"http://127.0.0.1:{port}", f"X-QuoVenk-Token: {token}"
            script = self.lua("mixed", "POST", '{"command":"true"}', {"X-QuoVenk-Token": token})
            for _ in range(3):
                wrk(f"{base}/small.txt", 16, seconds=1)
            wrk(f"{base}/api/exec", 8, seconds=2, script=script)
            wrk(f"{base}/api/fs/list?path={self.app}", 8, seconds=1, headers=[auth])
            wrk(f"{base}/cgi-bin/hello.sh", 8, seconds=1, headers=[auth])
            time.sleep(0.5)
            return idle / 1024, rss_kib(pid) / 1024

        rounds = [self.fresh(once) for _ in range(PAIRS)]
        self.row("resident memory idle vs 5 MiB", [(idle, 5.0) for idle, _ in rounds], 1.0,
                 "lower", "MiB")
        self.row("resident memory after mixed load vs idle",
                 [(after, idle) for idle, after in rounds], 1.2, "lower", "MiB")

    def run(self, only):
        workloads = [self.memory, self.static_small, self.static_large, self.fs_read, self.exec_true,
                     self.fs_write, self.fs_upload, self.page_upload, self.fs_list, self.cgi,
                     self.exec_sleep_500, self.exec_stream, self.sessions, self.idle_connections,
                     self.fs_watch, self.pty_keys]
        unknown = set(only or ()) - {w.__name__ for w in workloads}
        if unknown:
            raise SystemExit(f"no such rows: {' '.join(sorted(unknown))}; the rows are: "
                             f"{' '.join(w.__name__ for w in workloads)}")
        self.make_app()
        self.start_ours()
        self.start_nginx()
        self.start_lighttpd()
        print(f"{'workload':<58} {'ours':>11} {'peer':>11} {'unit':<6} {'ratio':>6} "
              f"{'min':>6} {'max':>6} {'n':>2} goal   met")
        for w in workloads:
            if only and w.__name__ not in only:
                continue
            try:
                w()
            except Exception as e:  # one broken workload must not hide the others
                print(f"{w.__name__}: failed: {e!r}", file=sys.stderr)
        os.makedirs(os.path.dirname(os.path.abspath(self.out)), exist_ok=True)
        with open(self.out, "w") as f:
            f.write("workload\tours\tpeer\tratio\tratio_min\tratio_max\tpairs\tgoal\tbetter\tmet\n")
            for workload, ours, peer, ratio, lo, hi, n, goal, better, met, unit in self.rows:
                met_text = "-" if met is None else "yes" if met else "no"
                goal_text = "-" if goal is None else goal
                f.write(f"{workload} ({unit})\t{ours:.3f}\t{peer:.3f}\t{ratio:.3f}\t{lo:.3f}\t"
                        f"{hi:.3f}\t{n}\t{goal_text}\t{better}\t{met_text}\n")
        print(f"\nwritten to {self.out}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--out", default=os.path.join("build", "bench", "summary.tsv"))
    parser.add_argument("--only", nargs="*", help="names of workload methods to run")
    parser.add_argument("--pairs", type=int, default=PAIRS,
                        help="rounds against each side (fewer for a quick look)")
    args = parser.parse_args()
    globals()["PAIRS"] = args.pairs
    bench = Bench(os.path.abspath(args.build), args.out)
    try:
        bench.run(args.only)
    finally:
        bench.stop()


if __name__ == "__main__":
    main()
