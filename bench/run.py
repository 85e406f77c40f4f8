#!/usr/bin/env python3
"""Runs the benchmarks side by side with nginx and writes bench/RESULTS.md.

Every figure is measured for the service and for nginx in the same run, on
loopback, against the same stand-in model (mock-gemini). Each measurement
starts fresh processes so that peak memory and CPU time belong to it alone.
Standard library only.
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLK_TCK = os.sysconf("SC_CLK_TCK")
AGENT = "moon-poet"  # the example agent whose chat route carries the streams
API_KEY = "bench-key"
GEMINI_PATH = "/v1beta/models/gemini-1.5-flash:streamGenerateContent?alt=sse"

# Sizes of the full run (issue figures) and of a quick run for development.
FULL = {
    "streams": [1000, 9000], "stream_events": 20, "stream_interval_ms": 500,
    # Fast-typing models: many short events per stream.
    "fast_streams": [1000], "fast_events": 60, "fast_interval_ms": 50,
    # The streams case again with TLS to the model, as in production.
    "tls_streams": [1000, 9000],
    # CPU and latency vary by a fifth from one run to the next on a small VM: the streams and latency
    # measurements are repeated, service and nginx in turn, and each reports its median run.
    "repeats": 3,
    "latency_streams": [100, 300, 1000], "latency_events": 100, "latency_interval_ms": 50, "latency_ramp_ms": 1000,
    "wrk_seconds": 10, "wrk_warmup_seconds": 2, "wrk_connections": 64, "wrk_threads": 2,
    "startup_agents": 1000, "startup_repeats": 7,
    "callgrind_connections": 4, "callgrind_exchanges": 10, "callgrind_events": 20, "callgrind_interval_ms": 50,
    "reuse_connections": 16, "reuse_seconds": 10,
}
QUICK = dict(FULL, streams=[50, 200], fast_streams=[100], tls_streams=[50, 200], repeats=1, latency_streams=[20, 100], latency_events=20, wrk_seconds=2,
             wrk_warmup_seconds=1, startup_repeats=2, callgrind_connections=2, callgrind_exchanges=2,
             reuse_seconds=2)


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", flush=True)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def machine_busy_seconds():
    """CPU time spent by everything on the machine so far (all cores)."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    user, nice, system, idle, iowait, irq, softirq, steal = fields[:8]
    return (user + nice + system + irq + softirq + steal) / CLK_TCK


def own_cpu_seconds():
    """CPU time of this script and of every process it started and reaped."""
    import resource
    me, kids = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return me.ru_utime + me.ru_stime + kids.ru_utime + kids.ru_stime


# ---------------------------------------------------------------- processes

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=30.0, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process exited with status {proc.returncode} before listening on {port}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on port {port} after {timeout}s")


def clean_env(extra=None):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["no_proxy"] = "*"
    env.update(extra or {})
    return env


def proc_children(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            kids.append(int(entry))
    return kids


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / CLK_TCK


def memory_kib(pids, field):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    total += int(line.split()[1])
    return total


class Proc:
    """A child process with its output in a file; stopped with SIGTERM, then SIGKILL."""

    def __init__(self, name, args, env=None, out_path=None, cwd=None):
        self.name = name
        self.args = args
        self.out_path = out_path or os.devnull
        self.out = open(self.out_path, "ab")
        self.popen = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT, env=env or clean_env(),
                                      cwd=cwd, start_new_session=True)

    @property
    def pid(self):
        return self.popen.pid

    def stop(self):
        if self.popen.poll() is None:
            self.popen.send_signal(signal.SIGTERM)
            try:
                self.popen.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
        self.out.close()


class Mock:
    """The stand-in model (mock-gemini), plain or TLS."""

    def __init__(self, build, tmp, cert=None):
        args = [os.path.join(build, "mock-gemini"), "--listen", "127.0.0.1:0", "--quiet"]
        if cert:
            args += ["--cert", cert[0], "--key", cert[1]]
        self.popen = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=clean_env(),
                                      start_new_session=True)
        line = self.popen.stdout.readline().decode().strip()
        m = re.match(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not m:
            self.stop()
            raise RuntimeError(f"mock-gemini did not start: {line!r}")
        self.port = int(m.group(1))
        self.scheme = "https" if cert else "http"
        self.args = args

    @property
    def base_url(self):
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def stop(self):
        if self.popen.poll() is None:
            self.popen.send_signal(signal.SIGTERM)
            try:
                self.popen.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()


class Service:
    """build/brinmoor with its own audit folder and output file."""

    def __init__(self, ctx, mock, agents_dir=None, env=None, wrapper=None, tag="service"):
        self.port = free_port()
        self.msglog = tempfile.mkdtemp(prefix=f"{tag}-msglog-", dir=ctx.tmp)
        self.cmd = [os.path.join(ctx.build, "brinmoor"), "-listen", f"127.0.0.1:{self.port}",
                    "-agents", agents_dir or ctx.agents, "-level", "inf", "-msglog", self.msglog]
        envs = {"GOOGLE_AI_KEY": API_KEY, "GOOGLE_AI_BASE_URL": mock.base_url}
        envs.update(env or {})
        self.env = envs
        self.wrapper = wrapper or []
        self.proc = Proc(tag, (wrapper or []) + self.cmd, env=clean_env(envs),
                         out_path=os.path.join(ctx.tmp, f"{tag}-{self.port}.out"))
        wait_port(self.port, timeout=120 if wrapper else 30, proc=self.proc.popen)

    def pids(self):
        return [self.proc.pid]

    def audit_lines(self):
        path = os.path.join(self.msglog, f"{AGENT}.ndjson")
        if not os.path.exists(path):
            return 0
        with open(path, "rb") as f:
            return sum(1 for line in f if line.endswith(b"\n"))

    def stop(self):
        self.proc.stop()


class LimitsStore:
    """Debian's redis-server for --limits-store: the service counts its client limits there, each set far above
    what the run needs, so that every chat runs the store's admission, renewal, release and token count."""

    def __init__(self, ctx):
        self.port = free_port()
        folder = tempfile.mkdtemp(prefix="redis-", dir=ctx.tmp)
        self.proc = Proc("redis", ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
                                   "--appendonly", "no", "--dir", folder],
                         out_path=os.path.join(folder, "redis.out"))
        wait_port(self.port, proc=self.proc.popen)
        self.env = {"BRINMOOR_LIMITS_REDIS": f"redis://127.0.0.1:{self.port}",
                    "BRINMOOR_CLIENT_RATE": "1000000000", "BRINMOOR_CLIENT_EXCHANGES": "1000000000",
                    "BRINMOOR_CLIENT_TOKENS_PER_DAY": "1000000000000"}

    def stop(self):
        self.proc.stop()


