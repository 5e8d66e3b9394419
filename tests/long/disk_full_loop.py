#!/usr/bin/env python3
"""Disk-full loop: a whole short task is run once for every file operation
it makes, with that one operation failing, and must end as if nothing had
happened.

A reference run of the task (under the client stand-in, the VirtualBox
stand-in first on PATH) records, through the faultfs shim, every call that
guestrun makes to change a file of its slot: opens for writing, writes,
fsyncs and renames, N in all. Then, for each N (or, with --max-cases, a
sample that keeps the first and the last operation on every file and of
every kind), the task runs again in a slot of its own with operation N of
its first run failing with ENOSPC (--errno EIO for the other error); the
client starts the task again, with space, when that run leaves
temporarily. Each case must show:

  - the task finished (the client's exit 0 and the finish marker);
  - the guest did every step of its job, none more than twice (a restart
    repeats what followed the snapshot it resumed from, never the whole
    job), and its one trickle-up message reached the client once;
  - when the first run left and a second started: the disk image and the
    VM were still there;
  - the client was told of no checkpoint in the first run that the
    checkpoint file did not hold;
  - nothing is left registered with VirtualBox or running.

The task: a guest of 12 one-second steps that writes a trickle trigger at
step 2 and powers off at 26 s, so that two of the supervisor's trigger
checks come after the trigger; 1000 s of elapsed time restored, so a
snapshot is due at once, and the client's checkpoint period 3 s.

    tests/long/disk_full_loop.py                  # every operation
    tests/long/disk_full_loop.py --max-cases 60   # the CI size
    tests/long/disk_full_ci                       # the CI-sized run

The exit status is 0 only when every case passed; the failed cases are
listed with why, and their folders are kept in the work folder.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

STEPS = 12
SEED_CHECKPOINT = "1000.000000 0.000000 0 0\n"
JOB = """<vbox_job>
  <os_name>Linux26</os_name>
  <memory_size_mb>256</memory_size_mb>
  <enable_shared_directory/>
  <enable_floppyio/>
  <minimum_checkpoint_interval>1</minimum_checkpoint_interval>
  <trickle_trigger_file>result</trickle_trigger_file>
