#!/usr/bin/env python3
"""What guestrun costs beside the work it supervises, measured against two
skeletons in the same windows on this machine; see bench/README.md.

Runs by hand, never in CI: a full run takes about half an hour. Needs a built
tree (guestrun, VBoxManage, quern-client, skeleton_timer, skeleton_poll in
BUILD/bin). Every job gets its own slot and VBOX_USER_HOME under a scratch
folder, removed at the end unless --keep is given.

Own CPU time is the sum of the process's threads' schedstat run time
(nanoseconds); children's time is cutime + cstime of /proc/PID/stat, the
processes the supervisor (or the skeleton) started and reaped. The VM process
is detached and counted by neither side.
"""

import argparse
import datetime
import json
import os
import re
import signal
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
HZ = os.sysconf("SC_CLK_TCK")

# The reference ("before") figure the disk-write goal is measured against:
# bytes written to disk per minute by guestrun with the large VM log, in MB
# (10^6 bytes), as recorded in README.md. None: no reference yet.
REFERENCE_WRITE_MB_PER_MIN_LARGE = 63.713

GOAL_OWN_SMALL_LOG = 1.5  # own CPU, times skeleton (a), 1 KiB log
GOAL_OWN_LARGE_LOG = 1.7  # own CPU, times skeleton (a), large log
GOAL_OWN_CHILDREN = 1.2  # own + children, times skeleton (b), 1 KiB log
GOAL_DISK_FRACTION = 0.01  # disk writes with the large log, of the reference
GOAL_SCALING = 1.2  # per-job cost at N jobs, times that of 1 job
GOAL_DRIFT = 0.002  # |wall - job_duration| / job_duration
GOAL_LATENCY_P99 = 0.15  # seconds, suspend (resume) sent to the VM process stopped (running)
GOAL_SHARED_CORE = 1.5  # per call, runner and child on one core, times on idle cores
GOAL_LARGE_OUTPUT = 2.0  # per call, a 1 MiB output, times a 1 KiB one

# The runner's calls (the "calls" part): how many of each, and the outputs.
CALLS_PER_RUN = 200
SMALL_OUTPUT = 1024
LARGE_OUTPUT = 1 << 20

# Seconds to wait for a job's VM to come online, and for a job to stop.
ONLINE_WAIT = 180
STOP_WAIT = 45

JOB_FILE = """<vbox_job>
  <os_name>Linux26</os_name>
  <memory_size_mb>512</memory_size_mb>
  <vm_disk_controller_type>sata</vm_disk_controller_type>
  <vm_disk_controller_model>IntelAhci</vm_disk_controller_model>
  <enable_shared_directory/>
  <enable_floppyio/>
  <minimum_checkpoint_interval>86400</minimum_checkpoint_interval>
  <fraction_done_filename>shared/progress.txt</fraction_done_filename>
  <trickle_trigger_file>science_result</trickle_trigger_file>
{extra}</vbox_job>
"""

# A guest that boots, reports some progress and then idles until it is
# powered off: the supervisor's steady state.
GUEST_SCRIPT = """#guestscript
at 0   log benchmark job: booting
at 1   append progress.txt 0.01
at 5   append progress.txt 0.02
"""

STARTED_RE = re.compile(r"Successfully started VM\. \(PID = '(\d+)'\)")
CREATE_RE = re.compile(r"Create VM\. \(([^,]+), slot#")
ONLINE_MARK = "Lowering VM Process priority."


def log(text):
    stamp = time.strftime("%H:%M:%S")
    print("[%s] %s" % (stamp, text), file=sys.stderr, flush=True)


