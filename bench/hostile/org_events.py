#!/usr/bin/python3
"""Two organisations on one gateway: agents of acme registered without a team decide each other's held calls while
a client of globex holds one unacknowledged event on its Subscribe stream.

    bench/hostile/org_events.py BINARY [BINARY ...] [--runs N] [--approvals N]

For each binary in turn (alternating, N runs each), a gateway is started on loopback TCP in a temporary home with a
policy that holds `deploy` with env prod for approval. Globex registers two agents in team core: one subscribes
(client id "desk"), the other approves one of its held calls, whose event the subscriber reads and never
acknowledges. Acme registers two agents with team "": one makes N held deploy calls (1100 by default, in rounds of
100), the other approves each. Then globex approves one more call, as a marker.

Printed per run: the events globex's stream received between its own two (foreign events), and what a new Subscribe
of globex's "desk" with last_seq_seen 0 replays: whether globex's first event is still there (own event kept).
"""

import argparse
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "support"))
from gateway_process import register_agent  # noqa: E402
from stubs import generate_stubs  # noqa: E402

POLICY = """version: "1"
scope: global
tools:
  deploy:
    allow: true
    requires_approval_if: 'args.env == "prod"'
approval_timeout_secs: 300
"""



def run_once(binary, approvals_wanted):
    import grpc
    from velmora.approval.v1 import approval_pb2, approval_pb2_grpc
    from velmora.gateway.v1 import invalidation_pb2, invalidation_pb2_grpc
    from velmora.policy.v1 import policy_pb2, policy_pb2_grpc

    home = tempfile.mkdtemp(prefix="vl-org-events-")
    proc = None
    try:
        policy_path = os.path.join(home, "policy.yaml")
        with open(policy_path, "w") as f:
            f.write(POLICY)
        env = {k: v for k, v in os.environ.items() if not k.startswith("VL")}
        env.update({"HOME": home, "NO_COLOR": "1"})
        log_path = os.path.join(home, "gateway.log")
        log = open(log_path, "wb")
        proc = subprocess.Popen([binary, "--policy", policy_path, "--listen", "127.0.0.1:0"], env=env, cwd=home,
                                stdout=log, stderr=subprocess.STDOUT)
        target = None
        until = time.monotonic() + 60
        while target is None:
            text = open(log_path, errors="replace").read()
            for line in text.splitlines():
                if "gRPC server listening addr=" in line:
                    target = line.split("addr=")[1].split()[0]
            if target is None:
                if time.monotonic() > until or proc.poll() is not None:
                    raise RuntimeError("gateway did not start:\n" + text)
                time.sleep(0.05)

        channel = grpc.insecure_channel(target)
        policy = policy_pb2_grpc.PolicyServiceStub(channel)
        approvals = approval_pb2_grpc.ApprovalServiceStub(channel)
        invalidation = invalidation_pb2_grpc.InvalidationServiceStub(channel)

        def register(org, team):
            who, token = register_agent(channel, org, team, org + "-agent")
            return who, (("x-vl-credential-token", token),)

        def held_call(who, auth):
            return policy.CheckAction.future(policy_pb2.CheckActionRequest(
                zezuz_id=who, credential_token=auth[0][1], trace_id="org-events", action_type=1,
                context=policy_pb2.ActionContext(tool_call=policy_pb2.ToolCallContext(
                    tool_name="deploy", args_json=b'{"env":"prod"}'))), timeout=300)

        def approve_all(asker, decider_auth, n):
            """Holds n calls of `asker`, approves each as the decider; the ids approved."""
            calls = [held_call(*asker) for _ in range(n)]
            ids = set()
            for _ in range(3000):
                pending = approvals.ListPending(approval_pb2.ListPendingRequest(), metadata=decider_auth, timeout=30)
                for a in pending.approvals:
                    if a.request_id in ids:
                        continue
                    r = approvals.Decide(approval_pb2.DecideRequest(request_id=a.request_id,
                                                                    decision=approval_pb2.DECISION_TYPE_APPROVE),
                                         metadata=decider_auth, timeout=30)
                    if r.success:
                        ids.add(a.request_id)
                if len(ids) >= n:
                    break
                time.sleep(0.01)
            for c in calls:
                c.result()
            return ids

        globex, globex_auth = register("globex", "core")
        globex_mate, globex_mate_auth = register("globex", "core")
        asker = register("acme", "")
        decider, decider_auth = register("acme", "")

        # Globex's stream, read on a thread of its own.
        events = queue.Queue()
        requests = queue.Queue()
        requests.put(invalidation_pb2.SubscribeRequest(velmora_id="desk",
                                                        initial=invalidation_pb2.SubscribeInitial(last_seq_seen=0)))

        def outgoing():
            while True:
                r = requests.get()
                if r is None:
                    return
                yield r

        stream = invalidation.Subscribe(outgoing(), metadata=globex_auth, timeout=3600)

        def read():
            try:
                for e in stream:
                    events.put(e)
            except grpc.RpcError:
                pass

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        time.sleep(0.5)

        own = approve_all((globex_mate, globex_mate_auth), globex_auth, 1)
        first = events.get(timeout=30)
        started = time.monotonic()
        decided = 0
        while decided < approvals_wanted:
            n = min(100, approvals_wanted - decided)
            decided += len(approve_all(asker, decider_auth, n))
        took = time.monotonic() - started
        marker = approve_all((globex_mate, globex_mate_auth), globex_auth, 1)
        foreign = 0
        while True:
            e = events.get(timeout=60)
            if e.approval_resolved.request_id in marker:
                break
            foreign += 1
        stream.cancel()
        requests.put(None)

        replay = invalidation.Subscribe(iter([invalidation_pb2.SubscribeRequest(
            velmora_id="desk", initial=invalidation_pb2.SubscribeInitial(last_seq_seen=0))]), metadata=globex_auth,
            timeout=5)
        replayed = []
        try:
            for e in replay:
                replayed.append(e.approval_resolved.request_id)
                if e.approval_resolved.request_id in marker:
                    break
        except grpc.RpcError:
            pass
        replay.cancel()
        kept = first.approval_resolved.request_id in own and first.approval_resolved.request_id in replayed
        return ("acme approvals without a team %d in %.1f s; foreign events on globex's stream %d; globex's "
                "unacknowledged event kept in its replay: %s (replay holds %d events)"
                % (decided, took, foreign, "yes" if kept else "no", len(replayed)))
    finally:
        if proc is not None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--approvals", type=int, default=1100)
    args = parser.parse_args()
    args.binaries = [os.path.abspath(b) for b in args.binaries]
    stubs = tempfile.mkdtemp(prefix="vl-org-events-stubs-")
    try:
        generate_stubs(stubs)
        for run in range(args.runs):
            for binary in args.binaries:
                print("%s run %d: %s" % (binary, run + 1, run_once(binary, args.approvals)), flush=True)
    finally:
        shutil.rmtree(stubs, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
