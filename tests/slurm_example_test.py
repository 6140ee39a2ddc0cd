#!/usr/bin/python3
"""Runs examples/slurm/blend_array.sh as a job array on a one-node Slurm started here.

usage: slurm_example_test.py BUILD_DIR SCRATCH_DIR SOURCE_DIR

The test makes its own munged, slurmctld and slurmd, with every key, socket, state, log and pid
file inside SCRATCH_DIR and ports nobody listens on, submits two arrays over a list of 8 blends
(one with a missing input, one with an input that ends early): 4 tasks sharing the list by their
count, and 3 tasks of LINES_PER_TASK=3 lines, and checks what each task left. It needs root
(slurmd runs jobs as their user) and the slurm-wlm and munge packages; without them it ends with
77, which CTest reports as skipped. Every process it started is stopped on the way out, pass or
fail; the scratch folder is removed when the test passes and kept for a look otherwise.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import time

SKIP = 77
DEADLINE = 180          # seconds for the whole test; CTest's TIMEOUT is above it, so we clean up
START_TIMEOUT = 30      # for munged, then slurmctld and slurmd, to answer
JOB_TIMEOUT = 120       # for the array to finish once submitted

started = time.monotonic()


def left(limit):
    """The seconds a wait may still take: its own limit, cut by what remains of the deadline."""
    return max(1.0, min(limit, DEADLINE - (time.monotonic() - started)))


def skip(reason):
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


def free_port():
    with socket.socket() as s:
        s.bind(("", 0))
        return s.getsockname()[1]


def read_pid(path):
    try:
        with open(path) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # a zombie child of ours counts as gone
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def stop(pid, name):
    """SIGTERM, then SIGKILL after 10 s; waits for the process to be gone."""
    if pid is None or not alive(pid):
        return
    os.kill(pid, signal.SIGTERM)
    for sig in (None, signal.SIGKILL):
        if sig:
            print(f"{name} (pid {pid}) ignored SIGTERM: SIGKILL")
            os.kill(pid, sig)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if not alive(pid):
                return
            time.sleep(0.1)
    print(f"{name} (pid {pid}) is still there")


def ours(marker):
    """Pids of the processes whose environment holds marker (our SLURM_CONF): the daemons'
    children, the job scripts and their blends."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    pids.append(int(entry))
        except OSError:
            pass
    return pids


def run(args, env, timeout=30, check=True):
    r = subprocess.run(args, env=env, capture_output=True, text=True, timeout=left(timeout))
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(args)} ended with {r.returncode}: {r.stderr.strip()}")
    return r


def wait_for(what, test, timeout):
    end = time.monotonic() + left(timeout)
    while time.monotonic() < end:
        if test():
            return
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def job_records(env, job):
    """{array index: (state, exit code)} from scontrol's one-line records of the array."""
    r = run(["scontrol", "-o", "show", "job", job], env, check=False)
    records = {}
    for line in r.stdout.splitlines():
        fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
        if "ArrayTaskId" in fields and fields["ArrayTaskId"].isdigit():
            records[int(fields["ArrayTaskId"])] = (fields["JobState"], fields["ExitCode"])
    return records


