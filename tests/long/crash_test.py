#!/usr/bin/env python3
"""Crash test: guestrun killed with SIGKILL at chosen moments, each task
started again in the same slot until it ends, as a volunteer's machine does
to it (power loss, the out-of-memory killer, a reboot for updates).

Every task runs under the client stand-in with the VirtualBox stand-in first
on PATH, in its own folder:

    WORK/task_NNN/home/       VBOX_USER_HOME of the task (and $HOME)
    WORK/task_NNN/slot/       the slot: job file, disk image (a guest script)
    WORK/task_NNN/project/    the client's project folder (stays empty)
    WORK/task_NNN/events_K.jsonl, client_K.txt   one per client start

The guest appends one numbered line per guest second to shared/steps.txt,
writes shared/done.txt after the last one and then ends the job in one of
three ways (--ends): it powers itself off, or it idles until guestrun sees
the completion trigger, or until the job's duration is used up.

Kills are planned per run (one start of guestrun) and fire when the calls
log of the VirtualBox stand-in, the guest's output or the clock reach the
planned moment: during create_vm, around a snapshot (before the take,
between the take and the checkpoint file), at the end (after the job ended,
during the clean-up commands, in the pause after them), shortly after a
restart began (after the restore, after startvm, a few seconds in), or at a
random moment while the guest runs. What is killed (--kinds): guestrun
alone, guestrun's process group, the VM process alone, or everything the
task has (client, guestrun, VBoxManage, the VM process), as a power loss.

A task ends when the client reports its end (finished, with any status) or
when it hangs (no progress, an idle guest, the deadline). Checks, per task:
status 0; every guest step done; no restart resumes the guest before its
newest snapshot (a step is done at most once more than after the last
snapshot); the checkpoint file parses whenever it is sampled; elapsed and
CPU time never go backwards (checkpoint file, the client's events);
nothing is left registered, running or on disk outside the slot.

The figures come out as a table (what happened, tasks, why) with the
totals, on standard output and in WORK/report.md; WORK/results.json keeps
every task's record. The exit status is 0 only when every check passed.

    tests/long/crash_test.py --preset ci        # >= 100 kills, a few minutes
    tests/long/crash_test.py --preset full      # 1,000 kills
    tests/long/crash_test.py --tasks 20 --kills 60 --kinds guestrun,all --seed 7
"""

import argparse
import calendar
import hashlib
import json
import os
import random
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

PRESETS = {
    # Sized for CI: more than 100 kills in a few minutes at 6 tasks at once
    # (the machine is shared: no more than 6).
    "ci": dict(tasks=32, kills=110, parallel=6, ends="poweroff,duration"),
    "full": dict(tasks=240, kills=1000, parallel=6, ends="poweroff,duration,trigger"),
}

KINDS = ("guestrun", "group", "vm", "all")
DEFAULT_KIND_WEIGHTS = {"guestrun": 5, "group": 2, "vm": 2, "all": 2}
MOMENTS = ("create", "snapshot", "end", "restart", "run")
# Weights of the moments in the first run of a task and in the later ones:
# creation happens in the first run (or after a lost VM), restarts only later.
MOMENT_WEIGHTS_FIRST = {"create": 3, "snapshot": 3, "end": 2, "run": 1}
MOMENT_WEIGHTS_LATER = {"create": 1, "snapshot": 3, "end": 2, "restart": 4, "run": 1}

KIND_TEXT = {
    "guestrun": "guestrun",
    "group": "guestrun's process group",
    "vm": "the VM process",
    "all": "everything (client, guestrun, VBoxManage, VM process)",
}

# Commands of the final clean-up, as keys of call_key().
CLEANUP_KEYS = {
    "controlvm poweroff",
    "snapshot list",
    "snapshot delete",
    "bandwidthctl remove",
    "storagectl --remove",
    "unregistervm",
    "closemedium",
}

# Files the VirtualBox stand-in itself keeps in VBOX_USER_HOME; anything else
# there at the end of a task was left behind.
HOME_KEEPS = {"VBoxManage.calls", "VBoxSVC.log", "VBoxManage.faults", "standin", "standin/registry",
              "standin/lock", "standin/fault-counts"}

# The VirtualBox stand-in replaces its files through "NAME.tmp-PID".
STANDIN_TEMPORARY = re.compile(r"\.tmp-\d+$")

# quern-client exit statuses.
CLIENT_FINISHED = 0
CLIENT_SETUP_FAILED = 2
CLIENT_APP_FAILED = 3
CLIENT_TEMPORARY_EXIT = 4
CLIENT_NO_MARKER = 5
CLIENT_APP_SIGNALLED = 6
CLIENT_TIMEOUT = 8

# Polling periods of the monitor, seconds: fast while a kill waits for a
# call to appear (the calls that follow a snapshot take some milliseconds),
# slower otherwise.
TICK_ARMED = 0.01
TICK_IDLE = 0.05
# An idle guest (no script on its disk) never progresses: give it this long.
IDLE_GUEST_GRACE = 20
# Seconds the processes of an ended task may take to go away.
LEFTOVER_WAIT = 10
# Attempts of the client against a slot still locked by an orphan.
LOCKED_SLOT_RETRIES = 20

LOG_PID = re.compile(r"^(?:\d{4}-\d\d-\d\d )?\d\d:\d\d:\d\d \((\d+)\): ")
FINISH_LINE = re.compile(r"called quern_finish\((-?\d+)\)")


def now():
    return time.time()


def fmt_code(code):
    """A finish status the way the issue tracker writes them."""
    if code is None:
        return "?"
    if code < 0 or code > 255:
        return "0x%08X" % (code & 0xFFFFFFFF)
    return str(code)


def clock(t):
    return time.strftime("%H:%M:%S", time.localtime(t)) + ".%03d" % int((t % 1) * 1000)


# ---- The job -----------------------------------------------------------------


def vm_name_of(result_name):
    return "quern_" + hashlib.md5(result_name.encode()).hexdigest()[:16]


def guest_script(steps, end):
    """The disk image's guest script, and for each script position the number
    of steps done when that many actions have run."""
    actions = [(0, "cpu 5")]  # a little CPU, so that the task's CPU time grows
    for k in range(1, steps + 1):
        actions.append((k, "append steps.txt %d" % k))
        if k % 5 == 0 or k == steps:
            actions.append((k, "append progress.txt %.2f" % (k / steps)))
    actions.append((steps, "create done.txt complete"))
    if end == "poweroff":
        actions.append((steps + 1, "poweroff"))
    done_at = [0]
    for _, a in actions:
        done_at.append(done_at[-1] + (1 if a.startswith("append steps.txt") else 0))
    text = "#guestscript\n# crash test: one numbered step per guest second\n"
    text += "".join("at %d %s\n" % (t, a) for t, a in actions)
    return text, done_at


def job_file(cfg, end):
    lines = [
        "<vbox_job>",
        "  <os_name>Linux26</os_name>",
        "  <memory_size_mb>256</memory_size_mb>",
        "  <enable_network/>",
        "  <enable_shared_directory/>",
        "  <enable_floppyio/>",
        "  <minimum_checkpoint_interval>%g</minimum_checkpoint_interval>" % cfg.checkpoint_interval,
        "  <fraction_done_filename>shared/progress.txt</fraction_done_filename>",
    ]
    if end == "trigger":
        lines.append("  <completion_trigger_file>done.txt</completion_trigger_file>")
    if end == "duration":
        # A few seconds of slack for the snapshot pauses, which stop the
        # guest's clock but not the elapsed time.
        lines.append("  <job_duration>%d</job_duration>" % (cfg.steps + 6))
    lines.append("</vbox_job>")
    return "\n".join(lines) + "\n"


# ---- Processes -----------------------------------------------------------------