# ---- Reading /proc -----------------------------------------------------------


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name, numbered as in
    proc(5) from field 3 (state) on; None when the process is gone."""
    text = read_text("/proc/%d/stat" % pid)
    if text is None:
        return None
    return text[text.rindex(")") + 2 :].split()


def sample(pid):
    """CPU and I/O counters of one process, or None when it is gone."""
    own_ns = 0
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return None
    for tid in tasks:
        text = read_text("/proc/%d/task/%s/schedstat" % (pid, tid))
        if text:
            own_ns += int(text.split()[0])
    f = stat_fields(pid)
    if f is None:
        return None
    # Field n of proc(5) is f[n - 3].
    s = {
        "own_ns": own_ns,
        "utime": int(f[14 - 3]),
        "stime": int(f[15 - 3]),
        "cutime": int(f[16 - 3]),
        "cstime": int(f[17 - 3]),
    }
    io = read_text("/proc/%d/io" % pid) or ""
    for line in io.splitlines():
        key, _, value = line.partition(":")
        s[key.strip()] = int(value)
    return s


def rate(s0, s1, seconds):
    """Per-60-s figures of one process over a window."""
    per_min = 60.0 / seconds
    own = (s1["own_ns"] - s0["own_ns"]) / 1e9 * per_min
    children = (s1["cutime"] + s1["cstime"] - s0["cutime"] - s0["cstime"]) / HZ * per_min
    r = {
        "own": own,
        "user": (s1["utime"] - s0["utime"]) / HZ * per_min,
        "sys": (s1["stime"] - s0["stime"]) / HZ * per_min,
        "children": children,
        "own_children": own + children,
    }
    for key in ("write_bytes", "wchar", "cancelled_write_bytes"):
        if key in s0 and key in s1:
            r[key] = (s1[key] - s0[key]) * per_min
    return r


def calls_times(calls_path, needle):
    """Wall-clock times of the calls log's lines whose arguments contain
    `needle`."""
    out = []
    text = read_text(calls_path) or ""
    for line in text.splitlines():
        parts = line.split("\t", 3)
        if len(parts) < 4 or needle not in parts[3]:
            continue
        try:
            t = datetime.datetime.strptime(parts[0], "%Y-%m-%dT%H:%M:%S.%fZ")
        except ValueError:
            continue
        out.append(t.replace(tzinfo=datetime.timezone.utc).timestamp())
    return out


def loop_period(calls_path, t0, t1):
    """Mean seconds between the supervisor's state polls in [t0, t1] (wall
    clock). Its polls carry -q; skeleton (b)'s do not."""
    times = [t for t in calls_times(calls_path, "-q showvminfo ") if t0 <= t <= t1]
    if len(times) < 2:
        return None
    return (times[-1] - times[0]) / (len(times) - 1)


# ---- Jobs ---------------------------------------------------------------------


