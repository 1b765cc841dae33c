"""Starts the ranks of one test on this node and watches them.

Every test runs its device work in child processes (one per local GPU, one on a CPU node), so a
hung or crashed device can always be stopped from here and the verdict still gets written. The
parents of all nodes of a multi-node test meet in a TCPStore at MASTER_ADDR:MASTER_PORT (hosted by
the parent of node rank 0); the same store carries each node's device count (so nodes may differ),
heartbeats, and an abort flag: when a rank dies on one node the parents of the others stop their
own ranks at once instead of letting them wait in a collective until the time limit.
"""

import datetime
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import Dict, List, Optional

import torch.distributed as dist

from .contract import Request
from .devices import DeviceInfo
from .verdict import WorkloadFailure

POLL_S = 0.1
GRACE_S = 3.0  # lets the surviving ranks report their own view of a failure before they are killed
HEARTBEAT_TIMEOUT_S = 30.0
RENDEZVOUS_LIMIT_S = 300.0

LAYOUTS = ("per_device", "single", "local_group", "test_group")


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _is_loopback(address: str) -> bool:
    return address.strip().lower() in ("localhost", "127.0.0.1", "::1") or address.startswith("127.")


@dataclass
class Rendezvous:
    store: object
    host: str
    port: int
    node_rank: int
    node_counts: List[int]
    hosting: bool

    @property
    def n_nodes(self) -> int:
        return len(self.node_counts)

    @property
    def offset(self) -> int:
        return sum(self.node_counts[: self.node_rank])


def _timedelta(seconds: float) -> datetime.timedelta:
    return datetime.timedelta(seconds=max(1.0, seconds))


def local_store(timeout_s: float):
    """A store for this node alone, on a free loopback port (retried: another process may take the
    port between the probe and the bind)."""
    last = None
    for _ in range(5):
        port = free_port()
        try:
            store = dist.TCPStore("127.0.0.1", port, None, True, _timedelta(timeout_s), False)
            return store, port
        except RuntimeError as error:  # port taken in between
            last = error
    raise WorkloadFailure(f"cannot open a rendezvous port on 127.0.0.1: {last}")


def meet(request: Request, local_count: int, deadline: float) -> Rendezvous:
    limit = min(RENDEZVOUS_LIMIT_S, max(1.0, deadline - time.time()))
    if request.master_addr is None:
        store, port = local_store(limit)
        store.set("node/0/ranks", str(local_count))
        return Rendezvous(store, "127.0.0.1", port, 0, [local_count], True)
    hosting = request.rank == 0
    try:
        store = dist.TCPStore(request.master_addr, request.master_port, None, hosting, _timedelta(limit), False)
    except RuntimeError as error:
        where = f"{request.master_addr}:{request.master_port}"
        if hosting:
            raise WorkloadFailure(f"cannot host the rendezvous on port {request.master_port}: {error}") from None
        raise WorkloadFailure(f"cannot reach the rendezvous at {where} within {limit:.0f} s: {error}") from None
    store.set(f"node/{request.rank}/ranks", str(local_count))
    store.add(f"beat/{request.rank}", 1)
    counts = []
    until = time.time() + limit
    for node in range(request.world_size):
        try:
            store.wait([f"node/{node}/ranks"], _timedelta(until - time.time()))
        except RuntimeError:
            raise WorkloadFailure(
                f"node rank {node} did not join the rendezvous at {request.master_addr}:{request.master_port} "
                f"within {limit:.0f} s") from None
        counts.append(int(store.get(f"node/{node}/ranks")))
    return Rendezvous(store, request.master_addr, request.master_port, request.rank, counts, hosting)


