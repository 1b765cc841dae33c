"""lib/warm-python: a run forked from the node's warm interpreter behaves as `python3 -m MODULE` would,
for whoever started it (the docker stand-in, the workloads' launcher starting ranks)."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

TESTBED = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WARM = os.path.join(TESTBED, "lib", "warm-python")
WORKLOADS = os.path.join(os.path.dirname(TESTBED), "workloads")

# The probe module: what it does is chosen by its first argument.
PROBE = textwrap.dedent("""
    import json, os, signal, subprocess, sys, time
    what = sys.argv[1]
    if what == "report":
        print("out:" + " ".join(sys.argv[1:]))
        print("err", file=sys.stderr)
        json.dump({"cwd": os.getcwd(), "env": os.environ.get("PROBE_VALUE"), "torch": "torch" in sys.modules,
                   "name": __name__, "executable": sys.executable, "stdin": sys.stdin.read()},
                  open(os.environ["PROBE_OUT"], "w"))
        sys.exit(7)
    if what == "nested":
        child = subprocess.run([sys.executable, "-m", "probe", "report"], capture_output=True, text=True)
        print(f"nested exit {child.returncode}: {child.stdout.strip()}")
    if what == "crash":
        raise RuntimeError("probe crashed")
    if what in ("die", "wait"):
        open(os.environ["PROBE_OUT"], "w").write(str(os.getpid()))
        if what == "die":
            os.kill(os.getpid(), signal.SIGKILL)
        def stop(signum, _frame):
            print(f"stopped by {signum}", flush=True)
            sys.exit(3)
        signal.signal(signal.SIGTERM, stop)
        time.sleep(60)
""")


def wait_for(predicate, limit=30.0):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    folder = tmp_path_factory.mktemp("warm")
    (folder / "probe").mkdir()
    (folder / "probe" / "__init__.py").write_text("")
    (folder / "probe" / "__main__.py").write_text(PROBE)
    sock = str(folder / "warm.sock")
    log = open(folder / "server.log", "wb")
    process = subprocess.Popen(["/usr/bin/python3", "-I", WARM, "--serve", sock], stdout=log, stderr=log)
    assert wait_for(lambda: os.path.exists(sock), 120), (folder / "server.log").read_text()
    yield folder, sock
    process.terminate()
    process.wait()


def run(server, *args, **kwargs):
    folder, sock = server
    env = {"PATH": os.environ["PATH"], "WARM_PYTHON_SOCKET": sock, "PYTHONPATH": str(folder),
           "PROBE_OUT": str(folder / "out.json"), "PROBE_VALUE": "from the caller"}
    env.update(kwargs.pop("env", {}))
    return subprocess.Popen([WARM, "-m", "probe", *args], env=env, cwd=kwargs.pop("cwd", str(folder)),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_the_run_has_the_callers_streams_arguments_environment_and_folder_and_its_exit_code(server, tmp_path):
    folder, _sock = server
    probe = run(server, "report", "a b", "c", cwd=str(tmp_path))
    out, err = probe.communicate("to stdin", timeout=60)
    assert probe.returncode == 7
    assert out == "out:report a b c\n"
    assert err == "err\n"
    seen = json.loads((folder / "out.json").read_text())
    assert seen == {"cwd": str(tmp_path), "env": "from the caller", "torch": True, "name": "__main__",
                    "executable": WARM, "stdin": "to stdin"}


def test_processes_the_run_starts_with_sys_executable_run_warm_too(server):
    probe = run(server, "nested")
    out, err = probe.communicate("", timeout=60)
    assert (probe.returncode, out) == (0, "nested exit 7: out:report\n"), err


def test_an_exception_exits_1_with_the_traceback_on_the_callers_stderr(server):
    probe = run(server, "crash")
    _out, err = probe.communicate("", timeout=60)
    assert probe.returncode == 1
    assert "RuntimeError: probe crashed" in err


def test_a_run_killed_by_a_signal_ends_its_stand_in_by_the_same_signal(server):
    probe = run(server, "die")
    _out, err = probe.communicate("", timeout=60)
    assert probe.returncode == -signal.SIGKILL, err


def test_a_signal_to_the_stand_in_reaches_the_run(server):
    folder, _sock = server
    (folder / "out.json").unlink(missing_ok=True)
    probe = run(server, "wait")
    assert wait_for(lambda: (folder / "out.json").exists() and (folder / "out.json").read_text())
    probe.send_signal(signal.SIGTERM)
    out, _err = probe.communicate("", timeout=60)
    assert (probe.returncode, out) == (3, f"stopped by {int(signal.SIGTERM)}\n")


def test_killing_the_stand_in_kills_the_run(server):
    folder, _sock = server
    (folder / "out.json").unlink(missing_ok=True)
    probe = run(server, "wait")
    assert wait_for(lambda: (folder / "out.json").exists() and (folder / "out.json").read_text())
    pid = int((folder / "out.json").read_text())
    assert alive(pid)
    probe.kill()
    probe.communicate("", timeout=60)
    assert wait_for(lambda: not alive(pid), 10), f"the run {pid} outlived its stand-in"


def test_a_workload_with_two_ranks_runs_warm(server, tmp_path):
    """The real launcher: runner and both ranks forked, their Gloo all-reduce verified."""
    _folder, sock = server
    result = tmp_path / "verdict.json"
    env = {"PATH": os.environ["PATH"], "WARM_PYTHON_SOCKET": sock, "PYTHONPATH": WORKLOADS,
           "TMPDIR": str(tmp_path),
           "TEST_ID": "stress.nccl_intra", "NODE_ID": "gpu-node-01", "ZARVO_LOCAL_RANKS": "2",
           "ZARVO_WORKLOAD_SCALE": "0.2", "ZARVO_RESULT_FILE": str(result)}
    done = subprocess.run([WARM, "-m", "ostrane_workloads"], env=env, cwd="/", capture_output=True, text=True,
                          timeout=300)
    verdict = json.loads(result.read_text())
    assert (done.returncode, verdict["status"], verdict["device"]["ranks"]) == (0, "PASSED", 2), done.stdout
    assert verdict["metrics"]["bus_bw_avg_gbps"] > 0


def test_ensure_starts_one_server_for_runs_that_begin_together(tmp_path):
    sock = str(tmp_path / "node.sock")
    env = {"PATH": os.environ["PATH"]}
    starters = [subprocess.Popen([WARM, "--ensure", sock], env=env) for _ in range(3)]
    assert [s.wait(timeout=300) for s in starters] == [0, 0, 0]
    log = (tmp_path / "node.sock.log").read_text()
    servers = [line.split()[1].rstrip(":") for line in log.splitlines() if "serving at" in line]
    try:
        assert len(servers) == 1, log
        assert subprocess.run([WARM, "--ensure", sock], env=env).returncode == 0
        assert log == (tmp_path / "node.sock.log").read_text()
    finally:
        for pid in servers:
            os.kill(int(pid), signal.SIGTERM)