class Nginx:
    """Debian's nginx with the config from bench/nginx/nginx.conf.in."""

    def __init__(self, ctx, mock_port=1, tls_mock_port=1, single_process=False, wrapper=None):
        self.dir = tempfile.mkdtemp(prefix="nginx-", dir=ctx.tmp)
        self.ports = {name: free_port() for name in ("RELAY_PORT", "STATIC_PORT", "TLS_REUSE_PORT", "TLS_FRESH_PORT")}
        fields = dict(self.ports)
        fields.update({
            "TMP": self.dir, "MOCK_PORT": mock_port, "TLS_MOCK_PORT": tls_mock_port, "CERT": ctx.cert[0],
            "PROCESS_MODEL": "master_process off;\nworker_processes 1;" if single_process else
                             "worker_processes auto;",
            "USER": "user root;" if os.geteuid() == 0 else "",
        })
        with open(os.path.join(ROOT, "bench", "nginx", "nginx.conf.in")) as f:
            conf = f.read()
        for key, value in fields.items():
            conf = conf.replace(f"@{key}@", str(value))
        self.conf = os.path.join(self.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        www = os.path.join(self.dir, "www")
        if os.path.isdir(ctx.www):
            os.symlink(ctx.www, www)
        self.cmd = ["nginx", "-p", self.dir + "/", "-c", self.conf, "-e", os.path.join(self.dir, "error.log")]
        self.env = {}
        self.wrapper = wrapper or []
        self.proc = Proc("nginx", (wrapper or []) + self.cmd, out_path=os.path.join(self.dir, "stdout"))
        wait_port(self.ports["STATIC_PORT"], timeout=120 if wrapper else 30, proc=self.proc.popen)
        if not single_process:
            deadline = time.monotonic() + 10
            while len(proc_children(self.proc.pid)) < ctx.cores and time.monotonic() < deadline:
                time.sleep(0.05)

    def port(self, name):
        return self.ports[name]

    def pids(self):
        return [self.proc.pid] + proc_children(self.proc.pid)

    def access_lines(self):
        path = os.path.join(self.dir, "access.log")
        if not os.path.exists(path):
            return 0
        with open(path, "rb") as f:
            return sum(1 for _ in f)

    def stop(self):
        self.proc.stop()


# ---------------------------------------------------------------- load client

def chat_body(directive, target):
    """The request body that asks the stand-in model for `directive`."""
    if target == "service":
        return json.dumps([{"role": "user", "content": f"#mock {directive}"}])
    return json.dumps({"contents": [{"role": "user", "parts": [{"text": f"#mock {directive}"}]}]})


def client_args(ctx, target, port, directive, extra):
    args = [os.path.join(ctx.build, "bench-client"), "load", "--target", f"127.0.0.1:{port}",
            "--header", "Content-Type: application/json", "--body", chat_body(directive, target)]
    if target == "service":
        args += ["--path", f"/{AGENT}/chat", "--format", "service"]
    else:
        args += ["--path", GEMINI_PATH, "--header", f"x-goog-api-key: {API_KEY}", "--format", "gemini"]
    return args + [str(a) for a in extra]


def run_client(args, timeout):
    t = time.monotonic()
    p = subprocess.run(args, capture_output=True, text=True, timeout=timeout + 60, env=clean_env())
    if not p.stdout.strip():
        raise RuntimeError(f"bench-client gave no result (status {p.returncode}): {p.stderr.strip()}")
    result = json.loads(p.stdout)
    result["wall_s"] = time.monotonic() - t
    return result


def shell_line(args):
    return " ".join(shlex.quote(a) for a in args)


def display_command(prefix, args, ctx):
    """A command line with the temporary folder and build paths shortened."""
    text = prefix + shell_line(args)
    text = text.replace(ctx.build + "/", "$BUILD/").replace(ctx.tmp, "$TMP").replace(ROOT + "/", "")
    return re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:PORT", text)


# ---------------------------------------------------------------- measurements

class Context:
    def __init__(self, build, tmp, sizes):
        self.build = build
        self.tmp = tmp
        self.sizes = sizes
        self.agents = os.path.join(ROOT, "examples", "agents")
        self.www = os.path.join(tmp, "www")
        self.cores = os.cpu_count() or 1
        self.cert = make_certificate(tmp)
        self.commands = {}  # section -> {label: command line}
        self.notes = []
        self.scrape = False  # --scrape
        self.limits_store = False  # --limits-store
        self.loads = []  # (measurement, load average, wall s, own CPU s, other CPU s)
        self._begun = None

    def begin(self, what):
        """Starts accounting for a measurement: its time, its CPU, and other work's CPU meanwhile."""
        self.end()
        self._begun = (what, load_average(), time.monotonic(), own_cpu_seconds(), machine_busy_seconds())
        log(f"{what} (load average {self._begun[1]})")

    def end(self):
        if self._begun is None:
            return
        what, load, t0, own0, busy0 = self._begun
        own = own_cpu_seconds() - own0
        self.loads.append((what, load, time.monotonic() - t0, own, max(0.0, machine_busy_seconds() - busy0 - own)))
        self._begun = None

    def command(self, section, label, args, env=None):
        """Keeps a command line for the report, with paths and ports made generic."""
        prefix = "".join(f"{k}={shlex.quote(v)} " for k, v in (env or {}).items())
        self.commands.setdefault(section, {})[label] = display_command(prefix, args, self)


def make_certificate(tmp):
    cert, key = os.path.join(tmp, "mock-cert.pem"), os.path.join(tmp, "mock-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


def note_servers(ctx, section, mock, server=None):
    ctx.command(section, "stand-in model", mock.args)
    if server is not None:
        label = "service" if isinstance(server, Service) else "nginx (config: bench/nginx/nginx.conf.in)"
        ctx.command(section, label, server.wrapper + server.cmd, server.env)


def start_target(ctx, target, mock, tls=False, env=None, **kw):
    """The service or nginx relaying to `mock`; over TLS, trusting the test certificate."""
    if target == "service":
        env = dict(env or {}, BRINMOOR_CA_FILE=ctx.cert[0]) if tls else env
        svc = Service(ctx, mock, env=env, **kw)
        return svc, svc.port
    if tls:
        ngx = Nginx(ctx, tls_mock_port=mock.port, **kw)
        return ngx, ngx.port("TLS_REUSE_PORT")
    ngx = Nginx(ctx, mock_port=mock.port, **kw)
    return ngx, ngx.port("RELAY_PORT")


class Scraper:
    """Fetches /metrics from the admin listener once a second, as Prometheus would, while a run goes on."""

    def __init__(self, port):
        self.port, self.done, self.failed = port, 0, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(1.0):
            try:
                status, _, _ = fetch(self.port, "/metrics")
                self.done += status == 200
                self.failed += status != 200
            except Exception:
                self.failed += 1

    def stop(self):
        self._stop.set()
        self._thread.join()


class StreamsCase:
    """One case of concurrent streams: its section of the report, the sizes key of its stream counts, its
    events per stream and their spacing, and whether the model is reached over TLS."""

    def __init__(self, section, sizes_key, events_key, interval_key, tls, title):
        self.section, self.sizes_key, self.tls, self.title = section, sizes_key, tls, title
        self.events_key, self.interval_key = events_key, interval_key

    def events(self, ctx):
        return ctx.sizes[self.events_key]

    def interval_ms(self, ctx):
        return ctx.sizes[self.interval_key]

    def measure(self, ctx, target, streams):
        return measure_streams(ctx, target, streams, self)


STREAMS_CASES = [
    StreamsCase("streams", "streams", "stream_events", "stream_interval_ms", False, "a. Concurrent streams"),
    StreamsCase("fast", "fast_streams", "fast_events", "fast_interval_ms", False,
                "a2. Concurrent fast streams"),
    StreamsCase("streams_tls", "tls_streams", "stream_events", "stream_interval_ms", True,
                "a3. Concurrent streams, TLS to the model"),
]
STREAMS_KEYS = {case.section: case.sizes_key for case in STREAMS_CASES}


def measure_streams(ctx, target, streams, case):
    """a. Concurrent streams: completeness, order, audit lines, memory, CPU."""
    events, interval_ms = case.events(ctx), case.interval_ms(ctx)
    ramp_ms = streams // 2
    duration = events * interval_ms / 1000 + ramp_ms / 1000
    mock = Mock(ctx.build, ctx.tmp, cert=ctx.cert if case.tls else None)
    server = store = None
    try:
        admin_port = free_port() if ctx.scrape and target == "service" else None
        env = {"BRINMOOR_ADMIN_LISTEN": f"127.0.0.1:{admin_port}"} if admin_port else {}
        if ctx.limits_store and target == "service":
            store = LimitsStore(ctx)
            env.update(store.env)
        server, port = start_target(ctx, target, mock, tls=case.tls, env=env)
        time.sleep(0.5)
        pids = server.pids()
        store_cpu0 = cpu_seconds([store.proc.pid]) if store else 0
        cpu0, rss0 = cpu_seconds(pids), memory_kib(pids, "VmRSS")
        scraper = Scraper(admin_port) if admin_port else None
        directive = f"events={events} interval={interval_ms} stamp"
        args = client_args(ctx, target, port, directive,
                           ["--stamped", "--connections", streams, "--pieces", events,
                            "--ramp-ms", ramp_ms, "--timeout", duration + 60])
        note_servers(ctx, case.section, mock, server)
        ctx.command(case.section, f"load through {target}", args)
        try:
            res = run_client(args, duration + 60)
        finally:
            if scraper:
                scraper.stop()
        pids = server.pids()
        res["cpu_s"] = cpu_seconds(pids) - cpu0
        if store:
            res["store_cpu_s"] = cpu_seconds([store.proc.pid]) - store_cpu0
        if scraper:
            res["scrapes"], res["scrape_failures"] = scraper.done, scraper.failed
            log(f"streams: {scraper.done} scrapes of /metrics, {scraper.failed} failed")
        res["rss_idle_kib"] = rss0
        res["rss_peak_kib"] = memory_kib(pids, "VmHWM")
        res["audit_lines"] = server.audit_lines() if target == "service" else server.access_lines()
        res["expected_pieces"] = streams * events
        return res
    finally:
        if server:
            server.stop()
        if store:
            store.stop()
        mock.stop()


def measure_latency(ctx, target, streams):
    """b. Added latency per event: the model's send time to the client's receive time."""
    s = ctx.sizes
    duration = s["latency_events"] * s["latency_interval_ms"] / 1000 + s["latency_ramp_ms"] / 1000
    mock = Mock(ctx.build, ctx.tmp)
    server = None
    try:
        if target == "direct":
            port, fmt = mock.port, "nginx"
        else:
            server, port = start_target(ctx, target, mock)
            fmt = target
            time.sleep(0.3)
        directive = f"events={s['latency_events']} interval={s['latency_interval_ms']} stamp"
        args = client_args(ctx, fmt, port, directive,
                           ["--stamped", "--connections", streams, "--pieces", s["latency_events"],
                            "--ramp-ms", s["latency_ramp_ms"], "--timeout", duration + 60])
        note_servers(ctx, "latency", mock, server)
        ctx.command("latency", f"load through {target}", args)
        return run_client(args, duration + 60)
    finally:
        if server:
            server.stop()
        mock.stop()


def fetch(port, path):
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
            f"http://127.0.0.1:{port}{path}", timeout=10) as r:
        return r.status, r.headers.get("Content-Type"), r.read()


PAGE_PATHS = ["/assets/logo.png", f"/{AGENT}/avatar.webp", f"/{AGENT}", "/"]


def save_pages(ctx, service_port):
    """Saves the service's answers for nginx: same bytes, same types."""
    www = ctx.www
    files = {"/assets/logo.png": "assets/logo.png", f"/{AGENT}/avatar.webp": f"{AGENT}/avatar.webp",
             f"/{AGENT}": f"pages/{AGENT}.html", "/": "home.html"}
    saved = {}
    for path, rel in files.items():
        status, ctype, body = fetch(service_port, path)
        if status != 200:
            raise RuntimeError(f"the service answered {status} for {path}")
        dest = os.path.join(www, rel)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        with open(dest, "wb") as f:
            f.write(body)
        saved[path] = (ctype, hashlib.sha256(body).hexdigest(), len(body))
    return saved


WRK_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0}