class _Watch:
    """Heartbeats of the other nodes and the shared abort flag."""

    def __init__(self, rv: Rendezvous):
        self.rv = rv
        self.beats: Dict[int, tuple] = {}
        self.last_beat = 0.0

    def abort(self, reason: str, cause: bool) -> None:
        """Tells the other nodes to stop. cause: a rank of this node died without a result or ran out
        of time here; otherwise a rank reported an error, which may only be what it saw of a peer that
        died (a broken connection), and the nodes look for a better account first."""
        me = self.rv.node_rank
        try:
            self.rv.store.set(f"abort/reason/{me}", f"node rank {me}: {reason}")
            self.rv.store.set(f"abort/cause/{me}", "1" if cause else "0")
            self.rv.store.add(f"abort/from/{me}", 1)
            self.rv.store.add("abort", 1)
        except RuntimeError:
            pass

    def _other_reason(self, causes_only: bool = False) -> Optional[str]:
        """Another node's account of an abort, if any node aborted: the first (by node rank) of a
        node where the cause lies, else the first of any (unless causes_only). All nodes of a test
        whose rank died abort within moments of each other, the ones that only lost a connection to
        it too, so the order in which they abort does not say where the failure began."""
        store = self.rv.store
        if store.add("abort", 0) == 0:
            return None
        first = None
        for node in range(self.rv.n_nodes):
            if node == self.rv.node_rank or store.add(f"abort/from/{node}", 0) == 0:
                continue
            reason = store.get(f"abort/reason/{node}").decode(errors="replace")
            if store.get(f"abort/cause/{node}") == b"1":
                return reason
            first = first or reason
        return None if causes_only else first

    def check(self) -> Optional[str]:
        if self.rv.n_nodes == 1:
            return None
        now = time.monotonic()
        if now - self.last_beat < 0.5:
            return None
        self.last_beat = now
        store = self.rv.store
        try:
            store.add(f"beat/{self.rv.node_rank}", 1)
            other = self._other_reason()
            if other:
                return "aborted by " + other
            for node in range(self.rv.n_nodes):
                if node == self.rv.node_rank:
                    continue
                value = store.add(f"beat/{node}", 0)
                seen = self.beats.get(node)
                if seen is None or seen[0] != value:
                    self.beats[node] = (value, now)
                elif now - seen[1] > HEARTBEAT_TIMEOUT_S:
                    return f"node rank {node} stopped answering for {HEARTBEAT_TIMEOUT_S:.0f} s"
        except RuntimeError as error:
            return f"lost the rendezvous host {self.rv.host}:{self.rv.port} ({error})"
        return None

    def remote_reason(self, causes_only: bool = False) -> Optional[str]:
        """Another node's account of the failure: it usually names the cause (a rank that died)
        where this node only saw a broken connection."""
        if self.rv.n_nodes == 1:
            return None
        try:
            return self._other_reason(causes_only)
        except RuntimeError:
            return None

    def finish(self) -> None:
        """The hosting node keeps the store up until every node has finished with it."""
        if self.rv.n_nodes == 1:
            return
        try:
            self.rv.store.add("done", 1)
            if not self.rv.hosting:
                return
            until = time.monotonic() + HEARTBEAT_TIMEOUT_S
            while time.monotonic() < until:
                if self.rv.store.add("done", 0) >= self.rv.n_nodes or self.rv.store.add("abort", 0) > 0:
                    return
                time.sleep(POLL_S)
        except RuntimeError:
            pass


def _tail(path: str, limit: int = 1500) -> str:
    try:
        with open(path, "rb") as log:
            log.seek(0, os.SEEK_END)
            size = log.tell()
            log.seek(max(0, size - limit))
            return log.read().decode(errors="replace").strip()
    except OSError:
        return ""


def _describe_exit(code: int) -> str:
    if code < 0:
        try:
            return f"was killed by {signal.Signals(-code).name}"
        except ValueError:
            return f"was killed by signal {-code}"
    return f"exited with code {code}"


