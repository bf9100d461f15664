#!/usr/bin/python3
"""Black-box client of the real vl-gateway binary, written from the .proto files alone.

Usage: blackbox.py <vl-gateway binary> <proto dir>

Starts the binary with a fresh HOME and a small policy, drives the gRPC methods as an agent, an approver and an
operator would, stops it with SIGTERM and checks the audit trail it leaves. A method the binary does not serve
(status 12) is reported and skipped unless it is listed in SERVED, which names what the gateway must serve.
Exits non-zero on the first failed check.
"""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid

SERVED = {
    "PolicyService/CheckAction", "PolicyService/BatchCheck", "PolicyService/OpControlStream",
    "InvalidationService/Subscribe", "ZezuzLifecycleService/RequestChallenge", "ZezuzLifecycleService/Register",
    "ZezuzLifecycleService/Heartbeat", "ZezuzLifecycleService/ControlStream", "ApprovalService/ListPending",
    "ApprovalService/WatchApprovals", "AuditService/ReportEvents", "AuditService/StreamEvents",
    "TopologyService/GetTeamMembers", "TopologyService/GetLineage", "TopologyService/GetZezuzTree",
    "TopologyService/ReportEdge", "SecretsService/DispatchTool",
}

POLICY = """version: "1"
scope: global
tools:
  search:
    allow: true
  forbidden:
    allow: false
  deploy:
    allow: true
    requires_approval_if: 'args.env == "prod"'
approval_timeout_secs: 60
"""

PAT = "ghp_1a2B3c4D5e6F7g8H9i0J1k2L3m4N5o6P7q8R"


def fail(what):
    print("FAILED: " + what, file=sys.stderr)
    sys.exit(1)


def check(condition, what):
    if not condition:
        fail(what)


def first_or_deadline(call):
    """Waits on a server stream for its first message; a stream that stays quiet until its deadline is served too."""
    import grpc

    try:
        for _ in call:
            break
    except grpc.RpcError as e:
        if e.code() != grpc.StatusCode.DEADLINE_EXCEEDED:
            raise


# Every gateway started, so that a check failing part-way never leaves one running.
STARTED = []


class Gateway:
    """The binary as a child process with its own HOME."""

    def __init__(self, binary, home, policy, extra_env=None, out_name="gateway.out"):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VL_") and k != "XDG_DATA_HOME"}
        env.update({"HOME": home, "NO_COLOR": "1", "ASAN_OPTIONS": "detect_leaks=0"})
        env.update(extra_env or {})
        self.out_path = os.path.join(home, out_name)
        self.out = open(self.out_path, "wb")
        self.proc = subprocess.Popen([binary, "--policy", policy, "--listen", "127.0.0.1:0"], env=env, cwd=home,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        STARTED.append(self)

    def wait_listening(self, limit=120):
        until = time.time() + limit
        while time.time() < until:
            with open(self.out_path, "r", errors="replace") as f:
                m = re.search(r"gRPC server listening addr=(\S+)\n", f.read())
            if m:
                return m.group(1)
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        fail("gateway did not start:\n" + self.log())

    def log(self):
        with open(self.out_path, "r", errors="replace") as f:
            return f.read()

    def kill(self):
        self.proc.kill()
        self.proc.wait()
        self.out.close()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=60)
        finally:
            self.out.close()


def kill_started():
    """Kills every gateway still running, so that a check failing part-way leaves none behind."""
    for gateway in STARTED:
        if gateway.proc.poll() is None:
            gateway.proc.kill()
            gateway.proc.wait()


def compile_stubs(proto_dir, home):
    """Generates the Python stubs of every .proto file under proto_dir into home/stubs and makes them importable."""
    stubs = os.path.join(home, "stubs")
    os.makedirs(stubs)
    protos = [os.path.join(b, f) for b, _, fs in os.walk(proto_dir) for f in fs if f.endswith(".proto")]
    subprocess.run(["protoc", "-I" + proto_dir, "--python_out=" + stubs, "--grpc_out=" + stubs,
                    "--plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin"] + protos, check=True)
    sys.path.insert(0, stubs)