def run_wrk(ctx, port, path, seconds, label=None):
    s = ctx.sizes
    args = ["wrk", f"-t{s['wrk_threads']}", f"-c{s['wrk_connections']}", f"-d{seconds}s", "--latency",
            f"http://127.0.0.1:{port}{path}"]
    if label:
        ctx.command("pages", f"{label} {path}", args)
    out = subprocess.run(args, capture_output=True, text=True, timeout=seconds + 60, env=clean_env()).stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    if not rps or not p99:
        raise RuntimeError(f"cannot read wrk's output:\n{out}")
    return {"rps": float(rps.group(1)), "p99_ms": float(p99.group(1)) * WRK_UNITS[p99.group(2)],
            "non_2xx": int(bad.group(1)) if bad else 0, "socket_errors": errors.group(1) if errors else ""}


def measure_pages(ctx):
    """c. Pages and images with 64 kept-alive connections (wrk)."""
    s = ctx.sizes
    mock = Mock(ctx.build, ctx.tmp)
    svc = Service(ctx, mock)
    results = {}
    try:
        saved = save_pages(ctx, svc.port)
        ngx = Nginx(ctx)
        try:
            for path in PAGE_PATHS:
                ctype, digest, size = saved[path]
                status, nctype, body = fetch(ngx.port("STATIC_PORT"), path)
                if status != 200 or hashlib.sha256(body).hexdigest() != digest or nctype != ctype:
                    raise RuntimeError(f"nginx does not serve the service's bytes for {path}: "
                                       f"{status} {nctype!r} vs {ctype!r}")
                results[path] = {"bytes": size, "type": ctype}
        finally:
            ngx.stop()
        for path in PAGE_PATHS:
            run_wrk(ctx, svc.port, path, s["wrk_warmup_seconds"])
            results[path]["service"] = run_wrk(ctx, svc.port, path, s["wrk_seconds"], label="service")
    finally:
        svc.stop()
        mock.stop()
    ngx = Nginx(ctx)
    try:
        for path in PAGE_PATHS:
            run_wrk(ctx, ngx.port("STATIC_PORT"), path, s["wrk_warmup_seconds"])
            results[path]["nginx"] = run_wrk(ctx, ngx.port("STATIC_PORT"), path, s["wrk_seconds"], label="nginx")
    finally:
        ngx.stop()
    return results


def make_agents(ctx, count):
    """`count` agents made from the example agent, each with its own ID and files."""
    base = os.path.join(ctx.tmp, f"agents-{count}")
    source = os.path.join(ctx.agents, AGENT)
    with open(os.path.join(source, "agent.json")) as f:
        conf = json.load(f)
    name = conf["name"]
    for i in range(count):
        agent_id = f"agent-{i:04d}"
        d = os.path.join(base, agent_id)
        os.makedirs(d)
        for name in os.listdir(source):
            if name != "agent.json":
                shutil.copyfile(os.path.join(source, name), os.path.join(d, name))
        conf.update({"id": agent_id, "name": f"{name} {i}"})
        with open(os.path.join(d, "agent.json"), "w") as f:
            json.dump(conf, f, ensure_ascii=False, indent=2)
    return base


def measure_startup(ctx):
    """d. Start-up to the first answered request, 1,000 agents."""
    s = ctx.sizes
    agents = make_agents(ctx, s["startup_agents"])
    mock = Mock(ctx.build, ctx.tmp)
    results = {"service": [], "nginx": []}
    try:
        for i in range(s["startup_repeats"]):
            port = free_port()
            msglog = os.path.join(ctx.tmp, "startup-msglog")
            cmd = ["env", f"GOOGLE_AI_KEY={API_KEY}", f"GOOGLE_AI_BASE_URL={mock.base_url}",
                   os.path.join(ctx.build, "brinmoor"), "-listen", f"127.0.0.1:{port}", "-agents", agents,
                   "-level", "inf", "-msglog", msglog]
            args = [os.path.join(ctx.build, "bench-client"), "startup", "--target", f"127.0.0.1:{port}",
                    "--path", "/", "--"] + cmd
            ctx.command("startup", "service", args)
            results["service"].append(run_client(args, 30))
        # nginx from exec to the first answer of its static server (the saved home page).
        for i in range(s["startup_repeats"]):
            ngx_dir = tempfile.mkdtemp(prefix="nginx-startup-", dir=ctx.tmp)
            port = free_port()
            conf = startup_nginx_conf(ctx, ngx_dir, port)
            cmd = ["nginx", "-p", ngx_dir + "/", "-c", conf, "-e", os.path.join(ngx_dir, "error.log")]
            args = [os.path.join(ctx.build, "bench-client"), "startup", "--target", f"127.0.0.1:{port}",
                    "--path", "/", "--"] + cmd
            ctx.command("startup", "nginx", args)
            results["nginx"].append(run_client(args, 30))
    finally:
        mock.stop()
    return results


