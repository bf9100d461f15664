#!/usr/bin/python3
"""The audit trail's syncs failing under load, against gateway binaries side by side.

    bench/audit/trail_syncs.py BINARY [BINARY ...] [--runs N] [--scenarios lag,pace,failing,stop-sync,stop-budget]

For each run, each scenario runs against each binary in turn (alternating), in a fresh HOME, with the preload
library of the tests (tests/gateway/server/sync_fault_preload.c, compiled here) making the syncs fail or stall:

    lag          8 callers decide; the store's commits take 1.5 s each; after 3,000 answers one sync of the trail
                 fails (EIO once); 1,000 answers more; then the store is let go, the rows settle, the gateway stops
                 and starts again (its catch-up). Printed: answered, answered decisions without a row, the seqs the
                 ERROR names as given up and whether they are exactly the missing ones.
    pace         the same with the store at its own pace.
    failing      8 callers; the trail's write-back fails while a file with nothing to write back syncs, for 10 s;
                 then the disk returns. Printed: files set aside, calls answered and refused during the spell, ERROR
                 lines, seconds from the disk's return to the next answer, answered decisions without a row.
    stop-sync    20 decisions; every sync of the trail fails from then on; SIGTERM. Printed: exit status, seconds.
    stop-budget  20 decisions; the budget file's syncs stall; SIGTERM. Printed: exit status, seconds (a stop still
                 running after 60 s is counted as such, then the disk is let go).
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "support"))
from stubs import generate_stubs  # noqa: E402

POLICY = 'version: "1"\nscope: global\ntools:\n  search:\n    allow: true\n'
GIVEN_UP = "audit file sync failed — rows of its lines not known to be on disk are never stored"
NAMESPACE = uuid.UUID("b1913344-5566-7788-99aa-bbccddeeff01")


def build_preload(out_dir):
    path = os.path.join(out_dir, "sync_fault_preload.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", path,
                    os.path.join(ROOT, "tests", "gateway", "server", "sync_fault_preload.c"), "-ldl"], check=True)
    return path


def command(path, what):
    with open(path, "w") as f:
        f.write(what)


class Gateway:
    def __init__(self, binary, home, env=None):
        self.home = home
        self.out_path = os.path.join(home, "out-%d.log" % time.monotonic_ns())
        full = {k: v for k, v in os.environ.items() if not k.startswith("VL_")}
        full.update({"HOME": home, "NO_COLOR": "1"})
        full.update(env or {})
        policy = os.path.join(home, "policy.yaml")
        with open(policy, "w") as f:
            f.write(POLICY)
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen([binary, "--policy", policy, "--listen", "127.0.0.1:0"], cwd=home, env=full,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        self.address = None
        until = time.monotonic() + 60
        while time.monotonic() < until and self.proc.poll() is None:
            m = re.search(r"gRPC server listening addr=(\S+)", self.log())
            if m:
                self.address = m.group(1)
                break
            time.sleep(0.05)
        if not self.address:
            raise RuntimeError("the gateway did not listen: " + self.log()[-2000:])

    def log(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def stop(self, limit=None):
        """SIGTERM; (status, seconds), status None when it had not ended within `limit`."""
        start = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            return None, time.monotonic() - start
        return status, time.monotonic() - start


class Callers:
    def __init__(self, address, n, prefix):
        import grpc
        from velmora.policy.v1 import policy_pb2, policy_pb2_grpc
        self.answered, self.refused, self.others = [], 0, []
        self.lock = threading.Lock()
        self.done = False

        def loop(i):
            channel = grpc.insecure_channel(address, options=[("vl.bench.caller", i)])
            stub = policy_pb2_grpc.PolicyServiceStub(channel)
            n = 0
            while not self.done:
                trace = "%s-%d-%d" % (prefix, i, n)
                n += 1
                req = policy_pb2.CheckActionRequest(trace_id=trace, span_id="span", action_type=1)
                req.zezuz_id.org_id, req.zezuz_id.team_id, req.zezuz_id.zezuz_id = "org", "team", "did:example:a"
                req.context.tool_call.tool_name = "search"
                req.context.tool_call.args_json = b"{}"
                try:
                    resp = stub.CheckAction(req, timeout=60)
                    with self.lock:
                        if resp.decision == 1:
                            self.answered.append(trace)
                        else:
                            self.others.append("decision %d" % resp.decision)
                except grpc.RpcError as e:
                    with self.lock:
                        if e.code() == grpc.StatusCode.UNAVAILABLE:
                            self.refused += 1
                        else:
                            self.others.append(str(e.code()))
            channel.close()

        self.threads = [threading.Thread(target=loop, args=(i,), daemon=True) for i in range(n)]
        for t in self.threads:
            t.start()

    def count(self):
        with self.lock:
            return len(self.answered)

    def wait(self, n, limit=300):
        until = time.monotonic() + limit
        while self.count() < n and time.monotonic() < until:
            time.sleep(0.05)

    def stop(self):
        self.done = True
        for t in self.threads:
            t.join()


def audit_dir(home):
    return os.path.join(home, ".local", "share", "vl", "audit")


def entries(home):
    out = []
    d = audit_dir(home)
    for name in os.listdir(d):
        if name != "gateway-default.jsonl" and ".aside-" not in name:
            continue
        with open(os.path.join(d, name), errors="replace") as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
    return out


def event_id(entry):
    name = bytes(entry["zezuz_id"]) + bytes(entry["session_id"]) + entry["seq"].to_bytes(8, "big")
    digest = bytearray(hashlib.sha1(NAMESPACE.bytes + name).digest()[:16])
    digest[6] = (digest[6] & 0x0F) | 0x50
    digest[8] = (digest[8] & 0x3F) | 0x80
    return str(uuid.UUID(bytes=bytes(digest)))


def rows(home):
    db = os.path.join(home, ".vlmr", "local.db")
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=30)
    try:
        return {r[0] for r in con.execute("SELECT event_id FROM audit_events")}
    finally:
        con.close()


def wait_settled(home, limit=180):
    """Until the store's row count has not moved for 3 s (bounded)."""
    last, since, until = -1, time.monotonic(), time.monotonic() + limit
    while time.monotonic() < until:
        try:
            n = len(rows(home))
        except sqlite3.Error:
            n = last
        if n != last:
            last, since = n, time.monotonic()
        elif time.monotonic() - since > 3:
            return
        time.sleep(0.5)