class Launcher:
    def __init__(self, request: Request, info: DeviceInfo, deadline: float, local_ranks: int):
        self.request = request
        self.info = info
        self.deadline = deadline
        self.local_ranks = local_ranks

    def run(self, module: str, layout: str, params: Optional[dict] = None) -> List[dict]:
        """Runs module.rank_main on the ranks of the layout and returns their results in rank order,
        or raises WorkloadFailure naming the first rank that failed."""
        if layout not in LAYOUTS:
            raise ValueError(f"unknown layout {layout}")
        count = 1 if layout == "single" else self.local_ranks
        if layout == "test_group":
            rv = meet(self.request, count, self.deadline)
        else:
            store, port = local_store(max(5.0, self.deadline - time.time()))
            store.set("node/0/ranks", str(count))
            rv = Rendezvous(store, "127.0.0.1", port, 0, [count], True)
        watch = _Watch(rv)
        try:
            return self._run_ranks(module, layout, params or {}, rv, count, watch)
        finally:
            watch.finish()

    @staticmethod
    def rv_nodes(watch) -> int:
        return watch.rv.n_nodes

    def _spec(self, module, layout, params, rv, local_rank, count, workdir):
        grouped = layout in ("local_group", "test_group")
        threads = max(1, (os.cpu_count() or 1) // count) if not self.info.is_gpu else 4
        return {
            "module": module, "layout": layout, "params": params,
            "test_id": self.request.test_id, "node_id": self.request.node_id,
            "device_kind": self.info.kind, "device_name": self.info.name,
            "local_rank": local_rank, "local_world": count,
            "rank": rv.offset + local_rank if grouped else local_rank,
            "world": sum(rv.node_counts) if grouped else count,
            "node_rank": rv.node_rank, "node_counts": rv.node_counts,
            "group": grouped, "store_host": rv.host, "store_port": rv.port,
            "deadline": self.deadline, "threads": threads,
            "real_llm": self.request.real_llm, "models_dir": self.request.models_dir,
            "scale": self.request.scale, "inject_failure": self.request.inject_failure,
            "result_file": os.path.join(workdir, f"rank{local_rank}.json"),
        }

    def _run_ranks(self, module, layout, params, rv, count, watch) -> List[dict]:
        workdir = tempfile.mkdtemp(prefix="ostrane-ranks-")
        children = []
        env = dict(os.environ)
        env.setdefault("NCCL_ASYNC_ERROR_HANDLING", "1")
        env.setdefault("TORCH_NCCL_ASYNC_ERROR_HANDLING", "1")
        if not self.info.is_gpu:
            # Spinning OpenMP workers starve each other on CPUs that other work shares too.
            env.setdefault("OMP_WAIT_POLICY", "PASSIVE")
        if _is_loopback(rv.host):
            env.setdefault("GLOO_SOCKET_IFNAME", "lo")
        package_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env["PYTHONPATH"] = package_root + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
        try:
            for local_rank in range(count):
                spec = self._spec(module, layout, params, rv, local_rank, count, workdir)
                spec_path = os.path.join(workdir, f"job{local_rank}.json")
                with open(spec_path, "w", encoding="utf-8") as out:
                    json.dump(spec, out)
                log_path = os.path.join(workdir, f"rank{local_rank}.log")
                with open(log_path, "wb") as log:
                    child = subprocess.Popen([sys.executable, "-m", "ostrane_workloads.rank", spec_path],
                                             stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                             env=env, start_new_session=True)
                children.append((child, spec, log_path))
            return self._watch(children, watch)
        finally:
            for child, _spec, _log in children:
                if child.poll() is None:
                    _kill(child)
            for child, _spec, _log in children:
                try:
                    child.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
            # A failed rank's last output is already in the failure text.
            shutil.rmtree(workdir, ignore_errors=True)

    def _watch(self, children, watch) -> List[dict]:
        failures: List[str] = []
        first_failure_at = None
        stopped_by_us = set()
        reported = set()
        while True:
            running = 0
            for index, (child, spec, log_path) in enumerate(children):
                code = child.poll()
                if code is None:
                    running += 1
                    continue
                if index in stopped_by_us or index in reported:
                    continue
                reported.add(index)
                result = _read_result(spec["result_file"])
                if result is None or not result.get("ok"):
                    if result is not None:
                        text = result.get("error", "failed")
                    else:
                        text = f"{_describe_exit(code)} without a result"
                        tail = _tail(log_path)
                        if tail:
                            text += f" (last output: {tail[-600:]})"
                    failures.append(f"rank {spec['rank']} ({self.request.node_id} local {spec['local_rank']}) {text}")
                    if first_failure_at is None:
                        first_failure_at = time.monotonic()
                        watch.abort(failures[-1], cause=result is None)
            if running == 0:
                break
            reason = None
            if first_failure_at is not None and time.monotonic() - first_failure_at > GRACE_S:
                reason = "stopped after another rank failed"
            elif time.time() > self.deadline:
                reason = f"did not finish within the time limit ({self.request.time_limit_s:.0f} s)"
                failures.append(f"{self.request.test_id} {reason}")
                watch.abort(failures[-1], cause=True)
            else:
                remote = watch.check()
                if remote:
                    failures.append(remote)
                    reason = "stopped: " + remote
            if reason:
                for index, (child, _spec, _log) in enumerate(children):
                    if child.poll() is None:
                        stopped_by_us.add(index)
                        _kill(child)
                for child, _spec, _log in children:
                    try:
                        child.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        pass
                break
            time.sleep(POLL_S)
        # A rank that reported an error (rather than dying) often only saw a peer vanish, and so did
        # the other nodes whose ranks reported errors, or that stopped on such a node's abort; the
        # node where the cause lies says so in the store within moments.
        own_cause = any("without a result" in f or f.startswith(self.request.test_id) for f in failures)
        if failures and not own_cause and self.rv_nodes(watch) > 1:
            until = time.monotonic() + GRACE_S
            remote = watch.remote_reason(causes_only=True)
            while remote is None and time.monotonic() < until:
                time.sleep(POLL_S)
                remote = watch.remote_reason(causes_only=True)
            remote = remote or watch.remote_reason()
            if remote and failures[0].startswith("aborted by "):
                failures[0] = "aborted by " + remote
            elif remote:
                failures.insert(0, "reported by " + remote)
        if failures:
            raise WorkloadFailure(failures[0] if len(failures) == 1 else
                                  failures[0] + f" (and {len(failures) - 1} more: " + "; ".join(failures[1:3]) + ")")
        return [_read_result(spec["result_file"])["result"] for _child, spec, _log in children]


def _kill(child: subprocess.Popen) -> None:
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def _read_result(path: str) -> Optional[dict]:
    try:
        with open(path, encoding="utf-8") as result:
            return json.load(result)
    except (OSError, ValueError):
        return None