def startup_nginx_conf(ctx, directory, static_port):
    with open(os.path.join(ROOT, "bench", "nginx", "nginx.conf.in")) as f:
        conf = f.read()
    fields = {"TMP": directory, "MOCK_PORT": 1, "TLS_MOCK_PORT": 1, "CERT": ctx.cert[0],
              "RELAY_PORT": free_port(), "TLS_REUSE_PORT": free_port(), "TLS_FRESH_PORT": free_port(),
              "STATIC_PORT": static_port, "PROCESS_MODEL": "worker_processes auto;",
              "USER": "user root;" if os.geteuid() == 0 else ""}
    for key, value in fields.items():
        conf = conf.replace(f"@{key}@", str(value))
    path = os.path.join(directory, "nginx.conf")
    with open(path, "w") as f:
        f.write(conf)
    os.symlink(ctx.www, os.path.join(directory, "www"))
    return path


def callgrind_total(pid, out_dir):
    """Dumps the running process's counters and returns the instructions since the last zeroing."""
    before = set(os.listdir(out_dir))
    subprocess.run(["callgrind_control", "-d", str(pid)], check=True, capture_output=True, timeout=120)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        new = sorted(set(os.listdir(out_dir)) - before)
        for name in new:
            with open(os.path.join(out_dir, name)) as f:
                text = f.read()
            m = re.search(r"^(?:summary|totals): (\d+)", text, re.M)
            if m:
                return int(m.group(1)), name
        time.sleep(0.2)
    raise RuntimeError("callgrind wrote no dump")


# Parts of the service's work per relayed event, by inclusive instruction count
# (callgrind). Patterns match the function names in callgrind_annotate's output.
PROFILE_PARTS = [
    ("reading the model's reply, incl. events and chunk parsing (ReplyStream::NextChunk)", "ReplyStream::NextChunk("),
    ("  body bytes off the model's socket, chunked framing, events split (net::Response::ReadInto)",
     "Response::ReadInto("),
    ("  event-stream line splitter (SseReader::Feed)", "SseReader::Feed"),
    ("  chunk JSON parsing and mapping (gemini::ParseChunk)", "gemini::ParseChunk("),
    ("content events: encoding and writing (ChatRequest::SendPart)", "ChatRequest::SendPart("),
    ("request body to the model (ModelClient::StreamReply)", "ModelClient::StreamReply("),
    ("audit record (ChatRequest::Audit)", "ChatRequest::Audit("),
    ("agent files read per exchange (AgentConf::ReadChatAgent)", "AgentConf::ReadChatAgent("),
    ("access record written to standard output (LineWriter::Write)", "LineWriter::Write("),
    ("memory allocation (malloc, free, new, delete: own cost)", "ALLOC"),
]


def profile_breakdown(dump, total):
    """Inclusive instructions of PROFILE_PARTS in a callgrind dump."""
    out = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--auto=no", "--threshold=100", dump],
                         capture_output=True, text=True, timeout=300).stdout
    inclusive = []
    for line in out.splitlines():
        m = re.match(r"^\s*([\d,]+) \(\s*[\d.]+%\)\s+\S*?:(.*)$", line)
        if m:
            inclusive.append((int(m.group(1).replace(",", "")), m.group(2)))
    selfcost = subprocess.run(["callgrind_annotate", "--auto=no", "--threshold=100", dump],
                              capture_output=True, text=True, timeout=300).stdout
    alloc = 0
    for line in selfcost.splitlines():
        m = re.match(r"^\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*)$", line)
        if m and re.search(r":(malloc|free|_int_malloc|_int_free|malloc_consolidate|cfree@GLIBC|"
                           r"operator new|operator delete|unlink_chunk|sysmalloc)\b", m.group(2)):
            alloc += int(m.group(1).replace(",", ""))
    parts = []
    for label, pattern in PROFILE_PARTS:
        if pattern == "ALLOC":
            parts.append((label, alloc))
        else:
            parts.append((label, max((ir for ir, name in inclusive if pattern in name), default=0)))
    return parts


def measure_callgrind(ctx, target):
    """e. Instructions per relayed event under callgrind, after a warm-up, counters zeroed."""
    s = ctx.sizes
    mock = Mock(ctx.build, ctx.tmp)
    out_dir = tempfile.mkdtemp(prefix=f"callgrind-{target}-", dir=ctx.tmp)
    wrapper = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_dir}/callgrind.out.%p"]
    server = None
    try:
        if target == "service":
            server, port = start_target(ctx, target, mock, wrapper=wrapper)
        else:
            server, port = start_target(ctx, target, mock, wrapper=wrapper, single_process=True)
        directive = f"events={s['callgrind_events']} interval={s['callgrind_interval_ms']}"
        warm = client_args(ctx, target, port, directive,
                           ["--connections", 2, "--exchanges", 2, "--pieces", s["callgrind_events"],
                            "--timeout", 120])
        run_client(warm, 120)
        subprocess.run(["callgrind_control", "-z", str(server.proc.pid)], check=True, capture_output=True,
                       timeout=120)
        args = client_args(ctx, target, port, directive,
                           ["--connections", s["callgrind_connections"], "--exchanges", s["callgrind_exchanges"],
                            "--pieces", s["callgrind_events"], "--timeout", 600])
        note_servers(ctx, "callgrind", mock, server)
        ctx.command("callgrind", f"load through {target}", args)
        res = run_client(args, 600)
        res["instructions"], res["dump"] = callgrind_total(server.proc.pid, out_dir)
        dump = os.path.join(out_dir, res["dump"])
        # The same load once more on the same process: how repeatable the count is.
        subprocess.run(["callgrind_control", "-z", str(server.proc.pid)], check=True, capture_output=True,
                       timeout=120)
        again = run_client(args, 600)
        count, _ = callgrind_total(server.proc.pid, out_dir)
        res["repeat_per_event"] = count / again["pieces"] if again.get("pieces") else None
        if target == "service":
            res["parts"] = profile_breakdown(dump, res["instructions"])
        keep = os.path.join(ctx.build, f"callgrind.{target}.out")
        shutil.copyfile(dump, keep)
        res["dump"] = keep
        return res
    finally:
        if server:
            server.stop()
        mock.stop()


def measure_reuse(ctx):
    """4. Exchanges per second over TLS to the model: connections reused, or new per exchange."""
    s = ctx.sizes
    preload = os.path.join(ctx.build, "libbench-fresh-connections.so")
    results = {}
    directive = "text=hi"
    extra = ["--connections", s["reuse_connections"], "--duration", s["reuse_seconds"], "--pieces", 1,
             "--timeout", s["reuse_seconds"] + 60]
    mock = Mock(ctx.build, ctx.tmp, cert=ctx.cert)
    ctx.command("reuse", "stand-in model", mock.args)
    try:
        for mode, env in (("reuse", {}), ("fresh", {"LD_PRELOAD": preload})):
            env = dict(env, BRINMOOR_CA_FILE=ctx.cert[0])
            svc = Service(ctx, mock, env=env, tag=f"service-{mode}")
            try:
                args = client_args(ctx, "service", svc.port, directive, extra)
                run_client(client_args(ctx, "service", svc.port, directive,
                                       ["--connections", 2, "--exchanges", 2, "--pieces", 1]), 30)
                cpu0 = cpu_seconds(svc.pids())
                res = run_client(args, s["reuse_seconds"])
                res["cpu_s"] = cpu_seconds(svc.pids()) - cpu0
                results[f"service-{mode}"] = res
                ctx.command("reuse", f"service, {mode}", svc.cmd, svc.env)
                ctx.command("reuse", f"load through the service, {mode}", args)
            finally:
                svc.stop()
        ngx = Nginx(ctx, tls_mock_port=mock.port)
        try:
            for mode, name in (("reuse", "TLS_REUSE_PORT"), ("fresh", "TLS_FRESH_PORT")):
                args = client_args(ctx, "nginx", ngx.port(name), directive, extra)
                run_client(client_args(ctx, "nginx", ngx.port(name), directive,
                                       ["--connections", 2, "--exchanges", 2, "--pieces", 1]), 30)
                cpu0 = cpu_seconds(ngx.pids())
                res = run_client(args, s["reuse_seconds"])
                res["cpu_s"] = cpu_seconds(ngx.pids()) - cpu0
                results[f"nginx-{mode}"] = res
                ctx.command("reuse", f"load through nginx, {mode}", args)
        finally:
            ngx.stop()
    finally:
        mock.stop()
    return results


# ---------------------------------------------------------------- report