</vbox_job>
"""
RESULT_NAME = "disk_full_task"


# Guest seconds at which the guest writes its trickle trigger and powers
# off: two of the supervisor's trigger checks (every 10 s) come between, so
# that a message whose first send failed is sent at the next one.
TRIGGER_AT = 2
POWEROFF_AT = 26


def guest_script():
    lines = ["#guestscript", "at 0 cpu 5"]
    for k in range(1, STEPS + 1):
        lines.append("at %d append steps.txt %d" % (k, k))
        if k == TRIGGER_AT:
            lines.append("at %d create result <r>done</r>" % k)
    lines.append("at %d poweroff" % POWEROFF_AT)
    return "\n".join(lines) + "\n"


class Case:
    """One task in a folder of its own: its slot, project and VirtualBox
    home; `fail` is the operation number that fails (0: none)."""

    def __init__(self, cfg, name, fail):
        self.cfg = cfg
        self.name = name
        self.fail = fail
        self.dir = os.path.join(cfg.work, name)
        self.slot = os.path.join(self.dir, "slot")
        self.project = os.path.join(self.dir, "project")
        self.home = os.path.join(self.dir, "vbox")
        self.problems = []

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def prepare(self):
        for d in (self.slot, self.project, self.home):
            os.makedirs(d, exist_ok=True)
        write(os.path.join(self.project, "vbox_job.xml"), JOB)
        write(os.path.join(self.project, "vm_image.vdi"), guest_script())
        write(os.path.join(self.slot, "vbox_checkpoint.txt"), SEED_CHECKPOINT)
        settings = ["LD_PRELOAD=" + os.path.join(self.cfg.bin, "libfaultfs.so"),
                    "FAULTFS_LOG=" + self.path("faultfs.log")]
        if self.fail:
            settings.append("FAULTFS_FAIL=any:%d" % self.fail)
            if self.cfg.errno == "EIO":
                settings.append("FAULTFS_ERRNO=EIO")
        guestrun = os.path.join(self.cfg.bin, "guestrun")
        # The shim goes into the first run only; before a later run the
        # script notes what the slot and VirtualBox still hold.
        write(self.path("guestrun.sh"),
              "#!/bin/sh\n"
              "if [ ! -e %(d)s/first_run ]; then\n"
              "  : > %(d)s/first_run\n"
              "  exec env %(settings)s %(guestrun)s \"$@\"\n"
              "fi\n"
              "ls %(slot)s > %(d)s/slot_at_restart\n"
              "cp %(home)s/standin/registry %(d)s/registry_at_restart\n"
              "cp %(slot)s/vbox_checkpoint.txt %(d)s/checkpoint_at_restart\n"
              "cp %(slot)s/vbox_task_state.txt %(d)s/task_state_at_restart 2>/dev/null\n"
              "exec %(guestrun)s \"$@\"\n"
              % {"d": self.dir, "settings": " ".join(settings), "guestrun": guestrun, "slot": self.slot,
                 "home": self.home})
        os.chmod(self.path("guestrun.sh"), 0o755)

    def run(self):
        self.prepare()
        env = dict(os.environ)
        env["PATH"] = self.cfg.bin + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        env["VBOX_USER_HOME"] = self.home
        env["HOME"] = self.dir
        env["LANG"] = "C"
        command = [os.path.join(self.cfg.bin, "quern-client"), "--quiet", "--result-name", RESULT_NAME,
                   "--slot-dir", self.slot, "--project-dir", self.project,
                   "--file", "vm_image.vdi", "--file", "vbox_job.xml",
                   "--checkpoint-period", "3", "--restarts", "2", "--restart-delay", "0",
                   "--timeout", str(self.cfg.timeout), "--events", self.path("events.jsonl"),
                   "--", self.path("guestrun.sh")]
        with open(self.path("client.txt"), "w") as out:
            try:
                self.client_rc = subprocess.run(command, cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                                stdout=out, stderr=subprocess.STDOUT,
                                                timeout=self.cfg.timeout + 60).returncode
            except subprocess.TimeoutExpired:
                self.client_rc = None
        self.stop_what_is_left(env)
        self.judge()

    def stop_what_is_left(self, env):
        """Powers off and counts what VirtualBox still holds for the case."""
        faults = os.path.join(self.home, "VBoxManage.faults")
        if os.path.exists(faults):
            os.unlink(faults)
        vbox = os.path.join(self.cfg.bin, "VBoxManage")
        run = lambda *a: subprocess.run([vbox] + list(a), env=env, capture_output=True, text=True,
                                        timeout=60).stdout
        self.vms = re.findall(r'^"([^"]+)"', run("list", "vms"), re.M)
        self.running = re.findall(r'^"([^"]+)"', run("list", "runningvms"), re.M)
        for vm in self.running:
            run("controlvm", vm, "poweroff")
        for vm in self.vms:
            run("unregistervm", vm, "--delete")

    def judge(self):
        p = self.problems
        events = [json.loads(l) for l in read(self.path("events.jsonl")).splitlines() if l.strip()]
        summary = [e for e in events if e.get("event") == "summary"]
        if self.client_rc != 0 or not summary:
            p.append("the task did not finish: %s" % (summary[-1].get("result") if summary else
                                                      "client exit %s" % self.client_rc))
        if not os.path.exists(os.path.join(self.slot, "quern_finish_called")):
            p.append("no finish marker")
        steps = {}
        for line in read(os.path.join(self.slot, "shared", "steps.txt")).split():
            steps[line] = steps.get(line, 0) + 1
        missing = [k for k in range(1, STEPS + 1) if steps.get(str(k), 0) == 0]
        twice = [k for k in range(1, STEPS + 1) if steps.get(str(k), 0) > 2]
        if missing:
            p.append("guest steps never done: %s" % missing)
        if twice:
            p.append("guest steps done more than twice: %s" % twice)
        if summary and summary[-1].get("trickles") != 1:
            p.append("%s trickle-up messages collected, not 1" % summary[-1].get("trickles"))
        restarted = os.path.exists(self.path("slot_at_restart"))
        # A fault after the job had ended (its ending recorded, the VM and its
        # media removed): the restart only finishes that ending.
        ended_first = " ended " in read(self.path("task_state_at_restart"))
        if restarted and not ended_first:
            if "vm_image.vdi" not in read(self.path("slot_at_restart")).split():
                p.append("the disk image was gone when the task started again")
            if "machine=" not in read(self.path("registry_at_restart")):
                p.append("no VM was registered when the task started again")
        held_text = read(self.path("checkpoint_at_restart") if restarted else
                         os.path.join(self.slot, "vbox_checkpoint.txt"))
        held = float(held_text.split()[0]) if held_text.split() else 0.0
        for e in events:
            if e.get("event") == "received" and e.get("channel") == "app_status" and e.get("run") == 1:
                reported = e.get("values", {}).get("checkpoint_cpu_time", 0)
                if reported > held + 0.001:
                    p.append("the client was told of a checkpoint at %g s; the file holds %g s" % (reported, held))
                    break
        if self.vms or self.running:
            p.append("left registered: %s, running: %s" % (self.vms, self.running))
        log = read(self.path("faultfs.log"))
        self.failed_call = next((l for l in log.splitlines() if " FAILED " in l), "")
        self.calls = [l for l in log.splitlines()]


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def operation_of(line):
    """(number, kind, base name) of a line of the shim's log."""
    f = line.split(" ", 4)
    name = os.path.basename(f[4]) if len(f) > 4 else "?"
    return int(f[0]), f[1], re.sub(r"\.tmp-\d+$", "", name)