class Job:
    """One task under the client stand-in, in its own slot and VirtualBox
    home. What it reports is gathered by the WATCHER thread."""

    def __init__(self, bench, name, job_extra="", client_args=(), track_state=False, timeout=None):
        self.bench = bench
        self.name = name
        self.dir = os.path.join(bench.work, name)
        self.project = os.path.join(self.dir, "project")
        self.slot = os.path.join(self.dir, "slot")
        self.home = os.path.join(self.dir, "vbox")
        self.events = os.path.join(self.dir, "events.jsonl")
        self.stderr_txt = os.path.join(self.slot, "stderr.txt")
        self.calls = os.path.join(self.home, "VBoxManage.calls")
        self.track_state = track_state
        self.client_args = list(client_args)
        self.timeout = timeout
        os.makedirs(self.project)
        os.makedirs(self.home)
        with open(os.path.join(self.project, "vbox_job.xml"), "w") as f:
            f.write(JOB_FILE.format(extra=job_extra))
        with open(os.path.join(self.project, "vm_image.vdi"), "w") as f:
            f.write(GUEST_SCRIPT)
        self.client = None
        # Filled by the watcher. Monotonic times unless named _wall.
        self.offset = None  # monotonic time of the client's t = 0
        self.app_started_t = None
        self.guestrun_pid = None
        self.vm_pid = None
        self.vm_name = None
        self.online = None
        self.online_wall = None
        self.sent = []  # (raw message, t of the client)
        self.states = []  # (state letter, monotonic time) at each change
        self.exited = False
        self._events_pos = 0
        self._events_rest = b""
        self._stderr_pos = 0
        self._stderr_rest = b""

    def env(self):
        env = dict(os.environ)
        env["PATH"] = self.bench.bin + os.pathsep + env.get("PATH", "")
        env["VBOX_USER_HOME"] = self.home
        return env

    def start(self):
        timeout = self.timeout or 24 * 3600
        argv = [
            os.path.join(self.bench.bin, "quern-client"),
            "--slot-dir", self.slot,
            "--project-dir", self.project,
            "--file", "vbox_job.xml",
            "--file", "vm_image.vdi",
            "--events", self.events,
            "--quiet",
            "--result-name", "bench_" + self.name.replace("-", "_"),
            "--timeout", str(int(timeout)),
        ] + self.client_args + ["--", os.path.join(self.bench.bin, "guestrun")]
        out = open(os.path.join(self.dir, "client.out"), "w")
        self.client = subprocess.Popen(argv, cwd=self.dir, env=self.env(), stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        self.bench.watcher.add(self)

    def hot(self):
        """True while the watcher must look often: start-up, or a VM whose
        stops and continues are timed."""
        return not self.exited and (self.online is None or self.track_state)

    def started_at(self):
        if self.offset is None or self.app_started_t is None:
            return None
        return self.offset + self.app_started_t

    def sent_times(self, raw):
        return [self.offset + t for (m, t) in self.sent if m == raw]

    # Called by the watcher only.
    def look(self, now):
        if self.client is not None and self.client.poll() is not None:
            self.exited = True
        self._read_events(now)
        self._read_stderr(now)
        if self.track_state and self.vm_pid:
            f = stat_fields(self.vm_pid)
            state = f[0] if f else "X"
            if not self.states or self.states[-1][0] != state:
                self.states.append((state, now))

    def _new_lines(self, path, pos_attr, rest_attr):
        try:
            with open(path, "rb") as f:
                f.seek(getattr(self, pos_attr))
                data = f.read()
        except OSError:
            return []
        if not data:
            return []
        setattr(self, pos_attr, getattr(self, pos_attr) + len(data))
        data = getattr(self, rest_attr) + data
        lines = data.split(b"\n")
        setattr(self, rest_attr, lines.pop())
        return [line.decode("utf-8", "replace") for line in lines]

    def _read_events(self, now):
        for line in self._new_lines(self.events, "_events_pos", "_events_rest"):
            try:
                e = json.loads(line)
            except ValueError:
                continue
            t = e.get("t")
            if t is None:
                continue
            # Every line is seen after it was written: the smallest
            # difference is the closest to the client's clock.
            if self.offset is None or now - t < self.offset:
                self.offset = now - t
            kind = e.get("event")
            if kind == "app_started" and self.app_started_t is None:
                self.app_started_t = t
                self.guestrun_pid = e.get("pid")
            elif kind == "sent" and e.get("channel") == "control_request":
                self.sent.append((e.get("raw"), t))

    def _read_stderr(self, now):
        for line in self._new_lines(self.stderr_txt, "_stderr_pos", "_stderr_rest"):
            if self.vm_name is None:
                m = CREATE_RE.search(line)
                if m:
                    self.vm_name = m.group(1)
            if self.vm_pid is None:
                m = STARTED_RE.search(line)
                if m:
                    self.vm_pid = int(m.group(1))
            if self.online is None and ONLINE_MARK in line:
                self.online = now
                self.online_wall = time.time()

    def vm_log(self):
        return os.path.join(self.slot, self.vm_name, "Logs", "VBox.log")

    def wait(self, what, test, limit):
        deadline = time.monotonic() + limit
        while not test():
            if self.exited and not test():
                raise RuntimeError("%s: the client ended before %s; see %s" % (self.name, what, self.dir))
            if time.monotonic() > deadline:
                raise RuntimeError("%s: no %s within %d s; see %s" % (self.name, what, limit, self.dir))
            time.sleep(0.01)

    def wait_online(self):
        self.wait("VM online", lambda: self.online is not None and self.guestrun_pid is not None, ONLINE_WAIT)

    def stop(self):
        """Asks the client to quit (it sends <quit/>, the supervisor powers
        the VM off); kills what is left after STOP_WAIT seconds."""
        if self.client is None:
            return
        if self.client.poll() is None:
            try:
                self.client.send_signal(signal.SIGINT)
            except OSError:
                pass
        try:
            self.client.wait(STOP_WAIT)
        except subprocess.TimeoutExpired:
            log("%s: the client did not stop; killing it" % self.name)
            self.client.kill()
            self.client.wait()
        for pid in (self.guestrun_pid, self.vm_pid):
            if pid and stat_fields(pid) is not None:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        self.exited = True


class Watcher(threading.Thread):
    """Reads the jobs' events files and logs as they grow and, for jobs that
    ask for it, the state of their VM process: every FAST seconds while a
    job is starting or timed, else every SLOW seconds."""

    FAST = 0.001
    SLOW = 0.1

    def __init__(self):
        super().__init__(daemon=True)
        self.jobs = []
        self.lock = threading.Lock()

    def add(self, job):
        with self.lock:
            self.jobs.append(job)

    def run(self):
        while True:
            with self.lock:
                jobs = [j for j in self.jobs if not j.exited]
            now = time.monotonic()
            for job in jobs:
                job.look(now)
            time.sleep(self.FAST if any(j.hot() for j in jobs) else self.SLOW)


class Skeleton:
    def __init__(self, bench, argv, env=None):
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     start_new_session=True)
        self.pid = self.proc.pid

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait()


# ---- The benchmark ------------------------------------------------------------


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def spread(values):
    values = [v for v in values if v is not None]
    return (min(values), max(values)) if values else None