def given_up(log):
    seqs = set()
    for line in log.splitlines():
        if GIVEN_UP not in line:
            continue
        a, b = re.search(r" seq_from=(\d+)", line), re.search(r" seq_to=(\d+)", line)
        if a and b:
            seqs.update(range(int(a.group(1)), int(b.group(1)) + 1))
    return seqs


def lost(home, answered, log):
    ids = rows(home)
    missing, by_trace = set(), {}
    for e in entries(home):
        payload = json.loads(e["payload"]) if e.get("payload") else {}
        by_trace[payload.get("trace_id")] = e["seq"]
        if event_id(e) not in ids:
            missing.add(e["seq"])
    lost_answers = sum(1 for t in answered if by_trace.get(t) in missing)
    unwritten = sum(1 for t in answered if t not in by_trace)
    named = given_up(log)
    return lost_answers, unwritten, missing, named


def restart(binary, home):
    g = Gateway(binary, home)
    g.stop()


def in_home(scenario):
    """Runs `scenario(home)` in a fresh HOME, removed afterwards."""
    def run(*args):
        home = tempfile.mkdtemp(prefix="vl-trail-syncs-")
        try:
            return scenario(home, *args)
        finally:
            shutil.rmtree(home, ignore_errors=True)
    return run


@in_home
def scenario_lost(home, binary, preload, lagging):
    trail, store = os.path.join(home, "trail-control"), os.path.join(home, "store-control")
    command(trail, "pass")
    command(store, "d" if lagging else "pass")
    g = Gateway(binary, home, {"LD_PRELOAD": preload, "VL_TEST_SYNC_CONTROL": trail,
                               "VL_TEST_STORE_SYNC_CONTROL": store})
    c = Callers(g.address, 8, "lag")
    c.wait(3000)
    command(trail, "o")
    until = time.monotonic() + 60
    while os.path.exists(trail) and time.monotonic() < until:
        time.sleep(0.05)
    c.wait(c.count() + 1000)
    c.stop()
    command(store, "pass")
    wait_settled(home)
    log = g.log()
    status, _ = g.stop()
    restart(binary, home)
    lost_answers, unwritten, missing, named = lost(home, c.answered, log)
    return ("answered %d, lost %d (rows missing %d), ERROR names %d, exactly those: %s, unwritten %d, exit %s" %
            (len(c.answered), lost_answers, len(missing), len(named), named == missing, unwritten, status))