def main():
    build, scratch, source = (os.path.abspath(a) for a in sys.argv[1:4])
    if os.geteuid() != 0:
        skip("needs root: slurmd runs the jobs as their user")
    missing = [p for p in ("slurmctld", "slurmd", "munged", "sbatch", "scontrol", "sinfo")
               if not shutil.which(p, path="/usr/sbin:/usr/bin:/sbin:/bin")]
    if missing:
        skip(f"{', '.join(missing)} not installed (packages slurm-wlm and munge)")

    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch, mode=0o755)
    os.chmod(scratch, 0o755)  # munged refuses a socket folder others may write
    conf = os.path.join(scratch, "slurm.conf")
    env = dict(os.environ, SLURM_CONF=conf,
               PATH="/usr/sbin:/usr/bin:/sbin:/bin:" + os.environ.get("PATH", ""))
    for var in list(env):
        if var.startswith(("SLURM_", "SBATCH_", "SQUEUE_")) and var != "SLURM_CONF":
            del env[var]
    marker = f"SLURM_CONF={conf}".encode()
    pid_files = [(os.path.join(scratch, n + ".pid"), n) for n in ("slurmd", "slurmctld", "munged")]
    jobs = {}
    passed = False

    def interrupted(signum, frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    try:
        # munged with its own key; the daemons and clients find it through AuthInfo
        sock = os.path.join(scratch, "munge.socket")
        key = os.path.join(scratch, "munge.key")
        with open(key, "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(key, 0o400)
        subprocess.run(["munged", "--force", f"--socket={sock}", f"--key-file={key}",
                        f"--pid-file={scratch}/munged.pid", f"--log-file={scratch}/munged.log",
                        f"--seed-file={scratch}/munged.seed"],
                       env=env, check=True, timeout=left(START_TIMEOUT))
        wait_for("munged's socket", lambda: os.path.exists(sock), START_TIMEOUT)

        host = socket.gethostname().split(".")[0]
        node = run(["slurmd", "-C"], env).stdout.splitlines()[0]   # this machine as slurmd sees it
        node = " ".join(f for f in node.split() if not f.startswith("UpTime"))
        for d in ("state", "spool", "work", "logs"):
            os.makedirs(os.path.join(scratch, d))
        with open(conf, "w") as f:
            f.write(f"""ClusterName=gbtest
SlurmctldHost={host}
SlurmctldPort={free_port()}
SlurmdPort={free_port()}
SlurmUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={sock}
StateSaveLocation={scratch}/state
SlurmdSpoolDir={scratch}/spool
SlurmctldPidFile={scratch}/slurmctld.pid
SlurmdPidFile={scratch}/slurmd.pid
SlurmctldLogFile={scratch}/slurmctld.log
SlurmdLogFile={scratch}/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/builtin
MpiDefault=none
SwitchType=switch/none
ReturnToService=2
# finished jobs stay in scontrol's records long enough to be read
MinJobAge=600
{node} State=UNKNOWN
PartitionName=test Nodes={host} Default=YES MaxTime=INFINITE State=UP
""")
        run(["slurmctld", "-c", "-f", conf], env)
        run(["slurmd", "-f", conf], env)

        def node_idle():
            r = run(["sinfo", "-h", "-o", "%T"], env, check=False)
            return r.returncode == 0 and r.stdout.strip() == "idle"
        wait_for("the node to be idle", node_idle, START_TIMEOUT)

        # 3 full inputs; 8 blends, the 6th with an input that is not there
        work = os.path.join(scratch, "work")
        ref_dir = os.path.join(scratch, "ref")
        os.makedirs(ref_dir)
        inputs = []
        for seed in (1, 2, 3):
            path = os.path.join(work, f"in{seed}.dat")
            run([os.path.join(build, "gridrec"), "make", path, "--seed", str(seed)], env)
            inputs.append(path)
        a, b, c = inputs
        missing_input = os.path.join(work, "absent.dat")
        short_input = os.path.join(work, "short.dat")   # ends in frame 164: a blend fails there
        with open(a, "rb") as f, open(short_input, "wb") as g:
            g.write(f.read(os.path.getsize(a) // 2))
        blends = [("0.75 0.25", a, b), ("0.5 0.5", b, c), ("1 0", a, c), ("0.1,0.9", c, a),
                  ("-0.5 1.5", b, a), ("0.5 0.5", a, missing_input), ("2.5 -1", c, b),
                  ("0.333 0.667", a, short_input)]
        # the direct runs' statuses: 29 file not found, 24 end of file
        failing = {5: 29, 7: 24}
        script = os.path.join(source, "examples", "slurm", "blend_array.sh")
        submit_env = dict(env, GRIDBLEND=os.path.join(build, "gridblend"))

        # two arrays over the same blends: 0-3 shares the 8 lines out by the tasks' count, two
        # a task; 1-3 with LINES_PER_TASK=3 takes lines 1-3, 4-6 and 7-8, counted from index 1
        arrays = {"count": ("0-3", None, {0: 0, 1: 0, 2: 29, 3: 24}, {2: 6, 3: 8}),
                  "lines": ("1-3", "3", {1: 0, 2: 29, 3: 24}, {2: 6, 3: 8})}
        jobs = {}
        for name, (indices, lines_per_task, _, _) in arrays.items():
            os.makedirs(os.path.join(scratch, name))
            joblist = os.path.join(work, f"{name}.txt")
            with open(joblist, "w") as f:
                for i, (w, x, y) in enumerate(blends):
                    f.write(f"{w}\t{x}\t{y}\t{scratch}/{name}/out{i}.dat\n")
            job_env = dict(submit_env, LINES_PER_TASK=lines_per_task) if lines_per_task else submit_env
            job = run(["sbatch", "--parsable", f"--array={indices}", f"--chdir={work}",
                       f"--output={scratch}/logs/%A_%a.log", "--export=ALL", script, joblist],
                      job_env).stdout.strip().split(";")[0]
            jobs[name] = job

        # meanwhile, the blends run directly
        failures = []
        for i, (w, x, y) in enumerate(blends):
            ref = f"{ref_dir}/out{i}.dat"
            r = subprocess.run([os.path.join(build, "gridblend")], input=w + "\n", text=True,
                               env=dict(env, FORT1=x, FORT2=y, FORT3=ref),
                               capture_output=True, timeout=left(30))
            if r.returncode != failing.get(i, 0):
                failures.append(f"gridblend on its own: blend {i} ended with {r.returncode}")
        if not os.path.exists(f"{ref_dir}/out7.dat"):
            failures.append("the short input's direct blend left no partial output to avoid")

        terminal = ("COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "OUT_OF_MEMORY")
        for name, (indices, _, want, failed_lines) in arrays.items():
            job = jobs[name]
            def done():
                r = job_records(env, job)
                return len(r) == len(want) and all(state in terminal for state, _ in r.values())
            wait_for(f"array job {job} to finish", done, JOB_TIMEOUT)
            records = job_records(env, job)
            print(f"array {indices} ({name}), job {job}: "
                  + ", ".join(f"task {t} {s} {e}" for t, (s, e) in sorted(records.items())))
            for task, status in want.items():
                expected = ("COMPLETED", "0:0") if status == 0 else ("FAILED", f"{status}:0")
                if records.get(task) != expected:
                    failures.append(f"{name}: task {task}: {records.get(task)}, want {expected}")
            out_dir = os.path.join(scratch, name)
            for i in range(len(blends)):
                out, ref = f"{out_dir}/out{i}.dat", f"{ref_dir}/out{i}.dat"
                if i in failing:
                    if os.path.exists(out):
                        failures.append(f"{name}: the failed blend {i} left an output")
                elif not os.path.exists(out):
                    failures.append(f"{name}: no out{i}.dat")
                else:
                    with open(out, "rb") as f1, open(ref, "rb") as f2:
                        if f1.read() != f2.read():
                            failures.append(f"{name}: out{i}.dat differs from gridblend's own run")
            leftovers = sorted(set(os.listdir(out_dir)) - {f"out{i}.dat" for i in range(8)})
            if leftovers:
                failures.append(f"{name}: left in the output folder: {leftovers}")
            for task, line in failed_lines.items():
                with open(f"{scratch}/logs/{job}_{task}.log") as f:
                    if f"line {line}: blend to" not in f.read():
                        failures.append(f"{name}: task {task}'s log does not name line {line}")
        for failure in failures:
            print("FAIL:", failure)
        passed = not failures
    finally:
        for job in jobs.values():
            run(["scancel", job], env, timeout=10, check=False)
        for path, name in pid_files:
            stop(read_pid(path), name)
        for pid in ours(marker):
            stop(pid, f"leftover process")
        if not passed:
            print(f"scratch kept: {scratch}")
    if not passed:
        return 1
    shutil.rmtree(scratch)
    print(f"passed in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