def percentile(values, p):
    """Linear interpolation between the closest ranks."""
    v = sorted(values)
    if not v:
        return None
    k = (len(v) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


def large_log_lines(nbytes):
    """Lines of the size and kind a real machine log holds, none of which the
    supervisor looks for."""
    out = []
    size = 0
    i = 0
    while size < nbytes:
        line = '00:00:00.%06d CFGM:   [/Devices/ahci/0/LUN#%d/Config/] Key%05d <string> = "filler of a large log" (cb=22)\n' % (
            (i * 37) % 1000000, i % 30, i)
        out.append(line)
        size += len(line)
        i += 1
    return "".join(out)


class Bench:
    def __init__(self, args):
        self.args = args
        self.bin = os.path.abspath(os.path.join(args.build, "bin"))
        for tool in ("guestrun", "VBoxManage", "quern-client", "skeleton_timer", "skeleton_poll", "runner_call"):
            if not os.access(os.path.join(self.bin, tool), os.X_OK):
                sys.exit("supervisor_bench: %s/%s is missing; build the tree first "
                         "(cmake -S . -B build && cmake --build build -j8)" % (self.bin, tool))
        self.work = args.work or tempfile.mkdtemp(prefix="supervisor_bench.")
        os.makedirs(self.work, exist_ok=True)
        self.watcher = Watcher()
        self.watcher.start()
        self.live_jobs = []
        self.live_skeletons = []
        self.results = {"parameters": vars(args).copy(), "startups": []}

    # Everything started is stopped by the phase that started it, or here.
    def cleanup(self):
        for s in self.live_skeletons:
            s.stop()
        for j in self.live_jobs:
            j.stop()
        self.live_skeletons = []
        self.live_jobs = []

    def job(self, *a, **kw):
        j = Job(self, *a, **kw)
        self.live_jobs.append(j)
        j.start()
        return j

    def skeleton(self, argv, env=None):
        s = Skeleton(self, argv, env)
        self.live_skeletons.append(s)
        return s

    def finish(self, jobs, skeletons):
        for s in skeletons:
            s.stop()
            self.live_skeletons.remove(s)
        for j in jobs:
            if j.client.poll() is None:
                try:
                    j.client.send_signal(signal.SIGINT)
                except OSError:
                    pass
        for j in jobs:
            j.stop()
            self.live_jobs.remove(j)

    def note_startup(self, job):
        if job.started_at() is not None and job.online is not None:
            self.results["startups"].append(job.online - job.started_at())

    def windows(self, procs, calls=None):
        """Samples every process of `procs` (name -> pid) at the same moments,
        --repeats windows of --window seconds one after the other. Returns a
        list, per window, of name -> per-60-s figures."""
        out = []
        for r in range(self.args.repeats):
            s0 = {n: sample(p) for n, p in procs.items()}
            m0, w0 = time.monotonic(), time.time()
            time.sleep(self.args.window)
            s1 = {n: sample(p) for n, p in procs.items()}
            m1, w1 = time.monotonic(), time.time()
            win = {}
            for n in procs:
                if s0[n] is None or s1[n] is None:
                    raise RuntimeError("%s (pid %d) ended during a window" % (n, procs[n]))
                win[n] = rate(s0[n], s1[n], m1 - m0)
            for n, path in (calls or {}).items():
                win[n]["loop_period"] = loop_period(path, w0, w1)
            out.append(win)
            log("  window %d/%d done" % (r + 1, self.args.repeats))
        return out

    def cpu_phase(self, key, large_log):
        """One job beside skeletons (a) and (b), the latter polling the same
        VM: own and children's CPU, disk writes, loop period."""
        log("%s: one job, %s log" % (key, "%d-byte" % self.args.large_log if large_log else "small"))
        job = self.job(key)
        job.wait("VM process", lambda: job.vm_pid is not None and job.vm_name is not None, ONLINE_WAIT)
        if large_log:
            path = job.vm_log()
            size = os.path.getsize(path)
            with open(path, "a") as f:
                f.write(large_log_lines(self.args.large_log - size))
        job.wait_online()
        self.note_startup(job)
        a = self.skeleton([os.path.join(self.bin, "skeleton_timer")])
        b = self.skeleton([os.path.join(self.bin, "skeleton_poll"), job.vm_name, str(job.vm_pid)], job.env())
        time.sleep(self.args.warmup)
        res = self.windows({"guestrun": job.guestrun_pid, "a": a.pid, "b": b.pid}, {"guestrun": job.calls})
        log_size = os.path.getsize(job.vm_log()) if job.vm_name else None
        self.finish([job], [a, b])
        self.results[key] = {"windows": res, "vm_log_bytes": log_size}

    def scale_phase(self, n):
        """N jobs at once beside skeleton (a): per-job own CPU."""
        key = "jobs%d" % n
        log("%s: %d jobs at once" % (key, n))
        jobs = []
        for i in range(n):
            jobs.append(self.job("%s-%02d" % (key, i)))
            time.sleep(self.args.stagger)
        for j in jobs:
            j.wait_online()
        a = self.skeleton([os.path.join(self.bin, "skeleton_timer")])
        time.sleep(self.args.warmup)
        procs = {"a": a.pid}
        calls = {}
        for i, j in enumerate(jobs):
            procs["job%d" % i] = j.guestrun_pid
            calls["job%d" % i] = j.calls
        res = self.windows(procs, calls)
        self.finish(jobs, [a])
        self.results[key] = {"windows": res, "jobs": n}

    def suspend_phase(self):
        """--cycles suspends and resumes sent by the client, each timed from
        the client's message to the VM process stopped / running again. The
        messages fall at every phase of the supervisor's one-second loop."""
        cycles = self.args.cycles
        log("suspend: %d suspend/resume cycles" % cycles)
        first = 10.0
        period = 4.0
        at = []
        for k in range(cycles):
            s = first + k * period + (k * 0.6180339887) % 1.0
            at += ["--at", "%.3f:suspend" % s, "--at", "%.3f:resume" % (s + 2.0)]
        end = first + cycles * period + 4.0
        job = self.job("suspend", client_args=at, track_state=True, timeout=end + 300)
        job.wait_online()
        self.note_startup(job)
        job.wait("the last cycle", lambda: job.offset is not None and time.monotonic() > job.offset + end,
                 end + ONLINE_WAIT)
        suspends = job.sent_times("<suspend/>")
        resumes = job.sent_times("<resume/>")
        states = list(job.states)
        self.finish([job], [])

        def first_after(t, stopped):
            for state, when in states:
                if when >= t and (state in "Tt") == stopped:
                    return when - t
            return None

        lat_s = [first_after(t, True) for t in suspends]
        lat_r = [first_after(t, False) for t in resumes]
        self.results["suspend"] = {
            "suspend": [x for x in lat_s if x is not None],
            "resume": [x for x in lat_r if x is not None],
            "missed": sum(1 for x in lat_s + lat_r if x is None),
            "sent": [len(suspends), len(resumes)],
        }

    def runner_calls(self, command, pin=None):
        """CALLS_PER_RUN runner calls of `command` in runner_call; pinned to
        one core with `pin`, so that runner and child share it. The median
        and 90th percentile, seconds."""
        argv = [os.path.join(self.bin, "runner_call"), str(CALLS_PER_RUN)] + command
        if pin is not None:
            argv = ["taskset", "-c", str(pin)] + argv
        env = dict(os.environ)
        env["VBOX_USER_HOME"] = os.path.join(self.work, "calls-vbox")
        os.makedirs(env["VBOX_USER_HOME"], exist_ok=True)
        out = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            raise RuntimeError("runner_call %s failed: %s" % (" ".join(command), out.stderr.strip()))
        f = out.stdout.split()
        return {"median": float(f[3]) / 1000, "p90": float(f[5]) / 1000, "bytes": int(f[7])}

    def calls_phase(self):
        """The runner's own time per call: the stand-in's --version with the
        runner and its child on one core and on idle cores (repeated, in
        turn), and outputs of 1 KiB and 1 MiB."""
        log("calls: %d runner calls per figure, %d repeats" % (CALLS_PER_RUN, self.args.repeats))
        core = max(os.sched_getaffinity(0))
        version = [os.path.join(self.bin, "VBoxManage"), "-q", "--version"]
        res = {"core": core, "shared": [], "idle": [], "small": [], "large": []}
        for _ in range(self.args.repeats):
            res["shared"].append(self.runner_calls(version, pin=core))
            res["idle"].append(self.runner_calls(version))
            res["small"].append(self.runner_calls(["head", "-c", str(SMALL_OUTPUT), "/dev/zero"]))
            res["large"].append(self.runner_calls(["head", "-c", str(LARGE_OUTPUT), "/dev/zero"]))
        self.results["calls"] = res

    def start_drift(self):
        d = self.args.drift_duration
        log("drift: a job_duration %g job, in the background" % d)
        return self.job("drift", job_extra="  <job_duration>%g</job_duration>\n" % d, timeout=d * 2 + 600)

    def end_drift(self, job):
        d = self.args.drift_duration
        log("drift: waiting for the job_duration job to end")
        job.wait_online()
        self.note_startup(job)
        try:
            job.client.wait(max(0, job.online + d * 1.2 + 120 - time.monotonic()))
        except subprocess.TimeoutExpired:
            pass
        ends = [t for t in calls_times(job.calls, "poweroff") if t >= job.online_wall]
        job.exited = True
        self.finish([job], [])
        if not ends:
            self.results["drift"] = {"duration": d, "wall": None}
            return
        self.results["drift"] = {"duration": d, "wall": ends[0] - job.online_wall}

    def run(self):
        parts = self.args.parts
        drift = self.start_drift() if "drift" in parts else None
        if drift is not None:
            drift.wait_online()
        if "base" in parts:
            self.cpu_phase("base", False)
        if "large" in parts:
            self.cpu_phase("large", True)
        if "scale" in parts:
            for n in self.args.jobs:
                if n == 1 and "base" in parts:
                    continue
                self.scale_phase(n)
        if "suspend" in parts:
            self.suspend_phase()
        if "calls" in parts:
            self.calls_phase()
        if drift is not None:
            self.end_drift(drift)


# ---- The table ----------------------------------------------------------------


def fmt_s(v):
    return "—" if v is None else "%.3f s" % v


def fmt_ratio(values):
    m = median(values)
    if m is None:
        return "—", None
    lo, hi = spread(values)
    if len(values) > 1:
        return "%.2f× (%.2f–%.2f)" % (m, lo, hi), m
    return "%.2f×" % m, m


def met(value, goal):
    if value is None or goal is None:
        return "—"
    return "yes" if value <= goal else "no"


def table(results, reference_write):
    rows = []
    hdr = ("figure", "skeleton", "guestrun", "ratio (spread)", "goal", "met")

    def cpu_rows(key, label, own_goal, children_goal):
        if key not in results:
            return
        ws = results[key]["windows"]
        g = [w["guestrun"] for w in ws]
        own = median([x["own"] for x in g])
        a = median([w["a"]["own"] for w in ws])
        text, r = fmt_ratio([w["guestrun"]["own"] / w["a"]["own"] for w in ws])
        rows.append(("own CPU per 60 s, %s" % label, "(a) " + fmt_s(a),
                     "%s (user %.3f, sys %.3f)" % (fmt_s(own), median([x["user"] for x in g]),
                                                   median([x["sys"] for x in g])),
                     text, "≤ %.1f× (a)" % own_goal, met(r, own_goal)))
        # Skeleton (b)'s own time: what the calls the design makes (a shell
        # through a pipe every second, the tree every tenth) cost the caller
        # at least, beside the same (a). No goal: it is the floor under the
        # own-CPU goals.
        text, r = fmt_ratio([w["b"]["own"] / w["a"]["own"] for w in ws])
        rows.append(("floor: (b)'s own CPU per 60 s, %s" % label, "(a) " + fmt_s(a),
                     "(b) " + fmt_s(median([w["b"]["own"] for w in ws])), text, "—", "—"))
        b = median([w["b"]["own_children"] for w in ws])
        text, r = fmt_ratio([w["guestrun"]["own_children"] / w["b"]["own_children"] for w in ws])
        rows.append(("own + children per 60 s, %s" % label, "(b) " + fmt_s(b),
                     fmt_s(median([x["own_children"] for x in g])), text,
                     "≤ %.1f× (b)" % children_goal if children_goal else "—", met(r, children_goal)))

    def disk_row(key, label, goal_of):
        if key not in results:
            return
        g = [w["guestrun"] for w in results[key]["windows"]]
        wb = median([x.get("write_bytes") for x in g])
        wc = median([x.get("wchar") for x in g])
        if wb is None:
            return
        goal, ok, ratio = "—", "—", "—"
        if goal_of:
            if reference_write:
                limit = reference_write * 1e6 * GOAL_DISK_FRACTION
                goal = "≤ %.3f MB/min (1 %% of %.1f)" % (limit / 1e6, reference_write)
                ok = met(wb, limit)
                ratio = "%.2f %% of reference" % (100.0 * wb / (reference_write * 1e6))
            else:
                goal = "≤ 1 % of the reference (none recorded)"
        rows.append(("disk writes per minute, %s" % label, "—",
                     "%.3f MB (wchar %.3f MB)" % (wb / 1e6, wc / 1e6), ratio, goal, ok))

    def loop_row():
        if "base" not in results:
            return
        p = median([w["guestrun"].get("loop_period") for w in results["base"]["windows"]])
        rows.append(("loop period (between state polls), 1 job", "1.000 s", fmt_s(p), "—", "—", "—"))

    cpu_rows("base", "1 KiB log", GOAL_OWN_SMALL_LOG, GOAL_OWN_CHILDREN)
    large_label = "%s log" % human_bytes(results.get("large", {}).get("vm_log_bytes"))
    cpu_rows("large", large_label, GOAL_OWN_LARGE_LOG, None)
    disk_row("base", "1 KiB log", False)
    disk_row("large", large_label, True)
    loop_row()

    # Per-job own CPU at N jobs against one job's. The goal is on the plain
    # ratio: skeleton (a) itself gets cheaper per wakeup on a loaded machine
    # (about 12 % at 32 jobs here), so dividing by it in the same windows
    # would count that as the supervisor's growth. The ratio of the ratios
    # to (a) is shown beside it as the check against a change of the
    # machine's load between the parts.
    def per_job(key):
        ws = results[key]["windows"]
        own, ratios, periods = [], [], []
        for w in ws:
            jobs = [v for n, v in w.items() if n not in ("a", "b")]
            m = median([j["own"] for j in jobs])
            own.append(m)
            ratios.append(m / w["a"]["own"])
            periods.append(median([j.get("loop_period") for j in jobs]))
        return median(own), median([w["a"]["own"] for w in ws]), ratios, own, median(periods)

    # Own CPU, (a), per window the ratio to (a) and own CPU, loop period.
    single = None
    if "base" in results:
        single = per_job("base")
    elif "jobs1" in results:
        single = per_job("jobs1")
    if single:
        own, a, ratios, _, period = single
        rows.append(("own CPU per job per 60 s, 1 job", "(a) " + fmt_s(a), "%s (%.2f× (a))" % (fmt_s(own), median(ratios)),
                     "1.00×", "—", "—"))
    for key in sorted((k for k in results if re.fullmatch(r"jobs\d+", k) and k != "jobs1"),
                      key=lambda k: int(k[4:])):
        own, a, ratios, owns, period = per_job(key)
        n = results[key]["jobs"]
        if single:
            text, r = fmt_ratio([x / single[0] for x in owns])
            check = "%.2f× of 1 job's against (a); " % (median(ratios) / median(single[2]))
        else:
            text, r, check = "—", None, ""
        rows.append(("own CPU per job per 60 s, %d jobs" % n, "(a) " + fmt_s(a),
                     "%s (%.2f× (a), %sloop %s)" % (fmt_s(own), median(ratios), check, fmt_s(period)),
                     text + " of 1 job", "≤ %.1f× of 1 job" % GOAL_SCALING, met(r, GOAL_SCALING)))

    if "suspend" in results:
        s = results["suspend"]
        for kind, label in (("suspend", "suspend sent → VM process stopped"),
                            ("resume", "resume sent → VM process running")):
            v = s[kind]
            p99 = percentile(v, 99)
            text = "p50 %s, p99 %s (%d cycles)" % (fmt_s(percentile(v, 50)), fmt_s(p99), len(v))
            if s["missed"]:
                text += ", %d missed" % s["missed"]
                p99 = float("inf")
            rows.append((label, "—", text, "—", "p99 ≤ %.2f s" % GOAL_LATENCY_P99, met(p99, GOAL_LATENCY_P99)))

    if "calls" in results:
        c = results["calls"]

        def per_call(key):
            return median([r["median"] for r in c[key]])

        def ratios(key, base):
            return [r["median"] / b["median"] for r, b in zip(c[key], c[base])]

        def ms(v):
            return "%.2f ms" % (v * 1000)

        text, r = fmt_ratio(ratios("shared", "idle"))
        rows.append(("per call, --version, idle cores", "—", "median %s (p90 %s)" % (
            ms(per_call("idle")), ms(median([x["p90"] for x in c["idle"]]))), "—", "—", "—"))
        rows.append(("per call, --version, one shared core", "—", "median %s (p90 %s), core %d" % (
            ms(per_call("shared")), ms(median([x["p90"] for x in c["shared"]])), c["core"]),
            text + " of idle cores", "≤ %.1f× of idle cores" % GOAL_SHARED_CORE, met(r, GOAL_SHARED_CORE)))
        text, r = fmt_ratio(ratios("large", "small"))
        rows.append(("per call, 1 KiB output", "—", "median %s" % ms(per_call("small")), "—", "—", "—"))
        rows.append(("per call, 1 MiB output", "—", "median %s (%d bytes read)" % (
            ms(per_call("large")), c["large"][-1]["bytes"]), text + " of 1 KiB",
            "≤ %.1f× of 1 KiB" % GOAL_LARGE_OUTPUT, met(r, GOAL_LARGE_OUTPUT)))

    if "drift" in results:
        d = results["drift"]
        if d["wall"] is None:
            rows.append(("job_duration %g: wall seconds to finish" % d["duration"], "%.0f s" % d["duration"],
                         "did not finish", "—", "within %.1f %%" % (GOAL_DRIFT * 100), "no"))
        else:
            drift = (d["wall"] - d["duration"]) / d["duration"]
            rows.append(("job_duration %g: wall seconds to finish" % d["duration"], "%.0f s" % d["duration"],
                         "%.2f s" % d["wall"], "%+.2f %% (%s)" % (drift * 100, "ends early" if drift < 0 else "late"),
                         "within %.1f %%" % (GOAL_DRIFT * 100), met(abs(drift), GOAL_DRIFT)))

    if results.get("startups"):
        v = results["startups"]
        rows.append(("start-up, exec → VM online", "—", "median %s (%s–%s, %d starts)" % (
            fmt_s(median(v)), fmt_s(min(v)), fmt_s(max(v)), len(v)), "—", "—", "—"))

    widths = [max(len(r[i]) for r in rows + [hdr]) for i in range(len(hdr))]
    lines = []
    for r in [hdr, tuple("-" * w for w in widths)] + rows:
        lines.append("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")
    return "\n".join(lines)


def human_bytes(n):
    if n is None:
        return "large"
    if n >= 1 << 20:
        return "%.2f MiB" % (n / float(1 << 20))
    return "%.0f KiB" % (n / 1024.0)


def describe_run(args):
    try:
        commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        if dirty:
            commit += " (with local changes)"
    except OSError:
        commit = "unknown"
    return "%s, commit %s, %d cores, load %.2f; %g s windows, %d repeats, jobs %s" % (
        time.strftime("%Y-%m-%d %H:%M"), commit, os.cpu_count(), os.getloadavg()[0], args.window, args.repeats,
        ",".join(str(n) for n in args.jobs))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder (default: build/)")
    p.add_argument("--window", type=float, default=120, help="seconds per window (default 120)")
    p.add_argument("--repeats", type=int, default=3, help="windows per figure (default 3)")
    p.add_argument("--warmup", type=float, default=15, help="seconds between online and the first window")
    p.add_argument("--jobs", default="1,8,32", help="job counts at once (default 1,8,32)")
    p.add_argument("--stagger", type=float, default=0.25, help="seconds between the starts of those jobs")
    p.add_argument("--cycles", type=int, default=20, help="suspend/resume cycles (default 20)")
    p.add_argument("--drift-duration", type=float, default=600, help="job_duration of the drift job (default 600)")
    p.add_argument("--large-log", type=int, default=1 << 20, help="bytes of the large VM log (default 1 MiB)")
    p.add_argument("--parts", default="base,large,scale,suspend,calls,drift",
                   help="which parts to run (default: all of base,large,scale,suspend,calls,drift)")
    p.add_argument("--reference-write-mb", type=float, default=REFERENCE_WRITE_MB_PER_MIN_LARGE,
                   help="MB/min written with the large log before the changes, for the disk goal")
    p.add_argument("--quick", action="store_true", help="20 s windows, 1 repeat, 10 cycles, 60 s drift job")
    p.add_argument("--work", help="scratch folder (default: a new one under the temporary folder)")
    p.add_argument("--keep", action="store_true", help="keep the scratch folder")
    p.add_argument("--json", help="also write the raw figures to this file")
    p.add_argument("--table", metavar="JSON", help="only print the table of an earlier run's raw figures")
    args = p.parse_args()
    if args.table:
        with open(args.table) as f:
            results = json.load(f)
        print(results.get("run", ""))
        print(table(results, args.reference_write_mb))
        return 0
    if args.quick:
        args.window, args.repeats, args.cycles, args.warmup = 20, 1, 10, 5
        if args.drift_duration == 600:
            args.drift_duration = 60
    args.jobs = [int(x) for x in args.jobs.split(",") if x]
    args.parts = set(x for x in args.parts.split(",") if x)
    unknown = args.parts - {"base", "large", "scale", "suspend", "calls", "drift"}
    if unknown:
        p.error("unknown parts: %s" % ", ".join(sorted(unknown)))

    bench = Bench(args)
    log("scratch folder %s" % bench.work)
    status = 0
    try:
        bench.run()
    except (RuntimeError, KeyboardInterrupt) as e:
        log("stopped: %s" % (e or "interrupted"))
        status = 1
    finally:
        bench.cleanup()
    results = bench.results
    results["run"] = describe_run(args)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1, default=list)
    with open(os.path.join(bench.work, "results.json"), "w") as f:
        json.dump(results, f, indent=1, default=list)
    print(results["run"])
    print(table(results, args.reference_write_mb))
    if not args.keep and status == 0:
        shutil.rmtree(bench.work, ignore_errors=True)
    else:
        log("kept %s" % bench.work)
    return status


if __name__ == "__main__":
    sys.exit(main())