class Methods:
    """Calls one method each; remembers which ones the gateway does not serve."""

    def __init__(self, grpc):
        self.grpc = grpc
        self.unserved = set()

    def served(self, name, call):
        """Runs call(); False (and noted) when the method answers status 12, which is then not a failure unless
        the method is one the gateway must serve."""
        try:
            call()
            return True
        except self.grpc.RpcError as e:
            if e.code() == self.grpc.StatusCode.UNIMPLEMENTED and e.details() in ("", None):
                check(name not in SERVED, name + " answered status 12")
                self.unserved.add(name)
                return False
            raise


def main():
    binary, proto_dir = sys.argv[1], sys.argv[2]
    home = tempfile.mkdtemp(prefix="vl-blackbox-")
    try:
        run(binary, proto_dir, home)
    finally:
        kill_started()
        shutil.rmtree(home, ignore_errors=True)


def run(binary, proto_dir, home):
    compile_stubs(proto_dir, home)

    import grpc
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
    from velmora.approval.v1 import approval_pb2, approval_pb2_grpc
    from velmora.audit.v1 import audit_pb2, audit_pb2_grpc
    from velmora.common.v1 import common_pb2
    from velmora.gateway.v1 import invalidation_pb2, invalidation_pb2_grpc
    from velmora.policy.v1 import policy_pb2, policy_pb2_grpc
    from velmora.secrets.v1 import secrets_pb2, secrets_pb2_grpc
    from velmora.topology.v1 import topology_pb2, topology_pb2_grpc
    from velmora.zezuz.v1 import zezuz_pb2, zezuz_pb2_grpc

    policy_path = os.path.join(home, "policy.yaml")
    with open(policy_path, "w") as f:
        f.write(POLICY)
    gateway = Gateway(binary, home, policy_path)
    target = gateway.wait_listening()
    channel = grpc.insecure_channel(target)
    m = Methods(grpc)

    lifecycle = zezuz_pb2_grpc.ZezuzLifecycleServiceStub(channel)
    policy = policy_pb2_grpc.PolicyServiceStub(channel)
    approvals = approval_pb2_grpc.ApprovalServiceStub(channel)
    audit = audit_pb2_grpc.AuditServiceStub(channel)
    topology = topology_pb2_grpc.TopologyServiceStub(channel)
    secrets = secrets_pb2_grpc.SecretsServiceStub(channel)
    invalidation = invalidation_pb2_grpc.InvalidationServiceStub(channel)

    # Agents are named by did:key DIDs (base58btc after "did:key:z").
    base58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
    did = "did:key:z6Mk" + "".join(base58[b % 58] for b in os.urandom(40))
    who = common_pb2.ZezuzId(org_id="acme", team_id="core", zezuz_id=did)
    state = {"token": ""}

    # ---- agent lifecycle: challenge, proof, registration -------------------------------------------------------
    key = Ed25519PrivateKey.generate()
    public_hex = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()

    def challenge():
        try:
            lifecycle.RequestChallenge(zezuz_pb2.ChallengeRequest(zezuz_id=who, public_key="zz"), timeout=30)
            fail("a key that is not hex was accepted")
        except grpc.RpcError as e:
            if e.code() == grpc.StatusCode.UNIMPLEMENTED:
                raise
            check(e.code() == grpc.StatusCode.INVALID_ARGUMENT, "bad key: %s" % e.code())
        state["challenge"] = lifecycle.RequestChallenge(
            zezuz_pb2.ChallengeRequest(zezuz_id=who, public_key=public_hex), timeout=30)
        check(len(state["challenge"].nonce) == 32, "nonce of 32 bytes")

    if m.served("ZezuzLifecycleService/RequestChallenge", challenge):
        def register():
            nonce = state["challenge"].nonce
            try:
                lifecycle.Register(zezuz_pb2.RegisterRequest(
                    zezuz_id=who, name="blackbox", public_key=public_hex, registration_nonce=nonce,
                    possession_proof=Ed25519PrivateKey.generate().sign(nonce)), timeout=30)
                fail("a proof by another key was accepted")
            except grpc.RpcError as e:
                if e.code() == grpc.StatusCode.UNIMPLEMENTED:
                    raise
                check(e.code() in (grpc.StatusCode.UNAUTHENTICATED, grpc.StatusCode.INVALID_ARGUMENT),
                      "forged proof: %s %s" % (e.code(), e.details()))
            fresh = lifecycle.RequestChallenge(zezuz_pb2.ChallengeRequest(zezuz_id=who, public_key=public_hex),
                                               timeout=30).nonce
            r = lifecycle.Register(zezuz_pb2.RegisterRequest(
                zezuz_id=who, name="blackbox", framework="python", public_key=public_hex,
                registration_nonce=fresh, possession_proof=key.sign(fresh)), timeout=30)
            check(r.credential_token != "" and r.heartbeat_interval_secs == 30, "register: %s" % r)
            state["token"] = r.credential_token

        m.served("ZezuzLifecycleService/Register", register)
    token = state["token"]
    auth = (("x-vl-credential-token", token),) if token else ()

    # An approver: a second agent of the same team (nobody decides their own request).
    approver_auth = ()
    if token:
        approver = common_pb2.ZezuzId(org_id=who.org_id, team_id=who.team_id,
                                      zezuz_id="did:key:z6Mk" + "".join(base58[b % 58] for b in os.urandom(40)))
        approver_key = Ed25519PrivateKey.generate()
        approver_hex = approver_key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()
        nonce = lifecycle.RequestChallenge(zezuz_pb2.ChallengeRequest(zezuz_id=approver, public_key=approver_hex),
                                           timeout=30).nonce
        r = lifecycle.Register(zezuz_pb2.RegisterRequest(
            zezuz_id=approver, name="approver", public_key=approver_hex, registration_nonce=nonce,
            possession_proof=approver_key.sign(nonce)), timeout=30)
        approver_auth = (("x-vl-credential-token", r.credential_token),)

    if token:
        def heartbeat():
            r = lifecycle.Heartbeat(zezuz_pb2.HeartbeatRequest(zezuz_id=who, credential_token=token,
                                                                active_runs=1, actions_count=2), timeout=30)
            check(not r.suspended, "heartbeat: %s" % r)

        m.served("ZezuzLifecycleService/Heartbeat", heartbeat)

    # ---- policy ----------------------------------------------------------------------------------------------
    def tool(name, args=b"{}", credential=token):
        return policy_pb2.CheckActionRequest(
            zezuz_id=who, credential_token=credential, trace_id="bb-" + uuid.uuid4().hex, action_type=1,
            context=policy_pb2.ActionContext(tool_call=policy_pb2.ToolCallContext(tool_name=name, args_json=args)))

    answered = []

    def check_action():
        r = policy.CheckAction(tool("search"), timeout=30)
        check(r.decision == policy_pb2.DECISION_ALLOW, "allow: %s" % r)
        r = policy.CheckAction(tool("forbidden"), timeout=30)
        check(r.decision == policy_pb2.DECISION_DENY and r.reason == "tool denied by policy", "deny: %s" % r)
        r = policy.CheckAction(tool("search", ('{"k":"%s"}' % PAT).encode()), timeout=30)
        check(r.decision == policy_pb2.DECISION_REDACT and r.rule_id == "data_pattern_scan", "redact: %s" % r)
        check(all(f.replacement == "[REDACTED]" for f in r.redaction.fields), "replacement: %s" % r)
        try:
            policy.CheckAction(policy_pb2.CheckActionRequest(zezuz_id=who, credential_token=token), timeout=30)
            fail("a check without context was accepted")
        except grpc.RpcError as e:
            check(e.code() == grpc.StatusCode.INVALID_ARGUMENT and e.details() == "missing action context",
                  "no context: %s %s" % (e.code(), e.details()))
        answered.extend(["allow", "deny", "redact"])

    m.served("PolicyService/CheckAction", check_action)

    def batch_check():
        r = policy.BatchCheck(policy_pb2.BatchCheckRequest(requests=[tool("search"), tool("forbidden")]), timeout=30)
        check([x.decision for x in r.responses] == [1, 2], "batch: %s" % r)

    m.served("PolicyService/BatchCheck", batch_check)

    def op_control():
        first_or_deadline(policy.OpControlStream(policy_pb2.OpControlSubscribeRequest(zezuz_id=who), metadata=auth,
                                                 timeout=2))

    m.served("PolicyService/OpControlStream", op_control)

    # ---- invalidation stream ---------------------------------------------------------------------------------
    def subscribe_unauthenticated():
        call = invalidation.Subscribe(iter([invalidation_pb2.SubscribeRequest(
            velmora_id="bb", initial=invalidation_pb2.SubscribeInitial(last_seq_seen=0))]), timeout=30)
        try:
            for _ in call:
                pass
            fail("a stream without a credential token was opened")
        except grpc.RpcError as e:
            if e.code() == grpc.StatusCode.UNIMPLEMENTED:
                raise
            check(e.code() == grpc.StatusCode.UNAUTHENTICATED, "subscribe without token: %s" % e.code())

    m.served("InvalidationService/Subscribe", subscribe_unauthenticated)

    # ---- approvals: an agent waits inside its call while an approver decides ------------------------------------
    if token:
        waiting = {}

        def wait_for_decision():
            try:
                waiting["r"] = policy.CheckAction(tool("deploy", b'{"env":"prod"}'), timeout=90)
            except grpc.RpcError as e:
                waiting["e"] = e

        def list_and_decide():
            pending = approvals.ListPending(approval_pb2.ListPendingRequest(), metadata=approver_auth, timeout=30)
            check(isinstance(list(pending.approvals), list), "list pending")
            r = approvals.Decide(approval_pb2.DecideRequest(request_id=str(uuid.uuid4()),
                                                            decision=approval_pb2.DECISION_TYPE_APPROVE,
                                                            decided_by="bb"), metadata=approver_auth, timeout=30)
            check(not r.success, "an unknown approval was decided")
            waiter = threading.Thread(target=wait_for_decision)
            waiter.start()
            request_id = None
            for _ in range(600):
                pending = approvals.ListPending(approval_pb2.ListPendingRequest(), metadata=approver_auth, timeout=30)
                if pending.approvals:
                    request_id = pending.approvals[0].request_id
                    break
                time.sleep(0.1)
            check(request_id is not None, "the waiting check was not listed")
            r = approvals.Decide(approval_pb2.DecideRequest(request_id=request_id,
                                                            decision=approval_pb2.DECISION_TYPE_APPROVE,
                                                            decided_by="bb-approver"), metadata=approver_auth, timeout=30)
            check(r.success, "decide: %s" % r)
            waiter.join(90)
            check("r" in waiting and waiting["r"].decision == policy_pb2.DECISION_ALLOW,
                  "approved check: %s" % waiting)
            answered.append("approved")

        m.served("ApprovalService/ListPending", list_and_decide)

        def watch():
            first_or_deadline(approvals.WatchApprovals(approval_pb2.WatchApprovalsRequest(), metadata=auth, timeout=2))

        m.served("ApprovalService/WatchApprovals", watch)

    # ---- audit ingestion -------------------------------------------------------------------------------------
    def event(i):
        return audit_pb2.AuditEvent(event_id=str(uuid.uuid4()), zezuz_id=who, action_type=1,
                                    decision=policy_pb2.DECISION_ALLOW, trace_id="bb-%d" % i,
                                    tool_call_detail=audit_pb2.ToolCallDetail(tool_name="search", succeeded=True))

    def report_events():
        try:
            audit.ReportEvents(audit_pb2.ReportEventsRequest(events=[event(0)]), timeout=30)
            fail("audit events without a credential token were accepted")
        except grpc.RpcError as e:
            if e.code() == grpc.StatusCode.UNIMPLEMENTED:
                raise
            check(e.code() == grpc.StatusCode.UNAUTHENTICATED, "report without token: %s" % e.code())
        if token:
            audit.ReportEvents(audit_pb2.ReportEventsRequest(events=[event(1), event(2)]), metadata=auth, timeout=30)

    m.served("AuditService/ReportEvents", report_events)
    if token:
        m.served("AuditService/StreamEvents",
                 lambda: audit.StreamEvents(iter([event(3), event(4)]), metadata=auth, timeout=30))

        # ---- topology and secrets ------------------------------------------------------------------------------
        key_hex = hashlib.sha256(("%s/%s/%s" % (who.org_id, who.team_id, who.zezuz_id)).encode()).digest()[:16].hex()
        m.served("TopologyService/GetTeamMembers",
                 lambda: topology.GetTeamMembers(topology_pb2.GetTeamMembersRequest(team_id="core"),
                                                 metadata=auth, timeout=30))
        m.served("TopologyService/GetLineage",
                 lambda: topology.GetLineage(topology_pb2.GetLineageRequest(zezuz_id=key_hex), metadata=auth,
                                             timeout=30))
        m.served("TopologyService/GetZezuzTree",
                 lambda: topology.GetZezuzTree(topology_pb2.GetZezuzTreeRequest(zezuz_id=key_hex, max_depth=3),
                                               metadata=auth, timeout=30))
        m.served("TopologyService/ReportEdge",
                 lambda: topology.ReportEdge(topology_pb2.ReportEdgeRequest(
                     source_zezuz_id=key_hex, target_zezuz_id=key_hex, edge_type="calls"), metadata=auth,
                     timeout=30))
        m.served("SecretsService/DispatchTool",
                 lambda: secrets.DispatchTool(secrets_pb2.DispatchToolRequest(tool="search", args_json=b"{}"),
                                              metadata=auth, timeout=30))

        def control_and_deregister():
            stream = lifecycle.ControlStream(zezuz_pb2.ControlStreamRequest(zezuz_id=who, credential_token=token),
                                             timeout=60)
            r = lifecycle.Deregister(zezuz_pb2.DeregisterRequest(zezuz_id=who, credential_token=token),
                                     timeout=30)
            check(r is not None, "deregister")
            try:
                for _ in stream:
                    pass
            except grpc.RpcError as e:
                if e.code() == grpc.StatusCode.UNIMPLEMENTED:
                    raise

        m.served("ZezuzLifecycleService/ControlStream", control_and_deregister)

    # ---- stop, and what the trail holds ----------------------------------------------------------------------
    channel.close()
    status = gateway.stop()
    log = gateway.log()
    check(status == 0, "exit status %s:\n%s" % (status, log))
    check(log.count("received SIGTERM, shutting down") == 1, "one shutdown line:\n" + log)
    check("budget state saved on shutdown" in log, "budget saved:\n" + log)
    trail = os.path.join(home, ".local", "share", "vl", "audit", "gateway-default.jsonl")
    with open(trail) as f:
        entries = [json.loads(line) for line in f]
    check([e["seq"] for e in entries] == list(range(len(entries))), "one chain numbered from 0")
    check(len(entries) >= len(answered), "every answered check has its entry: %d < %d" % (len(entries), len(answered)))
    for name in sorted(m.unserved):
        print("not served (status 12): " + name)
    print("black-box suite passed against %s" % target)


if __name__ == "__main__":
    main()