def machine_line(load_before):
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    nginx_version = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
    wrk_version = subprocess.run(["wrk", "-v"], capture_output=True, text=True).stdout.split("\n")[0].strip()
    return (f"{cpu}, {os.cpu_count()} cores, {mem_kib / 1048576:.1f} GiB RAM, Linux {platform.release()}, "
            f"open files hard limit {hard}; {nginx_version.replace('nginx version: ', '')}, "
            f"{wrk_version.split(' [')[0]}; load average before the run {load_before}")


def source_line():
    """The commit measured, and the files that differed from it in src/ and tools/."""
    def git(*args):
        return subprocess.run(["git", "-C", ROOT] + list(args), capture_output=True, text=True).stdout.strip()
    commit = git("log", "-1", "--format=%h %s")
    changed = git("status", "--porcelain", "--", "src", "tools", "CMakeLists.txt").splitlines()
    if not commit:
        return "not a git checkout"
    text = f"commit {commit}"
    if changed:
        text += f" with uncommitted changes in {', '.join(line[3:] for line in changed)}"
    return text


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def fmt_ratio(r):
    return "n/a" if r is None else f"{r:.2f}"


def fmt_num(v, digits=0):
    if v is None:
        return "n/a"
    if isinstance(v, str):
        return v
    return f"{v:,.{digits}f}"


def ok(res):
    """A measurement's figures, or None when it failed."""
    return res if res and "error" not in res else None


def median_ok(runs):
    good = [x["startup_ms"] for x in runs if x.get("ok")]
    return statistics.median(good) if good else float("nan")


def per_event(res):
    return res["cpu_s"] / res["pieces"] if res.get("pieces") else None