def choose_cases(calls, max_cases):
    """Every operation number, or a sample of at most max_cases that keeps
    the first and the last operation on each file of each kind."""
    numbers = [operation_of(l)[0] for l in calls]
    if not max_cases or len(numbers) <= max_cases:
        return numbers
    first, last = {}, {}
    for l in calls:
        n, kind, name = operation_of(l)
        first.setdefault((kind, name), n)
        last[(kind, name)] = n
    chosen = set(first.values()) | set(last.values())
    rest = [n for n in numbers if n not in chosen]
    room = max(0, max_cases - len(chosen))
    if room and rest:
        step = len(rest) / room
        chosen |= {rest[int(i * step)] for i in range(room)}
    return sorted(chosen)


def run_cases(cases, jobs):
    todo = list(cases)
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if not todo:
                    return
                case = todo.pop(0)
            case.run()

    threads = [threading.Thread(target=worker) for _ in range(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--bin", default=os.path.join(here, "..", "..", "build", "bin"),
                    help="where guestrun, the stand-ins and libfaultfs.so are (default build/bin)")
    ap.add_argument("--work", help="work folder (default: a new one in /tmp)")
    ap.add_argument("--jobs", type=int, default=8, help="cases at once (default 8)")
    ap.add_argument("--max-cases", type=int, default=0, help="sample at most this many operations (0: all)")
    ap.add_argument("--only", help="run just these operation numbers, e.g. 7,19")
    ap.add_argument("--errno", choices=["ENOSPC", "EIO"], default="ENOSPC")
    ap.add_argument("--timeout", type=int, default=150, help="the client's timeout per case, seconds")
    ap.add_argument("--keep", action="store_true", help="keep the folders of cases that passed too")
    cfg = ap.parse_args(argv)
    cfg.bin = os.path.abspath(cfg.bin)
    for tool in ("guestrun", "quern-client", "VBoxManage", "libfaultfs.so"):
        if not os.path.exists(os.path.join(cfg.bin, tool)):
            print("disk_full_loop: %s is not built in %s" % (tool, cfg.bin), file=sys.stderr)
            return 2
    cfg.work = os.path.abspath(cfg.work or tempfile.mkdtemp(prefix="disk_full_loop."))
    os.makedirs(cfg.work, exist_ok=True)
    t0 = time.time()

    reference = Case(cfg, "reference", 0)
    reference.run()
    if reference.problems:
        print("disk_full_loop: the task fails without any fault: %s (in %s)" % ("; ".join(reference.problems),
                                                                           reference.dir))
        return 1
    calls = reference.calls
    if cfg.only:
        numbers = [int(n) for n in cfg.only.split(",")]
    else:
        numbers = choose_cases(calls, cfg.max_cases)
    print("disk_full_loop: the task makes %d file operations; failing %d of them, one per case (%s)"
          % (len(calls), len(numbers), cfg.errno))
    cases = [Case(cfg, "op_%03d" % n, n) for n in numbers]
    run_cases(cases, cfg.jobs)

    failed = [c for c in cases if c.problems]
    for c in cases:
        what = " ".join(c.failed_call.split()[1:3] + [os.path.basename(c.failed_call.split()[-1])]) \
            if c.failed_call else "no call of the first run had that number"
        status = "FAILED" if c.problems else "ok"
        print("  op %3d %-6s %s%s" % (c.fail, status, what, (": " + "; ".join(c.problems)) if c.problems else ""))
        if not c.problems and not cfg.keep:
            shutil.rmtree(c.dir, ignore_errors=True)
    if not failed and not cfg.keep:
        shutil.rmtree(reference.dir, ignore_errors=True)
    print("disk_full_loop: %d cases in %.0f s" % (len(cases), time.time() - t0))
    print("%d passed, %d failed" % (len(cases) - len(failed), len(failed)))
    if failed:
        print("disk_full_loop: the failed cases are kept in %s" % cfg.work)
    elif not cfg.keep:
        shutil.rmtree(cfg.work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