def procs_with_home(home):
    """(pid, comm) of the live processes whose VBOX_USER_HOME is `home`:
    the client, guestrun, the shells and VBoxManage it runs, the VM process."""
    want = b"VBOX_USER_HOME=" + home.encode()
    found = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % d, "rb") as f:
                env = f.read()
            with open("/proc/%s/stat" % d, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        if want not in env.split(b"\0"):
            continue
        close = stat.rfind(b")")
        state = stat[close + 2:close + 3]
        if state == b"Z":
            continue
        comm = stat[stat.find(b"(") + 1:close].decode("utf-8", "replace")
        found.append((int(d), comm))
    return found


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
    except OSError:
        return ""


def is_guestrun(pid):
    return pid > 0 and "guestrun" in cmdline(pid)


def sigkill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
        return True
    except OSError:
        return False


# ---- Readers -------------------------------------------------------------------


class Tail:
    """New complete lines of a file that only grows (or is replaced)."""

    def __init__(self, path):
        self.path = path
        self.pos = 0
        self.ino = None
        self.buf = b""

    def lines(self):
        try:
            st = os.stat(self.path)
        except OSError:
            return []
        if self.ino is not None and (st.st_ino != self.ino or st.st_size < self.pos):
            self.pos, self.buf = 0, b""
        self.ino = st.st_ino
        if st.st_size == self.pos:
            return []
        try:
            with open(self.path, "rb") as f:
                f.seek(self.pos)
                data = f.read()
        except OSError:
            return []
        self.pos += len(data)
        self.buf += data
        *done, self.buf = self.buf.split(b"\n")
        return [line.decode("utf-8", "replace") for line in done]


def parse_iso(text):
    base = calendar.timegm(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S"))
    frac = text[19:].rstrip("Z")
    return base + (float("0" + frac) if frac else 0.0)


def call_key(words):
    """The command of one VBoxManage call, as "subcommand [action]"."""
    w = [x for x in words if x not in ("-q", "--nologo")]
    if not w:
        return ""
    sub = w[0]
    if sub in ("controlvm", "snapshot", "bandwidthctl") and len(w) > 2:
        return sub + " " + w[2]
    if sub in ("list", "sharedfolder") and len(w) > 1:
        return sub + " " + w[1]
    if sub == "storagectl" and "--remove" in w:
        return "storagectl --remove"
    return sub


class Call:
    __slots__ = ("t", "status", "code", "words", "key", "line")

    def __init__(self, line):
        f = line.split("\t", 3)
        self.t = parse_iso(f[0])
        self.status = f[1]
        self.code = f[2]
        self.line = f[3] if len(f) > 3 else ""
        try:
            self.words = shlex.split(self.line)
        except ValueError:
            self.words = self.line.split()
        self.key = call_key(self.words)

    def short(self):
        w = [x for x in self.words if x != "-q"]
        text = " ".join(w[:1] + w[2:]) if len(w) > 1 else " ".join(w)  # without the VM's name
        return text[:70]


def parse_checkpoint(text):
    """(elapsed, cpu) when `text` reads as the checkpoint file's line: two
    times and two ports, a complete line. Later fields are allowed, so that a
    newer file with more fields still counts as well formed."""
    if not text.endswith("\n"):
        return None
    f = text.split()
    if len(f) < 4:
        return None
    try:
        e, c = float(f[0]), float(f[1])
        int(f[2]), int(f[3])
    except ValueError:
        return None
    if not (e >= 0 and c >= 0 and e < float("inf") and c < float("inf")):
        return None
    return e, c


def read_settings(path):
    """State, snapshots and a few devices of a machine's settings file of the
    VirtualBox stand-in (key=value lines; list entries split by '|')."""
    try:
        with open(path, "r", errors="replace") as f:
            text = f.read()
    except OSError:
        return None
    info = {"state": None, "snapshots": [], "has_disk": False, "has_shared": False}
    for line in text.splitlines():
        key, _, value = line.partition("=")
        if key == "state":
            info["state"] = value
        elif key == "snapshot":
            f = value.split("|")
            if len(f) >= 11:
                try:
                    info["snapshots"].append({"uuid": f[0], "name": f[1], "taken_at": float(f[3]),
                                              "pos": int(f[6])})
                except ValueError:
                    pass
        elif key == "attach":
            f = value.split("|")
            if len(f) >= 4 and f[3] == "hdd":
                info["has_disk"] = True
        elif key == "sharedfolder":
            info["has_shared"] = True
    return info


# ---- One task ------------------------------------------------------------------


class Kill:
    def __init__(self, t, kind, moment, phase, phase_text, run, last_call, note=""):
        self.t = t
        self.kind = kind
        self.moment = moment
        self.phase = phase
        self.phase_text = phase_text
        self.run = run
        self.last_call = last_call
        self.note = note

    def text(self):
        s = "%s SIGKILLed %s" % (KIND_TEXT[self.kind], self.phase_text)
        if self.last_call:
            s += " (last call '%s')" % self.last_call
        return s

    def record(self):
        return {"t": round(self.t, 3), "kind": self.kind, "moment": self.moment, "phase": self.phase,
                "text": self.text(), "run": self.run, "note": self.note}


class Plan:
    """When and what to kill in one run."""

    def __init__(self, moment, kind, rng, cfg):
        self.moment = moment
        self.kind = kind
        self.n = 0
        self.k = 1
        self.sub = ""
        self.delay = 0.0
        if moment == "create":
            # createvm and the twenty calls that build the machine after it.
            self.n = rng.randint(0, 20)
        elif moment == "snapshot":
            self.k = rng.choice((1, 1, 1, 2, 3))
            # Calls after the pause: 0 before the take, 1 right after it,
            # then resume, listing, deletion of the old snapshot.
            self.n = rng.choice((0, 1, 1, 1, 1, 2, 2, 3, 4))
        elif moment == "end":
            # 0: the job has ended, its clean-up not begun; 1 to 9: after
            # that many clean-up commands; -1: in the pause after them.
            self.n = rng.choice(list(range(0, 10)) + [-1, -1])
            self.delay = rng.uniform(0.05, 4.5)
        elif moment == "restart":
            self.sub = rng.choice(("delay", "restore", "restore", "start"))
            self.delay = {"delay": rng.uniform(0, 4), "restore": rng.uniform(0, 0.2),
                          "start": rng.uniform(0, 1.2)}[self.sub]
        else:
            self.delay = rng.uniform(1, cfg.steps + 8)

    def describe(self):
        return {"moment": self.moment, "kind": self.kind, "n": self.n, "k": self.k, "sub": self.sub,
                "delay": round(self.delay, 3)}


class Run:
    """One start of guestrun."""

    def __init__(self, index, inv, client_run, pid, t):
        self.index = index
        self.inv = inv
        self.client_run = client_run
        self.pid = pid
        self.t_start = t
        self.t_end = None
        self.exit_status = None
        self.signal = None
        self.markers = []
        self.temp_reason = None
        self.plan = None
        self.fired_plan = None
        self.planned = False
        self.kills = []
        self.calls = []
        self.lines = []
        self.finish_code = None
        self.baseline_cpu = None
        self.cpu_reports = []
        self.checkpoint_reports = []
        self.vm_config = None

    def keys(self):
        return [c.key for c in self.calls if c.key not in ("showvminfo",)]

    def text(self):
        return "\n".join(self.lines)


class Task:
    def __init__(self, cfg, index, root):
        self.cfg = cfg
        self.index = index
        self.rng = random.Random("%s:%d" % (cfg.seed, index))
        self.end = self.rng.choice(cfg.ends)
        self.dir = os.path.join(root, "task_%03d" % index)
        self.home = os.path.join(self.dir, "home")
        self.slot = os.path.join(self.dir, "slot")
        self.project = os.path.join(self.dir, "project")
        self.result_name = "crash_task_%03d" % index
        self.vm = vm_name_of(self.result_name)
        self.settings_path = os.path.join(self.slot, self.vm, self.vm + ".vbox")
        self.vm_log_path = os.path.join(self.slot, self.vm, "Logs", "VBox.log")
        self.steps_path = os.path.join(self.slot, "shared", "steps.txt")
        self.done_path = os.path.join(self.slot, "shared", "done.txt")
        self.ckpt_path = os.path.join(self.slot, "vbox_checkpoint.txt")

        self.calls = []
        self.calls_tail = Tail(os.path.join(self.home, "VBoxManage.calls"))
        self.stderr_tail = Tail(os.path.join(self.slot, "stderr.txt"))
        self.steps_tail = Tail(self.steps_path)
        self.events_tail = None
        self.steps = []  # (time seen, step)
        self.done_t = None
        self.ckpt_text = None
        self.ckpt_samples = 0
        self.ckpt_bad = []
        self.ckpt_values = []  # (time seen, elapsed, cpu, run, file time)
        self.snapshots = {}  # uuid -> record, as seen in the settings file
        self.settings_sig = None
        self.vm_state = None
        self.state_log = []  # (time seen, machine state or None)
        self.vm_info = None
        self.log_sig = None
        self.idle_since = None
        self.runs = []
        self.invocations = []
        self.kills = []
        # Progress: a guest step, the guest's end, a snapshot, a clean-up
        # command. Restarts alone are none: a task can loop through them.
        self.progress_t = now()
        self.cur_pid = None
        self.ended = None  # how the task ended, for the report
        self.hung = None
        self.locked_retries = 0
        self.leftovers = {}
        self.error = None
        self.checkpoint_drop = None
        self.standin_temporaries = []
        self.redo = []
        self.missing = []
        self.complete = False
        self.backwards = []
        self.status = "error"
        self.final = {}
        self.budget = 0

    # -- preparation --

    def prepare(self):
        for d in (self.home, self.slot, self.project):
            os.makedirs(d, exist_ok=True)
        script, self.done_at = guest_script(self.cfg.steps, self.end)
        with open(os.path.join(self.slot, "vbox_job.xml"), "w") as f:
            f.write(job_file(self.cfg, self.end))
        image = os.path.join(self.slot, "vm_image.vdi")
        with open(image, "w") as f:
            f.write(script)
        # The first checkpoint of each run waits for an offset seeded from the
        # image's modification time times the clock: a time of 0 makes that
        # seed 0 whatever the clock, so the offset is the same short one in
        # every run. The slot is prepared once, as the real client does: a
        # restart finds what the earlier runs left, the image included.
        os.utime(image, (0, 0))

    def steps_done(self, pos):
        return self.done_at[min(pos, len(self.done_at) - 1)]

    # -- monitoring --

    def current_run(self):
        return self.runs[-1] if self.runs else None

    def run_at(self, t):
        found = None
        for r in self.runs:
            if r.t_start <= t:
                found = r
        return found

    def update(self, inv):
        t = now()
        if inv is not None and self.events_tail is not None:
            for line in self.events_tail.lines():
                self.on_event(inv, line)
        for line in self.calls_tail.lines():
            try:
                c = Call(line)
            except (ValueError, IndexError):
                continue
            self.calls.append(c)
            if (c.key == "snapshot take" and c.status == "ok") or (
                    c.key in CLEANUP_KEYS and c.key not in ("snapshot list", "controlvm poweroff")):
                self.progress_t = t
            r = self.run_at(c.t)
            if r is not None:
                r.calls.append(c)
        for line in self.stderr_tail.lines():
            m = LOG_PID.match(line)
            if m:
                self.cur_pid = int(m.group(1))
            r = self.run_of_pid(self.cur_pid)
            if r is not None:
                r.lines.append(line)
                m = FINISH_LINE.search(line)
                if m:
                    r.finish_code = int(m.group(1))
        for line in self.steps_tail.lines():
            try:
                self.steps.append((t, int(line.strip())))
                self.progress_t = t
            except ValueError:
                self.steps.append((t, -1))
        if self.done_t is None and os.path.exists(self.done_path):
            self.done_t = t
            self.progress_t = t
        self.sample_checkpoint(t)
        self.read_machine(t)

    def run_of_pid(self, pid):
        for r in reversed(self.runs):
            if r.pid == pid:
                return r
        return self.runs[-1] if self.runs else None

    def on_event(self, inv, line):
        try:
            ev = json.loads(line)
        except ValueError:
            return
        kind = ev.get("event")
        t = inv["t0"] + float(ev.get("t", 0))
        if kind == "app_started":
            r = Run(len(self.runs) + 1, len(self.invocations), ev.get("run"), int(ev.get("pid", 0)), t)
            # Calls already read that belong to the new run move over.
            if self.runs:
                prev = self.runs[-1]
                prev.calls = [c for c in prev.calls if c.t < t]
            r.calls = [c for c in self.calls if c.t >= t]
            r.baseline_cpu = self.ckpt_values[-1][2] if self.ckpt_values else 0.0
            self.runs.append(r)
            return
        r = None
        for x in reversed(self.runs):
            if x.inv == len(self.invocations) and x.client_run == ev.get("run"):
                r = x
                break
        if r is None:
            return
        if kind == "app_exited":
            r.t_end = t
            r.exit_status = ev.get("exit_status")
            r.signal = ev.get("signal")
        elif kind == "marker":
            r.markers.append(ev.get("name"))
            if ev.get("reason"):
                r.temp_reason = ev.get("reason")
        elif kind == "received" and ev.get("channel") == "app_status":
            v = ev.get("values") or {}
            if "current_cpu_time" in v:
                r.cpu_reports.append((t, float(v["current_cpu_time"])))
            if "checkpoint_cpu_time" in v:
                r.checkpoint_reports.append((t, float(v["checkpoint_cpu_time"])))

    def sample_checkpoint(self, t):
        try:
            with open(self.ckpt_path, "r", errors="replace") as f:
                text = f.read()
                mtime = os.fstat(f.fileno()).st_mtime
        except OSError:
            return
        self.ckpt_samples += 1
        if text == self.ckpt_text:
            return
        self.ckpt_text = text
        parsed = parse_checkpoint(text)
        run = self.current_run()
        if parsed is None:
            self.ckpt_bad.append((t, text[:120], run.index if run else 0))
            return
        self.ckpt_values.append((t, parsed[0], parsed[1], run.index if run else 0, mtime))

    def read_machine(self, t):
        try:
            st = os.stat(self.settings_path)
            sig = (st.st_ino, st.st_size, st.st_mtime_ns)
        except OSError:
            sig = None
        if sig != self.settings_sig:
            self.settings_sig = sig
            info = read_settings(self.settings_path) if sig else None
            self.vm_info = info
            state = info["state"] if info else None
            if state != self.vm_state or not self.state_log:
                self.state_log.append((t, state))
            self.vm_state = state
            if info:
                for s in info["snapshots"]:
                    if s["uuid"] not in self.snapshots:
                        s["steps"] = self.steps_done(s["pos"])
                        s["seen"] = t
                        self.snapshots[s["uuid"]] = s
                r = self.current_run()
                if r is not None and r.vm_config is None and "startvm" in r.keys():
                    r.vm_config = (info["has_disk"], info["has_shared"])
        try:
            st = os.stat(self.vm_log_path)
            lsig = (st.st_ino, st.st_size)
        except OSError:
            lsig = None
        if lsig != self.log_sig:
            self.log_sig = lsig
            idle = False
            if lsig:
                try:
                    with open(self.vm_log_path, "r", errors="replace") as f:
                        idle = "no script on the boot disk" in f.read(65536)
                except OSError:
                    pass
            if idle and self.idle_since is None:
                self.idle_since = t
            elif not idle:
                self.idle_since = None

    # -- the moment, as it stands --

    def cleanup_start(self, calls, done_t):
        """Index in `calls` (polls left out) of the first command of the final
        clean-up, or None: a power-off, or a listing of snapshots that does not
        follow a snapshot's resume, after the guest wrote its last step and
        after this run started the VM (a restart powers off what an earlier
        run left running: no clean-up, that)."""
        if done_t is None:
            return None
        prev = None
        started = False
        for i, c in enumerate(calls):
            if c.key == "startvm":
                started = True
            elif c.t >= done_t - 0.5:
                if c.key in ("bandwidthctl remove", "storagectl --remove", "unregistervm"):
                    return i
                if c.key == "closemedium" and "--delete" in c.words:
                    return i
                if started and c.key == "controlvm poweroff":
                    return i
                if started and c.key == "snapshot list" and prev != "controlvm resume":
                    return i
            prev = c.key
        return None

    def phase_at(self, run, t):
        """(key, text, last call) of the moment `t` in `run`, from the calls
        that had returned by then (a call's line is written when it returns)
        and the files as they were."""
        calls = [c for c in run.calls if c.key not in ("showvminfo", "showhdinfo") and c.t <= t]
        keys = [c.key for c in calls]
        last = calls[-1].short() if calls else ""
        done_t = self.done_t if self.done_t is not None and self.done_t <= t else None
        cs = self.cleanup_start(calls, done_t)
        if cs is not None:
            done = [c for c in calls[cs:] if c.key in CLEANUP_KEYS]
            if done and done[-1].key == "closemedium" and "floppy" in done[-1].words and "--delete" in done[-1].words:
                return "end-pause", "in the pause after the final clean-up", last
            return "end-cleanup", "during the final clean-up", last
        if done_t is not None and self.went_off_after_start(calls, t):
            return "end-before", "after the job ended, before its clean-up", last
        if "createvm" in keys and "sharedfolder add" not in keys[keys.index("createvm"):]:
            return "create", "during create_vm", last
        if "startvm" not in keys:
            if "snapshot restorecurrent" in keys:
                return "restart-restored", "right after a restore ('snapshot restorecurrent'), before 'startvm'", last
            if run.index > 1:
                return "restart-early", "early in a restart, before the VM was started", last
            return "startup", "during start-up, before creation", last
        after_start = keys[len(keys) - 1 - keys[::-1].index("startvm"):]
        if "controlvm cpuexecutioncap" not in after_start:
            if run.index > 1:
                return "restart-start", "during a restart, while the VM came online", last
            return "start", "while the VM came online", last
        if "controlvm pause" in keys:
            p = len(keys) - 1 - keys[::-1].index("controlvm pause")
            tail = keys[p:]
            if "snapshot take" not in tail:
                return "snapshot-pause", "during a snapshot, before 'snapshot take' returned", last
            take = [c for c in calls[p:] if c.key == "snapshot take"][-1]
            if take.status == "ok" and not self.checkpoint_written_for(take, t):
                return "snapshot-file", "between a snapshot and the checkpoint file", last
        return "run", "while the guest ran", last

    def went_off_after_start(self, calls, t):
        """Whether the VM this run started was seen running and then off (or
        gone) by time `t`."""
        starts = [c.t for c in calls if c.key == "startvm"]
        if not starts:
            return False
        seen = [s for ts, s in self.state_log if starts[-1] <= ts <= t]
        return "running" in seen and seen[-1] in (None, "poweroff", "aborted")

    def checkpoint_written_for(self, take, t):
        """Whether the checkpoint file recorded the snapshot `take` by time
        `t`: its elapsed time is the one in the snapshot's name."""
        name = take.words[-1] if take.words else ""
        self.sample_checkpoint(now())
        return any(name == "quern_%d" % int(v[1]) and v[4] <= t for v in self.ckpt_values)

    # -- kills --

    def choose_plan(self, run):
        weights = MOMENT_WEIGHTS_FIRST if run.index == 1 else MOMENT_WEIGHTS_LATER
        moments = [m for m in weights if m in self.cfg.moments and weights[m] > 0]
        if not moments:
            return None
        moment = self.rng.choices(moments, [weights[m] for m in moments])[0]
        kinds = list(self.cfg.kinds)
        if moment == "create" and len(kinds) > 1 and "vm" in kinds:
            kinds.remove("vm")  # no VM process exists yet
        kind = self.rng.choices(kinds, [DEFAULT_KIND_WEIGHTS[k] for k in kinds])[0]
        return Plan(moment, kind, self.rng, self.cfg)

    def plan_due(self, run, plan, t):
        calls = [c for c in run.calls if c.key not in ("showvminfo", "showhdinfo")]
        keys = [c.key for c in calls]
        m = plan.moment
        if m == "create":
            if "createvm" in keys:
                return len(keys) - 1 - keys.index("createvm") >= plan.n
            if "startvm" in keys:
                # This run found its VM: a moment while it runs instead.
                plan.moment, plan.delay = "run", (t - run.t_start) + self.rng.uniform(0.5, self.cfg.steps)
            return False
        if m == "snapshot":
            pauses = [i for i, k in enumerate(keys) if k == "controlvm pause"]
            return len(pauses) >= plan.k and len(keys) - 1 - pauses[plan.k - 1] >= plan.n
        if m == "end":
            cs = self.cleanup_start(calls, self.done_t)
            if plan.n == 0:
                return self.done_t is not None and (cs is not None or self.went_off_after_start(calls, t))
            if cs is None:
                return False
            done = [c for c in calls[cs:] if c.key in CLEANUP_KEYS]
            if plan.n > 0:
                return len(done) >= plan.n
            last = [c for c in done if c.key == "closemedium" and "floppy" in c.words]
            return bool(last) and t >= last[-1].t + plan.delay
        if m == "restart":
            if plan.sub == "delay":
                return t >= run.t_start + plan.delay
            key = "snapshot restorecurrent" if plan.sub == "restore" else "startvm"
            found = [c for c in calls if c.key == key]
            if not found:
                if plan.sub == "restore" and "startvm" in keys:
                    plan.sub = "start"  # nothing to restore in this run
                return False
            return t >= found[0].t + plan.delay
        return t >= run.t_start + plan.delay

    def fire(self, run, plan, client):
        """Sends the planned SIGKILL. True when something was killed."""
        phase, phase_text, last = self.phase_at(run, now())
        kind = plan.kind
        note = ""
        victims = []
        if kind == "vm":
            victims = [p for p, comm in procs_with_home(self.home) if comm == "VBoxHeadless"]
            if not victims:
                kind, note = "guestrun", "no VM process: guestrun killed instead"
        if kind in ("guestrun", "group"):
            if not is_guestrun(run.pid):
                return False
            if kind == "group":
                try:
                    pgid = os.getpgid(run.pid)
                except OSError:
                    return False
                if pgid == run.pid and pgid != os.getpgid(0):
                    try:
                        os.killpg(pgid, signal.SIGKILL)
                    except OSError:
                        return False
                else:
                    kind, note = "guestrun", "guestrun leads no group of its own: killed alone"
                    sigkill(run.pid)
            else:
                sigkill(run.pid)
        elif kind == "vm":
            for p in victims:
                sigkill(p)
        elif kind == "all":
            victims = [p for p, _ in procs_with_home(self.home)]
            if client.pid not in victims:
                victims.append(client.pid)
            for p in victims:
                sigkill(p)
        k = Kill(now(), kind, plan.moment, phase, phase_text, run.index, last, note)
        run.kills.append(k)
        self.kills.append(k)
        return True

    def kill_everything(self):
        for p, _ in procs_with_home(self.home):
            sigkill(p)


# ---- Driving one task ------------------------------------------------------------


class KillPool:
    """The kills still to be spent, shared by the tasks: a task that ended
    before its share fired gives the rest back to the tasks after it (and,
    when the planned tasks are all under way, to extra ones)."""

    def __init__(self, kills, tasks):
        self.left = kills
        self.tasks_left = tasks
        self.cap = max(4, int(2.0 * kills / max(tasks, 1) + 1))
        self.lock = threading.Lock()

    def take(self, rng):
        with self.lock:
            share = self.left / max(self.tasks_left, 1)
            n = int(share) + (1 if rng.random() < share - int(share) else 0)
            cap = self.cap
            n = min(n, cap, self.left)
            self.left -= n
            self.tasks_left = max(0, self.tasks_left - 1)
            return n

    def give_back(self, n):
        with self.lock:
            self.left += n


def client_command(cfg, task, inv):
    return [
        os.path.join(cfg.bin, "quern-client"), "--quiet",
        "--slot-dir", task.slot, "--project-dir", task.project,
        "--result-name", task.result_name,
        "--checkpoint-period", "%g" % cfg.checkpoint_period,
        "--events", os.path.join(task.dir, "events_%d.jsonl" % inv),
        "--restarts", str(cfg.client_restarts), "--restart-delay", "1",
        "--timeout", "%g" % cfg.client_timeout,
        "--", os.path.join(cfg.bin, "guestrun"),
    ]


def drive(cfg, task, pool, stop, extra=False):
    budget = pool.take(task.rng)
    if extra and budget == 0:
        return None  # the kills it was started for went to another task
    task.prepare()
    task.budget = budget
    env = dict(os.environ)
    env["PATH"] = cfg.bin + os.pathsep + env.get("PATH", "/usr/bin:/bin")
    env["VBOX_USER_HOME"] = task.home
    env["HOME"] = task.home
    deadline = now() + cfg.task_timeout
    while True:
        if len(task.runs) >= cfg.max_runs:
            task.hung = "never ended: %d runs" % len(task.runs)
            break
        inv_no = len(task.invocations) + 1
        out = open(os.path.join(task.dir, "client_%d.txt" % inv_no), "w")
        inv = {"t0": now(), "rc": None}
        task.invocations.append(inv)
        task.events_tail = Tail(os.path.join(task.dir, "events_%d.jsonl" % inv_no))
        client = subprocess.Popen(client_command(cfg, task, inv_no), cwd=task.dir, env=env, stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        out.close()
        while client.poll() is None:
            t = now()
            task.update(inv)
            run = task.current_run()
            armed = False
            if run is not None and run.t_end is None and budget > 0:
                if not run.planned:
                    run.planned = True
                    run.plan = task.choose_plan(run)
                if run.plan is not None:
                    armed = run.plan.moment != "run"
                    if task.plan_due(run, run.plan, t):
                        plan, run.plan = run.plan, None
                        if task.fire(run, plan, client):
                            run.fired_plan = plan
                            budget -= 1
            if stop.is_set():
                task.hung = "stopped by the user"
            elif task.idle_since is not None and t - task.idle_since > IDLE_GUEST_GRACE:
                task.hung = "never ended: the guest idles (its VM boots no guest script: no disk)"
            elif t - task.progress_t > cfg.stall:
                task.hung = "never ended: no progress for %d s" % cfg.stall
            elif t > deadline:
                task.hung = "never ended: task deadline of %d s" % cfg.task_timeout
            if task.hung:
                last = task.current_run()
                if last is not None and last.lines:
                    task.hung += "; guestrun's last line: " + LOG_PID.sub("", last.lines[-1])[:100]
                task.kill_everything()
                break
            time.sleep(TICK_ARMED if armed else TICK_IDLE)
        rc = client.wait()
        inv["rc"] = rc
        task.update(inv)
        for r in task.runs:
            if r.inv == inv_no and r.t_end is None:
                # The client went down with it and could not tell.
                r.t_end = now()
                r.signal = signal.SIGKILL if r.kills else None
        if task.hung:
            break
        if rc == CLIENT_SETUP_FAILED:
            with open(os.path.join(task.dir, "client_%d.txt" % inv_no), errors="replace") as f:
                text = f.read()
            if "in use" in text and task.locked_retries < LOCKED_SLOT_RETRIES:
                task.locked_retries += 1  # an orphan of a killed run still holds the lock
                time.sleep(1)
                continue
            task.ended = "client setup failed: " + text.strip()[-200:]
            break
        if rc in (CLIENT_FINISHED, CLIENT_APP_FAILED, CLIENT_NO_MARKER):
            break
        if rc == CLIENT_TIMEOUT:
            task.hung = "never ended: the client's timeout of %d s ran out" % cfg.client_timeout
            break
        if rc not in (CLIENT_APP_SIGNALLED, CLIENT_TEMPORARY_EXIT) and rc != -signal.SIGKILL:
            task.ended = "the client exited with status %s" % rc
            break
        # Killed (by us or not), or a temporary exit with no restarts left:
        # the client starts the task again, as a volunteer's client does.
        time.sleep(task.rng.uniform(0, cfg.restart_gap))
    pool.give_back(budget)
    task.update(None)
    check_leftovers(task)
    analyse(task)
    return task


def drive_task(cfg, task, pool, stop, extra):
    """drive(), with a fault of this script recorded on the task instead of
    ending the whole run."""
    try:
        return drive(cfg, task, pool, stop, extra)
    except Exception:
        task.error = traceback.format_exc()
        task.kill_everything()
        print("crash_test: task %03d: %s" % (task.index, task.error), file=sys.stderr)
        return task


def check_leftovers(task):
    deadline = now() + LEFTOVER_WAIT
    procs = procs_with_home(task.home)
    while procs and now() < deadline:
        time.sleep(0.2)
        procs = procs_with_home(task.home)
    left = {}
    if procs:
        left["running"] = ["%d %s: %s" % (p, comm, cmdline(p)[:100]) for p, comm in procs]
        for p, _ in procs:
            sigkill(p)
    try:
        with open(os.path.join(task.home, "standin", "registry")) as f:
            reg = [line.strip() for line in f if line.startswith(("machine=", "medium="))]
    except OSError:
        reg = []
    if reg:
        left["registered"] = reg
    files = []
    for base, dirs, names in os.walk(task.home):
        for n in dirs + names:
            rel = os.path.relpath(os.path.join(base, n), task.home)
            if rel in HOME_KEEPS:
                continue
            if STANDIN_TEMPORARY.search(rel):
                # A VBoxManage killed while it replaced one of its files.
                task.standin_temporaries.append("home/" + rel)
                continue
            files.append("home/" + rel)
    for n in os.listdir(task.project):
        files.append("project/" + n)
    for n in os.listdir(task.dir):
        if n not in ("home", "slot", "project") and not re.match(r"^(events_\d+\.jsonl|client_\d+\.txt)$", n):
            files.append(n)
    if files:
        left["files"] = sorted(files)[:20]
    task.leftovers = left


# ---- Judging one task -----------------------------------------------------------


def segments(steps):
    """The guest's runs through its steps: (first step, time seen) of each
    stretch of consecutive numbers."""
    segs = []
    prev = None
    for t, v in steps:
        if prev is None or v != prev + 1:
            segs.append((v, t))
        prev = v
    return segs


def snapshot_positions(task):
    """(taken at, steps done, name) of every snapshot taken: from the
    settings file as sampled, else (a snapshot that came and went between two
    samples) the steps seen when its take was logged."""
    snaps = [(s["taken_at"], s["steps"], s["name"]) for s in task.snapshots.values()]
    for c in task.calls:
        if c.key != "snapshot take" or c.status != "ok":
            continue
        name = c.words[-1] if c.words else ""
        if any(n == name and abs(ta - c.t) < 3 for ta, _, n in snaps):
            continue
        seen = [v for t, v in task.steps if t <= c.t]
        snaps.append((c.t, seen[-1] if seen else 0, name + "?"))
    return sorted(snaps)


def find_redo(steps, snaps, starts):
    """The guest's restarts that resumed before the newest snapshot taken
    before them. `steps`: (time seen, step) in file order; `snaps`: (taken
    at, steps done, name), by time; `starts`: times of the VM's starts."""
    found = []
    for first, t in segments(steps):
        before = [x for x in starts if x <= t]
        if not before:
            continue
        older = [x for x in snaps if x[0] < before[-1]]
        p = older[-1][1] if older else 0
        q = first - 1
        if q < p:
            found.append({"start": before[-1], "resumed_at": q, "snapshot_at": p, "snapshot": older[-1][2],
                          "snapshot_t": older[-1][0], "t": t})
    return found


def checkpoint_backwards(values):
    """Samples of the checkpoint file, (time, elapsed, cpu, run, ...), where
    either time went down."""
    found = []
    for a, b in zip(values, values[1:]):
        if b[1] < a[1] or b[2] < a[2]:
            found.append("checkpoint file went from %.1f s elapsed, %.2f s CPU to %.1f s, %.2f s (run %d)"
                         % (a[1], a[2], b[1], b[2], b[3]))
    return found


def cpu_backwards(reports, baseline):
    """The CPU time one run reported to the client, (time, seconds): never
    below what the run started from, never down."""
    prev = None
    for _, cpu in reports:
        if baseline is not None and cpu + 1e-6 < baseline:
            return ["reported %.2f s CPU, below the %.2f s of its checkpoint" % (cpu, baseline)]
        if prev is not None and cpu + 1e-6 < prev:
            return ["reported %.2f s CPU after %.2f s" % (cpu, prev)]
        prev = cpu
    return []


def analyse(task):
    # Each kill's moment once more, now that every call that returned before
    # it has been read: the monitor sees a call's line some milliseconds late.
    for k in task.kills:
        run = next((r for r in task.runs if r.index == k.run), None)
        if run is not None:
            k.fired_phase = k.phase
            k.phase, k.phase_text, k.last_call = task.phase_at(run, k.t)
    n = task.cfg.steps
    values = [v for _, v in task.steps]
    done = set(values)
    missing = [k for k in range(1, n + 1) if k not in done]
    task.missing = missing
    task.complete = not missing and task.done_t is not None

    starts = [c.t for c in task.calls if c.key == "startvm" and c.status == "ok"]
    for r in find_redo(task.steps, snapshot_positions(task), starts):
        run = task.run_at(r["start"])
        r["run"] = run.index if run else 0
        task.redo.append(r)
    # Noted, not judged: the "checkpoint CPU time" the loop reports is the
    # elapsed time of the last snapshot, and after a restart the CPU time of
    # the checkpoint file, so it falls at restarts by design.
    task.checkpoint_drop = None
    high = None
    for r in task.runs:
        if r.checkpoint_reports and high is not None and r.checkpoint_reports[0][1] + 1e-6 < high[1]:
            task.checkpoint_drop = "run %d reported %.2f s after %.2f s in run %d" % (
                r.index, r.checkpoint_reports[0][1], high[1], high[0])
        for _, v in r.checkpoint_reports:
            if high is None or v > high[1]:
                high = (r.index, v)
    task.backwards = checkpoint_backwards(task.ckpt_values) + [
        "run %d %s" % (r.index, text) for r in task.runs for text in cpu_backwards(r.cpu_reports, r.baseline_cpu)]

    last = task.runs[-1] if task.runs else None
    rc = task.invocations[-1]["rc"] if task.invocations else None
    if task.hung:
        task.status = "hung"
    elif rc == CLIENT_FINISHED:
        task.status = "ok"
    elif task.ended:
        task.status = "setup"
    else:
        task.status = "failed"
    task.final = {"client": rc, "exit": last.exit_status if last else None,
                  "signal": last.signal if last else None, "finish": last.finish_code if last else None}


# ---- Classification ---------------------------------------------------------------


def kill_before(task, t):
    found = None
    for k in task.kills:
        if k.t <= t:
            found = k
    return found


def restart_behaviour(task, run, kill):
    """(key, text) of what `run` did after `kill`."""
    calls = run.calls
    keys = run.keys()
    text = run.text()
    for c in calls:
        if c.key == "snapshot restorecurrent" and c.status != "ok":
            if kill is not None and kill.phase.startswith("end-"):
                return "restore-missing", "the restart restores a snapshot that the clean-up already deleted"
            return "restore-missing", "the restart restores a snapshot that is not there"
    # Media looked for while the restart sorts out what it found, up to and
    # including the start: a missing file later (the clean-up closing a
    # floppy that was never made) is another story.
    keys_all = [c.key for c in calls]
    upto = calls[:keys_all.index("startvm") + 1] if "startvm" in keys_all else calls
    for c in upto:
        if c.code.lower() == "0x80bb0004":
            return "media-missing", "the restart finds the disk image already deleted"
    if kill is not None and kill.phase == "create" and "createvm" not in keys and "startvm" in keys:
        has_disk, has_shared = run.vm_config or (True, True)
        if not has_disk:
            return "half-built-nodisk", "the restart finds the half-built VM registered and uses it: no disk"
        if not has_shared:
            return "half-built-noshare", "the restart finds the half-built VM registered and uses it: no shared folder"
        return "half-built", "the restart finds the half-built VM registered and uses it"
    if run.exit_status == 197 and run.finish_code is None:
        return "duration-used", "the restart finds the job's time used up and exits with 197 at once, without its " \
                                "clean-up or a finish call"
    if "createvm" in keys and task.done_t is not None and task.done_t < run.t_start:
        return "recreate", "the restart creates the VM again after the job had ended and runs the guest afresh"
    for r in task.redo:
        if r["run"] == run.index:
            return redo_behaviour(r)
    waiting = text[text.rfind("Reporting VM Process ID"):] if "Reporting VM Process ID" in text else ""
    if "VM failed to enter an online state" in text or (
            task.hung and run is task.runs[-1] and waiting and "state change detected" not in waiting):
        return "online-wait", "the restart waits 300 s for a VM that never comes online, and so does every " \
                              "restart after it"
    if "VM Premature Shutdown Detected" in text:
        return "premature", "the restart sees the VM aborted and finishes the task (premature shutdown)"
    return "continues", "the restart goes on"


def redo_behaviour(redo):
    if redo["resumed_at"] == 0:
        return "afresh", "the restart starts the guest afresh although a newer snapshot exists"
    return "older", "the restart resumes the guest before its newest snapshot"


def outcome_of(task):
    """(key, text) of how the task ended, for the table's 'why'."""
    if task.error:
        return "error", "the crash test itself failed: " + task.error.strip().splitlines()[-1]
    if task.hung:
        reason = task.hung.split(";")[0]
        return "hung:" + reason, reason
    if task.status == "setup":
        return "setup", task.ended
    if task.status == "failed":
        f = task.final
        if f["finish"] is not None and f["finish"] != 0:
            what = "finish with %s" % fmt_code(f["finish"])
            key = "finish:%s" % fmt_code(f["finish"])
        elif f["signal"] is not None:
            what, key = "guestrun killed by signal %s" % f["signal"], "signal"
        elif task.final["client"] == CLIENT_NO_MARKER:
            what, key = "exit status 0 without a finish marker", "nomarker"
        else:
            what = "exit status %s without a finish call" % f["exit"]
            key = "exit:%s" % f["exit"]
        if task.complete:
            return key + ":done", what + ": the task is lost after its job was done"
        return key, what + ": lost"
    if not task.complete:
        return "output-lost", "status 0, the guest's output lost"
    return None, None


def culprit(task):
    """(kill, behaviour key, behaviour text, run) that explains how the task
    ended: the last run that went wrong after a kill (going back before a
    snapshot has rows of its own), else the last kill and the last run."""
    for r in reversed(task.runs):
        vm_kill = next((x for x in r.kills if x.kind == "vm"), None)
        if vm_kill is not None and "VM Premature Shutdown Detected" in r.text():
            return vm_kill, "premature", "guestrun sees the VM aborted and finishes the task (premature shutdown)", r
        k = kill_before(task, r.t_start)
        if k is None:
            continue
        key, text = restart_behaviour(task, r, k)
        if key not in ("continues", "afresh", "older"):
            return k, key, text, r
    k = task.kills[-1] if task.kills else None
    run = task.runs[-1] if task.runs else None
    return k, "continues", "the restart goes on; " + task_last_words(task), run


def what_happened(k, btext):
    if k is None:
        return "not killed; " + btext.replace("the restart goes on; ", "")
    who = "the VM process killed " if k.kind == "vm" else "killed "
    return who + k.phase_text + "; " + btext


def classify(task):
    """Rows of the table this task counts in: (category, group key, what,
    why, count, example). A task that did not end well has one row; restarts
    that went back before a snapshot, malformed checkpoint files, times that
    went back and what was left behind have rows of their own."""
    rows = []
    okey, otext = outcome_of(task)
    k, bkey, btext, run = culprit(task)
    if okey is not None:
        gkey = (k.kind == "vm" if k else None, k.phase if k else "nokill", bkey, okey)
        rows.append(("lost", gkey, what_happened(k, btext), otext, 1, example(task, k, run, otext)))
    for r in task.redo:
        rrun = next(x for x in task.runs if x.index == r["run"])
        # The kill that matters is the one that ended the run of the newest
        # snapshot: every restart after it, until a checkpoint file records a
        # snapshot, goes back the same way.
        rk = None
        snap_run = task.run_at(r["snapshot_t"])
        if snap_run is not None:
            rk = next((x for x in snap_run.kills if x.t >= r["snapshot_t"]), None)
        rk = rk or kill_before(task, rrun.t_start)
        key, text = redo_behaviour(r)
        if "createvm" in rrun.keys() and task.done_t is not None and task.done_t < rrun.t_start:
            key, text = "recreate", "the restart creates the VM again after the job had ended and runs the guest afresh"
        ex = example(task, rk, rrun, "steps %d to %d done again (snapshot %s held step %d)"
                     % (r["resumed_at"] + 1, r["snapshot_at"], r["snapshot"], r["snapshot_at"]))
        rows.append(("redo", (rk.phase if rk else "nokill", key), what_happened(rk, text), "work done twice", 1, ex))
    if task.ckpt_bad:
        t, text, n = task.ckpt_bad[0]
        rows.append(("ckpt", ("ckpt",), "checkpoint file sampled while it did not parse", "malformed checkpoint file",
                     len(task.ckpt_bad), "task %03d run %d: %r" % (task.index, n, text)))
    if task.backwards:
        rows.append(("time", ("time",), "elapsed or CPU time went backwards", "time went back", 1,
                     "task %03d: %s" % (task.index, task.backwards[0])))
    if task.leftovers and not task.hung and not task.error:
        why = {"registered": "the VM or its media left registered", "running": "processes left running",
               "files": "files left outside the slot"}
        for what in ("registered", "running", "files"):
            if what in task.leftovers:
                rows.append(("left", (what, k.phase if k else "nokill", bkey), what_happened(k, btext), why[what], 1,
                             "task %03d: %s" % (task.index, "; ".join(task.leftovers[what][:3]))))
    return rows


def task_last_words(task):
    r = task.runs[-1] if task.runs else None
    if r is None or not r.lines:
        return "no log"
    for line in reversed(r.lines):
        text = LOG_PID.sub("", line).strip()
        if text and not text.startswith(("called quern_finish", "Exit Status")):
            return "last log line: " + text[:90]
    return "no log"


def example(task, kill, run, ending):
    parts = ["task %03d (%s, %d runs, %d kills)" % (task.index, task.end, len(task.runs), len(task.kills))]
    if kill is not None:
        parts.append("run %d: %s at %s" % (kill.run, kill.text(), clock(kill.t)))
    if run is not None:
        calls = [c for c in run.calls if c.key not in ("showvminfo",)]
        failed = [c for c in calls if c.status != "ok" and c.key not in ("showhdinfo", "snapshot list")]
        did = "run %d: %d calls" % (run.index, len(calls))
        if failed:
            did += ", first failing '%s' -> %s" % (failed[0].short(), failed[0].code)
        if run.temp_reason:
            did += ", temporary exit (%s)" % run.temp_reason
        did += ", " + ("finish %s" % fmt_code(run.finish_code) if run.finish_code is not None else
                       "still running when the task was given up" if task.hung and run is task.runs[-1] else
                       "signal %s" % run.signal if run.signal is not None else
                       "exit %s" % run.exit_status if run.exit_status is not None else "still running")
        parts.append(did)
    parts.append("ended: " + ending)
    return "; ".join(parts)


# ---- Report --------------------------------------------------------------------


def report(cfg, tasks, wall):
    lines = []
    kills = [k for t in tasks for k in t.kills]
    by_kind = {k: sum(1 for x in kills if x.kind == k) for k in KINDS}
    by_phase = {}
    for k in kills:
        by_phase[k.phase] = by_phase.get(k.phase, 0) + 1
    lost = [t for t in tasks if outcome_of(t)[0] is not None]
    samples = sum(t.ckpt_samples for t in tasks)
    bad = sum(len(t.ckpt_bad) for t in tasks)
    redo_restarts = sum(len(t.redo) for t in tasks)
    redo_tasks = sum(1 for t in tasks if t.redo)
    restarts = sum(max(0, len(t.runs) - 1) for t in tasks)

    lines.append("Crash test: %d SIGKILLs (%s) on %d tasks, each restarted until it ended (%d restarts, %.0f s, "
                 "seed %s)." % (len(kills), ", ".join("%s %d" % (k, by_kind[k]) for k in KINDS if by_kind[k]),
                                len(tasks), restarts, wall, cfg.seed))
    lines.append("Kill moments: " + ", ".join("%s %d" % (p, n) for p, n in sorted(by_phase.items(),
                                                                              key=lambda x: -x[1])) + ".")
    lines.append("**%d tasks did not end well (%.0f %%).** Checkpoint file: %d samples, %d malformed. "
                 "Work done twice: %d restarts in %d tasks." %
                 (len(lost), 100.0 * len(lost) / max(len(tasks), 1), samples, bad, redo_restarts, redo_tasks))
    lines.append("")

    groups = {}
    order = []
    for t in tasks:
        for cat, gkey, what, why, count, ex in classify(t):
            key = (cat,) + tuple(gkey)
            if key not in groups:
                groups[key] = {"cat": cat, "what": what, "why": why, "tasks": set(), "count": 0, "example": ex}
                order.append(key)
            g = groups[key]
            g["tasks"].add(t.index)
            g["count"] += count
    cat_order = {"lost": 0, "redo": 1, "ckpt": 2, "time": 3, "left": 4}
    order.sort(key=lambda k: (cat_order[groups[k]["cat"]], -len(groups[k]["tasks"])))
    lines.append("| what happened | tasks | why |")
    lines.append("|---|---|---|")
    for key in order:
        g = groups[key]
        if g["cat"] == "redo":
            count = "%d restarts (%d tasks)" % (g["count"], len(g["tasks"]))
        elif g["cat"] == "ckpt":
            count = "%d samples (%d tasks)" % (g["count"], len(g["tasks"]))
        else:
            count = str(len(g["tasks"]))
        lines.append("| %s | %s | %s |" % (g["what"], count, g["why"]))
    if not order:
        lines.append("| every task ended with status 0, its work complete, nothing left behind | %d | |"
                     % len(tasks))
    lines.append("")
    if order:
        lines.append("One example per row:")
        for i, key in enumerate(order, 1):
            lines.append("%d. %s" % (i, groups[key]["example"]))
        lines.append("")
    hung = {}
    for t in tasks:
        if t.hung:
            hung.setdefault(t.hung, []).append("%03d" % t.index)
    if hung:
        lines.append("Hung tasks, by guestrun's last line:")
        for reason, which in sorted(hung.items(), key=lambda x: -len(x[1])):
            lines.append("- %s: %s" % (reason, " ".join(which)))
        lines.append("")
    drops = [t for t in tasks if t.checkpoint_drop]
    if drops:
        lines.append("Noted, not judged: the checkpoint CPU time reported to the client is the elapsed time of the "
                     "last snapshot and falls to the checkpoint file's CPU time at a restart, in %d tasks "
                     "(task %03d: %s)." % (len(drops), drops[0].index, drops[0].checkpoint_drop))
        lines.append("")
    temps = [t for t in tasks if t.standin_temporaries]
    if temps:
        lines.append("Noted, not judged: temporary files of a VBoxManage killed while it replaced a file of its own, "
                     "in %d tasks (task %03d: %s)." % (len(temps), temps[0].index, temps[0].standin_temporaries[0]))
        lines.append("")
    passed = not order
    lines.append("RESULT: %s" % ("PASS" if passed else "FAIL"))
    return "\n".join(lines) + "\n", passed


def task_record(t):
    return {
        "task": t.index, "end": t.end, "status": t.status, "final": t.final, "hung": t.hung, "ended": t.ended,
        "runs": [{"index": r.index, "pid": r.pid, "start": round(r.t_start, 3), "exit": r.exit_status,
                  "signal": r.signal, "finish": r.finish_code, "temporary": r.temp_reason,
                  "plan": r.fired_plan.describe() if r.fired_plan else None} for r in t.runs],
        "kills": [k.record() for k in t.kills],
        "steps_seen": len(t.steps), "missing_steps": t.missing, "done": t.done_t is not None,
        "redo": t.redo, "checkpoint_samples": t.ckpt_samples, "checkpoint_malformed": t.ckpt_bad[:5],
        "backwards": t.backwards[:5], "checkpoint_cpu_drop": t.checkpoint_drop, "leftovers": t.leftovers,
        "dir": t.dir,
    }


# ---- The judge's own check ---------------------------------------------------------


def self_test():
    """The checks above, on made-up records: each must see the fault it is
    there for, and nothing where there is none."""
    ok = True

    def expect(what, got, want):
        nonlocal ok
        if got != want:
            print("self-test: %s: got %r, want %r" % (what, got, want))
            ok = False

    expect("checkpoint line", parse_checkpoint("10.500000 2.250000 0 0\n"), (10.5, 2.25))
    expect("checkpoint with a later field", parse_checkpoint("1.000000 1.000000 0 0 quern_1\n"), (1.0, 1.0))
    for bad in ("", "10.500000 2.25", "10.500000 2.250000 0 0", "10.500000 2.250000 0\n", "nan 1.0 0 0\n",
                "-1.000000 1.000000 0 0\n", "1.0 x 0 0\n"):
        expect("malformed checkpoint %r" % bad, parse_checkpoint(bad), None)

    steps = [(t, t) for t in range(1, 11)]  # steps 1..10, one a second
    expect("no restart", find_redo(steps, [(5.5, 5, "s5")], [0.5]), [])
    # The guest restarted at 8.5 s from its snapshot of step 5: fine.
    resumed = steps[:8] + [(9.5 + i, 6 + i) for i in range(5)]
    expect("resumed at the snapshot", find_redo(resumed, [(5.5, 5, "s5")], [0.5, 8.6]), [])
    # The same restart from the start: steps 1 to 5 done again.
    afresh = steps[:8] + [(9.5 + i, 1 + i) for i in range(10)]
    got = find_redo(afresh, [(5.5, 5, "s5")], [0.5, 8.6])
    expect("started afresh", [(r["resumed_at"], r["snapshot_at"]) for r in got], [(0, 5)])
    # A snapshot taken by the restart itself does not excuse it ...
    got = find_redo(afresh, [(5.5, 5, "s5"), (9.0, 0, "s0")], [0.5, 8.6])
    expect("snapshot of the restart", [(r["resumed_at"], r["snapshot_at"]) for r in got], [(0, 5)])
    # ... but the newest snapshot before the start is the one that counts.
    got = find_redo(afresh, [(5.5, 5, "s5"), (8.5, 0, "s0")], [0.5, 8.6])
    expect("newest snapshot before the start", got, [])

    expect("times forward", checkpoint_backwards([(0, 1.0, 0.5, 1), (1, 2.0, 0.5, 1), (2, 2.0, 0.7, 2)]), [])
    expect("elapsed back", len(checkpoint_backwards([(0, 5.0, 0.5, 1), (1, 4.0, 0.6, 2)])), 1)
    expect("cpu back", len(checkpoint_backwards([(0, 5.0, 0.5, 1), (1, 6.0, 0.4, 2)])), 1)
    expect("cpu reports", cpu_backwards([(0, 1.0), (1, 1.0), (2, 1.5)], 1.0), [])
    expect("cpu below checkpoint", len(cpu_backwards([(0, 0.5)], 1.0)), 1)
    expect("cpu down", len(cpu_backwards([(0, 2.0), (1, 1.5)], 1.0)), 1)

    expect("call key", Call("2026-12-22T12:00:00.123Z\tok\t0x00000000\t-q snapshot vm take quern_21").key,
           "snapshot take")
    c = Call('2026-12-22T12:00:00.123Z\terror\t0x80bb0001\t-q storagectl vm --name "Hard Disk Controller" --remove')
    expect("quoted call", (c.key, c.t, c.code), ("storagectl --remove", 1797940800.123, "0x80bb0001"))
    print("self-test: %s" % ("passed" if ok else "FAILED"))
    return ok


# ---- Main ------------------------------------------------------------------------


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--preset", choices=sorted(PRESETS), help="ci: >= 100 kills in a few minutes; full: 1,000 kills")
    ap.add_argument("--tasks", type=int, help="number of tasks (default 12)")
    ap.add_argument("--kills", type=int, help="SIGKILLs to spend over all tasks (default 36)")
    ap.add_argument("--parallel", type=int, help="tasks at once (default 6)")
    ap.add_argument("--seed", default=None, help="seed of the kill plans (default: from the clock)")
    ap.add_argument("--kinds", default=",".join(KINDS[:3]) + ",all",
                    help="what is killed, any of %s (default all four)" % ",".join(KINDS))
    ap.add_argument("--moments", default=",".join(MOMENTS),
                    help="kill moments, any of %s (default all)" % ",".join(MOMENTS))
    ap.add_argument("--ends", help="how the guest's job ends, any of poweroff,duration,trigger (per task at random)")
    ap.add_argument("--steps", type=int, default=30, help="guest steps, one per guest second (default 30)")
    ap.add_argument("--checkpoint-interval", type=float, default=3,
                    help="the job's minimum checkpoint interval, s (default 3)")
    ap.add_argument("--checkpoint-period", type=float, default=2, help="the client's checkpoint period, s (default 2)")
    ap.add_argument("--restart-gap", type=float, default=1.0,
                    help="longest pause before a killed task is started again, s (default 1)")
    ap.add_argument("--client-restarts", type=int, default=20, help="restarts after temporary exits per client start")
    ap.add_argument("--client-timeout", type=float, default=420, help="bound of one client start, s (default 420)")
    ap.add_argument("--stall", type=float, default=330,
                    help="a task without progress for this long has hung, s (default 330: the online wait is 300)")
    ap.add_argument("--task-timeout", type=float, default=1500, help="bound of one task, s (default 1500)")
    ap.add_argument("--max-runs", type=int, default=40, help="runs after which a task counts as never ending")
    ap.add_argument("--only", default="", help="run only these task numbers (comma list), with their kill plans")
    ap.add_argument("--build", default=os.path.join(REPO, "build"), help="build folder (default: the tree's build/)")
    ap.add_argument("--work", default="", help="folder for the tasks (default: a new temporary one)")
    ap.add_argument("--keep", choices=("failed", "all", "none"), default="failed",
                    help="task folders kept afterwards (default: those of tasks with a finding)")
    ap.add_argument("--quiet", action="store_true", help="no line per task")
    ap.add_argument("--self-test", action="store_true", help="only check the judging on made-up records")
    a = ap.parse_args(argv)
    p = PRESETS.get(a.preset, {})
    a.tasks = a.tasks or p.get("tasks", 12)
    a.kills = a.kills if a.kills is not None else p.get("kills", 36)
    a.parallel = a.parallel or p.get("parallel", 6)
    a.ends = (a.ends or p.get("ends", "poweroff,duration")).split(",")
    a.kinds = [k for k in a.kinds.split(",") if k]
    a.moments = [m for m in a.moments.split(",") if m]
    for k in a.kinds:
        if k not in KINDS:
            ap.error("unknown kind %r" % k)
    for m in a.moments:
        if m not in MOMENTS:
            ap.error("unknown moment %r" % m)
    for e in a.ends:
        if e not in ("poweroff", "duration", "trigger"):
            ap.error("unknown end %r" % e)
    if a.seed is None:
        a.seed = str(int(time.time()))
    a.bin = os.path.join(os.path.abspath(a.build), "bin")
    return a


def main(argv):
    cfg = parse_args(argv)
    if cfg.self_test:
        return 0 if self_test() else 1
    for tool in ("guestrun", "quern-client", "VBoxManage"):
        if not os.access(os.path.join(cfg.bin, tool), os.X_OK):
            print("crash_test: %s/%s is missing; build the tree first" % (cfg.bin, tool), file=sys.stderr)
            return 2
    work = cfg.work or tempfile.mkdtemp(prefix="crash_test_")
    os.makedirs(work, exist_ok=True)
    indices = [int(x) for x in cfg.only.split(",") if x] or list(range(1, cfg.tasks + 1))
    pool = KillPool(cfg.kills, len(indices))
    stop = threading.Event()
    print("crash_test: %d tasks, %d kills, %d at once, seed %s, kinds %s, ends %s; work in %s"
          % (len(indices), cfg.kills, cfg.parallel, cfg.seed, ",".join(cfg.kinds), ",".join(cfg.ends), work),
          flush=True)
    start = now()
    tasks = []
    # Extra tasks spend what tasks that ended early (or hung) gave back, so
    # that the run reaches its number of kills; at most as many again.
    queue = list(indices)
    extra_limit = 0 if cfg.only else len(indices)
    next_extra = max(indices) + 1
    with ThreadPoolExecutor(max_workers=cfg.parallel) as ex:
        futures = {}
        try:
            while True:
                while len(futures) < cfg.parallel:
                    extra = not queue
                    if queue:
                        i = queue.pop(0)
                    elif extra_limit > 0 and pool.left > 0 and not stop.is_set():
                        i, next_extra, extra_limit = next_extra, next_extra + 1, extra_limit - 1
                    else:
                        break
                    futures[ex.submit(drive_task, cfg, Task(cfg, i, work), pool, stop, extra)] = i
                if not futures:
                    break
                # With a timeout, so that Ctrl-C reaches this thread.
                finished, _ = wait(list(futures), timeout=1, return_when=FIRST_COMPLETED)
                for fut in finished:
                    del futures[fut]
                    t = fut.result()
                    if t is None:
                        continue
                    tasks.append(t)
                    if not cfg.quiet:
                        okey, otext = outcome_of(t)
                        verdict = otext if okey else ("ok" if not classify(t) else
                                                      "status 0, with findings: " +
                                                      ", ".join(sorted({r[3] for r in classify(t)})))
                        print("[%3d] task %03d (%s): %d runs, %d kills: %s"
                              % (len(tasks), t.index, t.end, len(t.runs), len(t.kills), verdict), flush=True)
        except KeyboardInterrupt:
            stop.set()
            print("crash_test: interrupted; stopping the tasks", file=sys.stderr)
            for f in futures:
                f.cancel()
            for f in futures:
                if not f.cancelled():
                    try:
                        t = f.result()
                    except Exception:
                        continue
                    if t is not None and t not in tasks:
                        tasks.append(t)
    tasks.sort(key=lambda t: t.index)
    text, passed = report(cfg, tasks, now() - start)
    with open(os.path.join(work, "report.md"), "w") as f:
        f.write(text)
    with open(os.path.join(work, "results.json"), "w") as f:
        json.dump({"seed": cfg.seed, "argv": argv, "tasks": [task_record(t) for t in tasks]}, f, indent=1)
    for t in tasks:
        findings = bool(classify(t))
        if cfg.keep == "none" or (cfg.keep == "failed" and not findings):
            shutil.rmtree(t.dir, ignore_errors=True)
    print()
    print(text, end="")
    print("Report in %s/report.md, every task's record in %s/results.json." % (work, work))
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