def median_run(runs, key):
    """The run whose `key` is the median (the lower middle one of an even count); a failed run counts as
    the worst, and an error when every run failed."""
    good = sorted((x for x in runs if ok(x) and key(x) is not None), key=key)
    ordered = good + [x for x in runs if x not in good]  # a failure sorts last
    return ordered[(len(ordered) - 1) // 2] if ordered else {"error": "no run"}


def each_run(runs, key, digits):
    """`key` of every run, in the order they ran."""
    return ", ".join(fmt_num(key(x), digits) if ok(x) and key(x) is not None else "failed" for x in runs)


def emit_commands(w, ctx, section):
    w("Commands (PORT: a free port picked per run; $BUILD: the release build folder; $TMP: the run's "
      "temporary folder):")
    w("")
    w("```")
    for label, text in ctx.commands.get(section, {}).items():
        w(f"# {label}")
        w(text)
    w("```")


def write_streams_section(w, ctx, r, case):
    """The report's table of one case of concurrent streams (a measurement of `STREAMS_CASES`); nothing when
    the case did not run."""
    s = ctx.sizes
    if not any((case.section, target, n) in r for target in ("service", "nginx") for n in s[case.sizes_key]):
        return
    events, interval_ms = case.events(ctx), case.interval_ms(ctx)
    w(f"## {case.title} ({events} events {interval_ms} ms apart)")
    w("")
    if case.tls:
        w("The stand-in model serves TLS with a test certificate (ECDSA P-256) that the service "
          "(`BRINMOOR_CA_FILE`) and nginx (`proxy_ssl_trusted_certificate`, upstream keep-alive) trust; "
          "each stream opens its own connection to it.")
        w("")
    w("Each stream is one chat exchange on its own connection; the starts are spread evenly over "
      "streams/2 ms. CPU is user + system time of the server's processes during the run (for nginx, "
      "master and workers); peak RSS is VmHWM (for nginx, the sum over its processes); RSS per stream is "
      "(peak - idle) / streams. For nginx the \"audit\" column counts its access-log lines. The latency rows "
      "are over every piece (as in b); the last row is the client's time from the first connection to the end "
      f"of the last answer, the ideal being streams/2 ms + {events * interval_ms / 1000:.0f} s. "
      f"Each size ran {s['repeats']} times, service and nginx in turn; the table gives the run with the median "
      "CPU per event, and the last rows every run's.")
    w("")
    w("| Streams | Figure | Service | nginx | Ratio |")
    w("|---|---|---|---|---|")
    for n in s[case.sizes_key]:
        sv, nv = r.get((case.section, "service", n)), r.get((case.section, "nginx", n))
        rows = [
            ("exchanges completed", lambda x: x["exchanges_ok"], 0, False),
            ("events delivered (all, in order)", lambda x: x["pieces"] - x["out_of_order"], 0, False),
            ("events out of order", lambda x: x["out_of_order"], 0, False),
            ("audit lines (nginx: access-log lines)", lambda x: x["audit_lines"], 0, False),
            ("peak RSS (MiB)", lambda x: x["rss_peak_kib"] / 1024, 1, True),
            ("RSS per stream (KiB)", lambda x: (x["rss_peak_kib"] - x["rss_idle_kib"]) / n, 1, True),
            ("CPU seconds", lambda x: x["cpu_s"], 2, True),
            ("CPU µs per relayed event", lambda x: per_event(x) * 1e6 if per_event(x) else None, 2, True),
            ("added latency p50 (ms)", lambda x: x["latency_us"]["p50"] / 1000, 1, True),
            ("added latency p99 (ms)", lambda x: x["latency_us"]["p99"] / 1000, 1, True),
            ("added latency max (ms)", lambda x: x["latency_us"]["max"] / 1000, 1, True),
            ("added latency p99, every stream open (ms)", lambda x: x["steady_latency_us"]["p99"] / 1000, 1, True),
            ("time to the first event p50 (ms)", lambda x: x.get("first_event_us", {}).get("p50", 0) / 1000, 1, True),
            ("time to the first event p99 (ms)", lambda x: x.get("first_event_us", {}).get("p99", 0) / 1000, 1, True),
            ("time to the last answer's end (s)", lambda x: x["elapsed_s"], 1, True),
        ]
        for label, get, digits, show_ratio in rows:
            a = get(sv) if sv and "error" not in sv else None
            b = get(nv) if nv and "error" not in nv else None
            w(f"| {n:,} | {label} | {fmt_num(a, digits)} | {fmt_num(b, digits)} | "
              f"{fmt_ratio(ratio(a, b)) if show_ratio else ''} |")
        sr, nr = r.get((case.section + "_runs", "service", n), []), r.get((case.section + "_runs", "nginx", n), [])
        if len(sr) > 1 or len(nr) > 1:
            cpu = lambda x: per_event(x) * 1e6 if per_event(x) else None
            complete = lambda x: f"{x['exchanges_ok']:,} / {x['pieces'] - x['out_of_order']:,} / {x['audit_lines']:,}"
            w(f"| {n:,} | CPU µs per relayed event, every run | {each_run(sr, cpu, 1)} | {each_run(nr, cpu, 1)} | |")
            w(f"| {n:,} | exchanges / events in order / audit lines, every run | {'; '.join(complete(x) if ok(x) else 'failed' for x in sr)} | "
              f"{'; '.join(complete(x) if ok(x) else 'failed' for x in nr)} | |")
        for name, runs in (("service", sr or [sv]), ("nginx", nr or [nv])):
            for x in runs:
                if x and x.get("first_error"):
                    w(f"| {n:,} | first error ({name}) | {x['first_error']} | | |")
                if x and x.get("error"):
                    w(f"| {n:,} | run failed ({name}) | {x['error']} | | |")
    w("")
    emit_commands(w, ctx, case.section)
    w("")


def write_report(out_path, ctx, results, started, load_before, load_after, full):
    s = ctx.sizes
    r = results
    lines = []
    w = lines.append
    now = datetime.datetime.now().astimezone()
    w("# Benchmark results")
    w("")
    w(f"Written by `make bench` on {now.strftime('%Y-%m-%d %H:%M %Z')}"
      f"{'' if full else ' (QUICK RUN: reduced sizes, not the figures of record)'}. "
      "Everything runs on 127.0.0.1 on one machine: the stand-in model (mock-gemini, one thread), the load "
      "client (bench-client, one thread), and either the service (release build, `-level inf`) or nginx.")
    w("")
    w(f"Machine: {machine_line(load_before)}; after the run {load_after}.")
    w("")
    w(f"Source: {source_line()}.")
    w("")
    total = time.time() - started
    w(f"Run time of `make bench`: {total / 60:.1f} min ({total:.0f} s), including the release build.")
    w("")
    for note in ctx.notes:
        w(f"Note: {note}")
        w("")

    # Targets first.
    w("## Targets")
    w("")
    w("| Target | Service | nginx | Ratio | Goal | Met |")
    w("|---|---|---|---|---|---|")
    targets = []
    big = max(s["streams"])
    a_svc, a_ngx = ok(r.get(("streams", "service", big))), ok(r.get(("streams", "nginx", big)))
    if a_svc:
        complete = all(ok(x) and x["exchanges_ok"] == big and x["pieces"] == x["expected_pieces"]
                       and x["out_of_order"] == 0 and x["audit_lines"] == big
                       for x in r.get(("streams_runs", "service", big), [a_svc]))
        targets.append((f"{big:,} streams complete (exchanges / events / audit lines)",
                        f"{a_svc['exchanges_ok']:,} / {a_svc['pieces']:,} / {a_svc['audit_lines']:,}",
                        f"{a_ngx['exchanges_ok']:,} / {a_ngx['pieces']:,} / n/a" if a_ngx else "n/a", "",
                        f"{big:,} / {a_svc['expected_pieces']:,} / {big:,}", complete))
        peak = a_svc["rss_peak_kib"] / 1024
        targets.append((f"peak RSS at {big:,} streams", f"{peak:.0f} MiB",
                        f"{a_ngx['rss_peak_kib'] / 1024:.0f} MiB" if a_ngx else "n/a",
                        fmt_ratio(ratio(peak, a_ngx['rss_peak_kib'] / 1024)) if a_ngx else "n/a",
                        "<= 512 MiB", peak <= 512))
        rr = ratio(peak, a_ngx["rss_peak_kib"] / 1024) if a_ngx else None
        targets.append((f"peak RSS at {big:,} streams, against nginx", f"{peak:.0f} MiB",
                        f"{a_ngx['rss_peak_kib'] / 1024:.0f} MiB" if a_ngx else "n/a", fmt_ratio(rr), "ratio <= 0.9",
                        rr is not None and rr <= 0.9))
    # CPU per event at the largest size, over plain HTTP and over TLS to the model.
    for section, label in (("streams", ""), ("streams_tls", ", TLS to the model")):
        n = max(s[STREAMS_KEYS[section]])
        sv, nv = ok(r.get((section, "service", n))), ok(r.get((section, "nginx", n)))
        if not sv:
            continue
        cs, cn = per_event(sv), per_event(nv) if nv else None
        rc = ratio(cs, cn)
        targets.append((f"CPU seconds per relayed event ({n:,} streams{label})", f"{cs * 1e6:.1f} µs",
                        f"{cn * 1e6:.1f} µs" if cn else "n/a", fmt_ratio(rc), "ratio <= 1.1",
                        rc is not None and rc <= 1.1))
    # The first event per stream count; the added latency while every stream is open at the largest slow
    # size and for the fast streams.
    for section in ("streams", "fast"):
        sizes_key = STREAMS_KEYS[section]
        what = " fast" if section == "fast" else ""
        for n in s[sizes_key]:
            sv, nv = ok(r.get((section, "service", n))), ok(r.get((section, "nginx", n)))
            if not sv or not nv or "first_event_us" not in sv:
                continue
            if section == "streams":
                for q, goal in (("p50", 1.5), ("p99", 2.0)):
                    a, b = sv["first_event_us"][q] / 1000, nv["first_event_us"][q] / 1000
                    rt = ratio(a, b)
                    targets.append((f"time to the first event {q} at {n:,} streams", f"{a:.1f} ms", f"{b:.1f} ms",
                                    fmt_ratio(rt), f"ratio <= {goal}", rt is not None and rt <= goal))
            if section == "fast" or n == big:
                a, b = sv["steady_latency_us"]["p99"] / 1000, nv["steady_latency_us"]["p99"] / 1000
                rt = ratio(a, b)
                targets.append((f"added latency p99 at {n:,}{what} streams (every stream open)", f"{a:.1f} ms",
                                f"{b:.1f} ms", fmt_ratio(rt), "ratio <= 2.0", rt is not None and rt <= 2.0))
    cg = r.get(("callgrind", "service"))
    if cg and "error" not in cg and cg.get("pieces"):
        per = cg["instructions"] / cg["pieces"]
        targets.append(("instructions per relayed event (callgrind)", fmt_num(per),
                        fmt_num(r[("callgrind", "nginx")]["instructions"] / r[("callgrind", "nginx")]["pieces"])
                        if ok(r.get(("callgrind", "nginx"))) and r[("callgrind", "nginx")].get("pieces") else "n/a",
                        "", "<= 9,000", per <= 9000))
    ru = r.get("reuse") or {}
    sa, na = ru.get("service-reuse"), ru.get("nginx-reuse")
    if sa and na and sa.get("exchanges_ok") and na.get("exchanges_ok"):
        ca, cb = sa["cpu_s"] / sa["exchanges_ok"] * 1e6, na["cpu_s"] / na["exchanges_ok"] * 1e6
        rt = ratio(ca, cb)
        targets.append(("CPU per exchange over TLS, connections reused", f"{ca:.0f} µs", f"{cb:.0f} µs",
                        fmt_ratio(rt), "ratio <= 1.3", rt is not None and rt <= 1.3))
    big_l = max(s["latency_streams"])
    l_svc, l_ngx = ok(r.get(("latency", "service", big_l))), ok(r.get(("latency", "nginx", big_l)))
    for key, label in (("steady_latency_us", "all streams live"), ("latency_us", "every event")):
        if not l_svc:
            break
        p99s = l_svc[key]["p99"] / 1000
        p99n = l_ngx[key]["p99"] / 1000 if l_ngx else None
        rl = ratio(p99s, p99n)
        targets.append((f"added latency p99 at {big_l:,} streams ({label})", f"{p99s:.3f} ms",
                        f"{p99n:.3f} ms" if p99n is not None else "n/a", fmt_ratio(rl),
                        "<= 1 ms and ratio <= 1.5", p99s <= 1 and rl is not None and rl <= 1.5))
    if r.get("pages"):
        for path in PAGE_PATHS:
            p = r["pages"][path]
            rp = ratio(p["service"]["rps"], p["nginx"]["rps"])
            targets.append((f"GET {path} requests/s", fmt_num(p["service"]["rps"]), fmt_num(p["nginx"]["rps"]),
                            fmt_ratio(rp), "ratio >= 0.7", rp is not None and rp >= 0.7))
    if r.get("startup"):
        svc_ms = median_ok(r["startup"]["service"])
        ngx_ms = median_ok(r["startup"]["nginx"])
        rs = ratio(svc_ms, ngx_ms)
        targets.append((f"start-up with {s['startup_agents']:,} agents (median)", f"{svc_ms:.1f} ms",
                        f"{ngx_ms:.1f} ms", fmt_ratio(rs), "<= 300 ms and ratio <= 1.0",
                        svc_ms <= 300 and rs is not None and rs <= 1.0))
    for name, sv, nv, rt, goal, met in targets:
        w(f"| {name} | {sv} | {nv} | {rt} | {goal} | {'yes' if met else '**no**'} |")
    w("")
    w("Ratios are service / nginx throughout.")
    w("")

    # a.
    for case in STREAMS_CASES:
        write_streams_section(w, ctx, r, case)

    # b.
    w(f"## b. Added latency per event ({s['latency_events']} events {s['latency_interval_ms']} ms apart)")
    w("")
    w("From the stand-in model's send time (stamped into each piece) to the load client's receive time, in "
      f"milliseconds; stream starts spread over {s['latency_ramp_ms']} ms. \"all streams live\" counts the "
      "pieces received while every stream is running (from the moment the last stream got its first piece "
      "to the end of the first stream), which is the stated concurrency; \"every event\" adds the ramp-up, "
      "where the relay is also setting up new exchanges, and the ramp-down. \"direct\" is the load client "
      "reading the stand-in model with nothing between: the floor of this setup, not a target. "
      f"Each size ran {s['repeats']} times, service, nginx and direct in turn; the table gives the run with the "
      "median p99 over all streams live, and a last row every run's.")
    w("")
    w("| Streams | Pieces | Figure | Service | nginx | Ratio | direct |")
    w("|---|---|---|---|---|---|---|")
    for n in s["latency_streams"]:
        sv, nv, dv = (ok(r.get(("latency", t, n))) for t in ("service", "nginx", "direct"))
        for key, label in (("steady_latency_us", "all streams live"), ("latency_us", "every event")):
            for q in ("p50", "p99", "max"):
                vals = [x[key][q] / 1000 if x else None for x in (sv, nv, dv)]
                w(f"| {n:,} | {label} | {q} | {fmt_num(vals[0], 3)} | {fmt_num(vals[1], 3)} | "
                  f"{fmt_ratio(ratio(vals[0], vals[1]))} | {fmt_num(vals[2], 3)} |")
            vals = [f"{x[key]['n']:,}" if x else "n/a" for x in (sv, nv, dv)]
            w(f"| {n:,} | {label} | samples | {vals[0]} | {vals[1]} | | {vals[2]} |")
        vals = [f"{x['exchanges_ok']:,} / {x['pieces']:,} / {x['out_of_order']}" if x else "n/a" for x in (sv, nv, dv)]
        w(f"| {n:,} | | exchanges ok / pieces / out of order | {vals[0]} | {vals[1]} | | {vals[2]} |")
        runs = [r.get(("latency_runs", t, n), [r.get(("latency", t, n))]) for t in ("service", "nginx", "direct")]
        if max(len(x) for x in runs) > 1:
            p99 = lambda x: x["steady_latency_us"]["p99"] / 1000
            vals = [each_run(x, p99, 3) for x in runs]
            w(f"| {n:,} | all streams live | p99, every run | {vals[0]} | {vals[1]} | | {vals[2]} |")
        for name, xs in zip(("service", "nginx", "direct"), runs):
            for x in xs:
                if x and (x.get("first_error") or x.get("error")):
                    w(f"| {n:,} | | error ({name}) | {x.get('first_error') or x.get('error')} | | | |")
    w("")
    emit_commands(w, ctx, "latency")
    w("")

    # c.
    w(f"## c. Pages and images ({s['wrk_connections']} kept-alive connections, {s['wrk_threads']} wrk threads, "
      f"{s['wrk_seconds']} s after {s['wrk_warmup_seconds']} s of warm-up)")
    w("")
    w("nginx serves the service's own answers saved to files (checked byte for byte and by Content-Type "
      "before the runs).")
    w("")
    w("| Request | Bytes | Service req/s | nginx req/s | Ratio | Service p99 (ms) | nginx p99 (ms) |")
    w("|---|---|---|---|---|---|---|")
    if r.get("pages"):
        for path in PAGE_PATHS:
            p = r["pages"][path]
            sv, nv = p["service"], p["nginx"]
            w(f"| GET {path} | {p['bytes']:,} | {fmt_num(sv['rps'])} | {fmt_num(nv['rps'])} | "
              f"{fmt_ratio(ratio(sv['rps'], nv['rps']))} | {sv['p99_ms']:.2f} | {nv['p99_ms']:.2f} |")
            for name, x in (("service", sv), ("nginx", nv)):
                if x["non_2xx"] or x["socket_errors"]:
                    w(f"| ({name}) | | non-2xx {x['non_2xx']}, socket errors {x['socket_errors'] or 'none'} | | | | |")
    elif r.get("pages_error"):
        w(f"| failed | {r['pages_error']} | | | | | |")
    w("")
    emit_commands(w, ctx, "pages")
    w("")

    # d.
    w(f"## d. Start-up to the first answered request ({s['startup_agents']:,} agents)")
    w("")
    w("From fork/exec to the first complete 200 answer to GET / (the home page listing every agent for the "
      "service; nginx's static copy of the example home page), polled every 0.2 ms on fresh connections; "
      f"{s['startup_repeats']} starts each.")
    w("")
    if r.get("startup"):
        st = r["startup"]
        sv = [x["startup_ms"] for x in st["service"] if x["ok"]] or [float("nan")]
        nv = [x["startup_ms"] for x in st["nginx"] if x["ok"]] or [float("nan")]
        w("| Figure | Service | nginx | Ratio |")
        w("|---|---|---|---|")
        for label, f in (("median (ms)", statistics.median), ("min (ms)", min), ("max (ms)", max)):
            w(f"| {label} | {f(sv):.1f} | {f(nv):.1f} | {fmt_ratio(ratio(f(sv), f(nv)))} |")
        w(f"| all (ms) | {', '.join(f'{x:.1f}' for x in sv)} | {', '.join(f'{x:.1f}' for x in nv)} | |")
    elif r.get("startup_error"):
        w(f"failed: {r['startup_error']}")
    w("")
    emit_commands(w, ctx, "startup")
    w("")

    # e.
    w("## e. Instructions per relayed event (callgrind)")
    w("")
    w(f"{s['callgrind_connections']} connections x {s['callgrind_exchanges']} exchanges x "
      f"{s['callgrind_events']} events ({s['callgrind_interval_ms']} ms apart, slow enough for the service to keep up "
      "under valgrind), after a warm-up of 4 exchanges and `callgrind_control -z`; instructions of every thread of the server process (nginx: one process, "
      "`master_process off`), divided by the events the client received. Each event's share includes its "
      "exchange's fixed costs (accept, request parsing, upstream request, audit and access lines).")
    w("")
    w("| Figure | Service | nginx | Ratio |")
    w("|---|---|---|---|")
    cs, cn = r.get(("callgrind", "service")), r.get(("callgrind", "nginx"))
    get = lambda x, k: x.get(k) if x and "error" not in x else None
    for label, key in (("instructions", "instructions"), ("events received", "pieces"),
                       ("exchanges completed", "exchanges_ok")):
        a, b = get(cs, key), get(cn, key)
        w(f"| {label} | {fmt_num(a)} | {fmt_num(b)} | {fmt_ratio(ratio(a, b)) if key == 'instructions' else ''} |")
    ia = cs["instructions"] / cs["pieces"] if get(cs, "pieces") else None
    ib = cn["instructions"] / cn["pieces"] if get(cn, "pieces") else None
    w(f"| **instructions per event** | {fmt_num(ia)} | {fmt_num(ib)} | {fmt_ratio(ratio(ia, ib))} |")
    ra, rb = get(cs, "repeat_per_event"), get(cn, "repeat_per_event")
    w(f"| instructions per event, same load repeated | {fmt_num(ra)} | {fmt_num(rb)} | {fmt_ratio(ratio(ra, rb))} |")
    for name, x in (("service", cs), ("nginx", cn)):
        if x and x.get("error"):
            w(f"| failed ({name}) | {x['error']} | | |")
    w("")
    if get(cs, "parts"):
        w("Where the service's instructions go, per relayed event (inclusive counts: an indented row is part of "
          "the row above it; the allocation row is spread over all the others):")
        w("")
        w("| Part | Instructions per event | Share of the total |")
        w("|---|---|---|")
        for label, ir in cs["parts"]:
            name = label.lstrip()
            indent = "&nbsp;" * (len(label) - len(name))
            w(f"| {indent}{name} | {fmt_num(ir / cs['pieces'])} | {100 * ir / cs['instructions']:.1f}% |")
        w("")
        w(f"The dumps are kept as `$BUILD/callgrind.service.out` and `$BUILD/callgrind.nginx.out` "
          "(`callgrind_annotate --inclusive=yes` reads them).")
        w("")
    emit_commands(w, ctx, "callgrind")
    w("")

    # 4.
    w("## Model API connection reuse (stand-in model over TLS)")
    w("")
    w(f"{s['reuse_connections']} client connections (kept alive) post one-piece exchanges for "
      f"{s['reuse_seconds']} s. \"reuse\": the service's normal client (a pool of kept-alive connections per "
      "thread, TLS sessions kept) and nginx with an upstream keepalive pool. \"new connection\": every exchange "
      "opens a new TCP connection with a full TLS handshake (ECDSA P-256 certificate) and closes it: for the "
      "service by the preload library bench/fresh-connections (its pooled connections always look closed by "
      "the peer and no TLS session is kept; the service's code is unchanged), for nginx by proxy_pass without "
      "keepalive and `proxy_ssl_session_reuse off`.")
    w("")
    w("| Figure | Service | nginx | Ratio |")
    w("|---|---|---|---|")
    ru = r.get("reuse") or {}
    for mode, label in (("reuse", "reuse"), ("fresh", "new connection")):
        a, b = ru.get(f"service-{mode}"), ru.get(f"nginx-{mode}")
        ea, eb = (a or {}).get("exchanges_per_s"), (b or {}).get("exchanges_per_s")
        w(f"| exchanges/s, {label} | {fmt_num(ea, 1)} | {fmt_num(eb, 1)} | {fmt_ratio(ratio(ea, eb))} |")
        ca = a["cpu_s"] / a["exchanges_ok"] * 1e6 if a and a.get("exchanges_ok") else None
        cb = b["cpu_s"] / b["exchanges_ok"] * 1e6 if b and b.get("exchanges_ok") else None
        w(f"| CPU µs per exchange, {label} | {fmt_num(ca, 0)} | {fmt_num(cb, 0)} | {fmt_ratio(ratio(ca, cb))} |")
        for name, x in (("service", a), ("nginx", b)):
            if x and (x.get("first_error") or x.get("exchanges_failed")):
                w(f"| errors ({name}, {label}) | {x.get('exchanges_failed')} failed: {x.get('first_error')} | | |")
    sr, sf = (ru.get("service-reuse") or {}).get("exchanges_per_s"), (ru.get("service-fresh") or {}).get("exchanges_per_s")
    nr, nf = (ru.get("nginx-reuse") or {}).get("exchanges_per_s"), (ru.get("nginx-fresh") or {}).get("exchanges_per_s")
    w(f"| reuse / new connection | {fmt_ratio(ratio(sr, sf))} | {fmt_ratio(ratio(nr, nf))} | |")
    if ru.get("error"):
        w(f"| failed | {ru['error']} | | |")
    w("")
    emit_commands(w, ctx, "reuse")
    w("")
    w("## Other work on the machine")
    w("")
    w("For each measurement: its wall time, the CPU time of this run's own processes (servers, stand-in model, "
      "clients, this script), and the CPU time everything else on the machine took meanwhile (from /proc/stat), "
      "also as a share of the machine's capacity (cores x wall time). The load average is the one when the "
      "measurement began (it includes this run's previous measurement).")
    w("")
    w("| Measurement | Wall (s) | This run's CPU (s) | Other work's CPU (s) | Other work's share | Load average |")
    w("|---|---|---|---|---|---|")
    for what, load, wall, own, other in ctx.loads:
        w(f"| {what} | {wall:.1f} | {own:.1f} | {other:.1f} | {100 * other / (wall * ctx.cores):.0f}% | {load} |")
    w(f"| (end of the run) | | | | | {load_after} |")
    w("")
    with open(out_path, "w") as f:
        f.write("\n".join(lines) + "\n")


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default=os.path.join(ROOT, "build-release"))
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "RESULTS.md"))
    ap.add_argument("--quick", action="store_true", help="small sizes, for development")
    ap.add_argument("--only", default="", help="comma-separated: streams,fast,streams_tls,latency,pages,startup,callgrind,reuse")
    ap.add_argument("--started", type=float, default=time.time(), help="epoch seconds when make bench began")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    ap.add_argument("--scrape", action="store_true",
                    help="streams: the service's admin listener on, /metrics fetched once a second during the run")
    ap.add_argument("--limits-store", action="store_true",
                    help="streams: the service counts its client limits in a redis-server started for the run")
    ap.add_argument("--sizes", default="{}", help='JSON overrides of the sizes, e.g. \'{"streams": [1000]}\'')
    opts = ap.parse_args()

    build = os.path.abspath(opts.build)
    for tool in ("nginx", "wrk", "valgrind", "callgrind_control", "openssl"):
        if not shutil.which(tool):
            sys.exit(f"bench: {tool} not found; run scripts/install-deps")
    sizes = dict(QUICK if opts.quick else FULL, **json.loads(opts.sizes))
    only = set(filter(None, opts.only.split(",")))
    want = lambda name: not only or name in only

    load_before = load_average()
    log(f"load average {load_before}; build {build}")
    tmp = tempfile.mkdtemp(prefix="brinmoor-bench-")
    ctx = Context(build, tmp, sizes)
    ctx.scrape = opts.scrape
    ctx.limits_store = opts.limits_store
    if opts.limits_store:
        ctx.notes.append("streams: the service counted its client limits in Redis (--limits-store); the store's own "
                         "CPU is in the raw figures (store_cpu_s).")
    if float(load_before.split()[0]) > 0.5 * ctx.cores:
        ctx.notes.append(f"the machine was busy when the run began (load average {load_before} on {ctx.cores} "
                         "cores): other work competes with every process measured here, above all in the latencies.")
    results = {}
    try:
        # The static copy of the pages is needed by several measurements; make it first.
        mock = Mock(build, tmp)
        svc = Service(ctx, mock, tag="service-pages")
        try:
            save_pages(ctx, svc.port)
        finally:
            svc.stop()
            mock.stop()

        def repeated(section, label, sizes_key, targets, measure, key):
            runs = {}
            for n in sizes[sizes_key]:
                for i in range(sizes["repeats"]):
                    for target in targets:
                        ctx.begin(f"{label} {n} streams through {target}, run {i + 1}")
                        try:
                            res = measure(ctx, target, n)
                        except Exception as e:  # one failed measurement must not hide the others
                            res = {"error": str(e)}
                        runs.setdefault((target, n), []).append(res)
                        log(f"   {json.dumps(res)[:400]}")
            for (target, n), rs in runs.items():
                results[(section, target, n)] = median_run(rs, key)
                results[(section + "_runs", target, n)] = rs

        for case in STREAMS_CASES:
            if want(case.section):
                repeated(case.section, case.title.split()[0], case.sizes_key, ("service", "nginx"), case.measure,
                         per_event)
        if want("latency"):
            repeated("latency", "b. latency,", "latency_streams", ("service", "nginx", "direct"), measure_latency,
                     lambda x: x["steady_latency_us"]["p99"])
        if want("pages"):
            ctx.begin("c. pages and images")
            try:
                results["pages"] = measure_pages(ctx)
            except Exception as e:
                results["pages_error"] = str(e)
            log(f"   {json.dumps(results.get('pages') or results.get('pages_error'))[:600]}")
        if want("startup"):
            ctx.begin("d. start-up")
            try:
                results["startup"] = measure_startup(ctx)
            except Exception as e:
                results["startup_error"] = str(e)
            log(f"   {json.dumps(results.get('startup') or results.get('startup_error'))[:600]}")
        if want("callgrind"):
            for target in ("service", "nginx"):
                ctx.begin(f"e. callgrind, {target}")
                try:
                    results[("callgrind", target)] = measure_callgrind(ctx, target)
                except Exception as e:
                    results[("callgrind", target)] = {"error": str(e)}
                log(f"   {json.dumps(results[('callgrind', target)])[:400]}")
        if want("reuse"):
            ctx.begin("4. connection reuse over TLS")
            try:
                results["reuse"] = measure_reuse(ctx)
            except Exception as e:
                results["reuse"] = {"error": str(e)}
            log(f"   {json.dumps(results['reuse'])[:800]}")
    finally:
        ctx.end()
        load_after = load_average()
        raw = {"|".join(map(str, k)) if isinstance(k, tuple) else k: v for k, v in results.items()}
        with open(os.path.join(build, "bench-raw.json"), "w") as f:
            json.dump({"sizes": sizes, "results": raw, "commands": ctx.commands}, f, indent=1)
        write_report(opts.out, ctx, results, opts.started, load_before, load_after, not opts.quick)
        log(f"wrote {opts.out} (raw figures in {os.path.join(build, 'bench-raw.json')})")
        if opts.keep:
            log(f"kept {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