@in_home
def scenario_failing(home, binary, preload):
    trail = os.path.join(home, "trail-control")
    command(trail, "pass")
    g = Gateway(binary, home, {"LD_PRELOAD": preload, "VL_TEST_SYNC_CONTROL": trail})
    c = Callers(g.address, 8, "spell")
    c.wait(500)
    answered0, refused0 = c.count(), c.refused
    command(trail, "e")
    time.sleep(10)
    files = len([n for n in os.listdir(audit_dir(home)) if ".aside-" in n])
    answered1, refused1 = c.count(), c.refused
    command(trail, "pass")
    back = time.monotonic()
    c.wait(answered1 + 1, limit=60)
    back = time.monotonic() - back
    c.wait(answered1 + 200, limit=60)
    c.stop()
    wait_settled(home)
    log = g.log()
    errors = len([l for l in log.splitlines() if " ERROR " in l])
    status, _ = g.stop()
    restart(binary, home)
    lost_answers, unwritten, missing, named = lost(home, c.answered, log)
    return ("files aside %d, during the spell answered %d refused %d, ERROR lines %d, back after %.2f s, "
            "lost %d (ERROR names them all: %s), unwritten %d, exit %s" %
            (files, answered1 - answered0, refused1 - refused0, errors, back, lost_answers,
             missing <= named, unwritten, status))


@in_home
def scenario_stop(home, binary, preload, what):
    control = os.path.join(home, "control")
    command(control, "pass")
    var = "VL_TEST_SYNC_CONTROL" if what == "sync" else "VL_TEST_BUDGET_SYNC_CONTROL"
    g = Gateway(binary, home, {"LD_PRELOAD": preload, var: control})
    c = Callers(g.address, 1, "stop")
    c.wait(20)
    c.stop()
    command(control, "f" if what == "sync" else "s")
    status, seconds = g.stop(limit=60)
    command(control, "pass")
    if status is None:
        status = "still running at 60 s (then %s)" % g.proc.wait()
    return "exit %s after %.1f s" % (status, seconds)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--scenarios", default="lag,pace,failing,stop-sync,stop-budget")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="vl-trail-syncs-tools-")
    generate_stubs(work)
    preload = build_preload(work)
    scenarios = {
        "lag": lambda b: scenario_lost(b, preload, True),
        "pace": lambda b: scenario_lost(b, preload, False),
        "failing": lambda b: scenario_failing(b, preload),
        "stop-sync": lambda b: scenario_stop(b, preload, "sync"),
        "stop-budget": lambda b: scenario_stop(b, preload, "budget"),
    }
    for run in range(args.runs):
        for name in args.scenarios.split(","):
            for binary in args.binaries:
                print("run %d %-11s %s: %s" % (run + 1, name, binary, scenarios[name](binary)), flush=True)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
