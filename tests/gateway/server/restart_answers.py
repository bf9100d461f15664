#!/usr/bin/python3
"""The answers a delegation tree gets before a restart and after its agents register again, from a client written
from the .proto files alone.

Usage: restart_answers.py <vl-gateway binary> <proto dir> [--report]

Starts the binary with a fresh HOME and a policy whose answers read the agents' lineage and tiers (a parent's daily
limit, tools held by depth, by the agent's risk tier, its parent's and its children's tiers and tools), registers a
tree of agents (a parent at its limit, its child and grandchild, a Critical agent, an orchestrator with a Critical
child), asks each its questions, stops the gateway with SIGTERM, starts it again on the same HOME, registers half
of the agents again and kills it (SIGKILL), starts it once more and registers every agent again with its key
(children before their parents), and asks again. Prints both tables. Without
--report, exits non-zero unless every answer after the restart equals the one before.
"""

import hashlib
import os
import shutil
import sys
import tempfile
import uuid

from blackbox import STARTED, Gateway, compile_stubs, fail, kill_started

POLICY = """version: "1"
scope: global
budget:
  daily_limit_usd: 0.05
tools:
  search:
    allow: true
  deep1:
    allow: true
    requires_approval_if: 'zezuz.depth >= 1'
  deep2:
    allow: true
    requires_approval_if: 'zezuz.depth >= 2'
  critical_only:
    allow: true
    requires_approval_if: 'zezuz.risk_tier == Critical'
  orchestrate:
    allow: true
    requires_approval_if: 'child.risk_tier >= High'
  children_shell:
    allow: true
    requires_approval_if: 'child.tool == "shell"'
  supervised:
    allow: true
    requires_approval_if: 'parent.risk_tier >= High'
approval_timeout_secs: 1
"""

BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def start(binary, home, policy):
    """A gateway on home, its output in a file of its own so that each start's log is kept."""
    return Gateway(binary, home, policy, out_name="gateway-%d.out" % len(STARTED))


def stop(gateway):
    """Stops the gateway with SIGTERM; anything but a clean exit fails the run."""
    code = gateway.stop()
    if code != 0:
        fail("gateway stopped with status %d:\n%s" % (code, gateway.log()))


def main():
    binary, proto_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    report = "--report" in sys.argv[3:]
    home = tempfile.mkdtemp(prefix="vl-restart-")
    try:
        same = run(binary, proto_dir, home)
    finally:
        kill_started()
        shutil.rmtree(home, ignore_errors=True)
    if not same and not report:
        fail("answers after the restart differ from those before it")
    print("ok" if same else "answers differ")


def run(binary, proto_dir, home):
    compile_stubs(proto_dir, home)

    import grpc
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
    from velmora.common.v1 import common_pb2
    from velmora.policy.v1 import policy_pb2, policy_pb2_grpc
    from velmora.topology.v1 import topology_pb2, topology_pb2_grpc
    from velmora.zezuz.v1 import zezuz_pb2, zezuz_pb2_grpc

    class Agent:
        def __init__(self, label, risk_tier=0, tools=(), parent=None):
            self.label = label
            self.key = Ed25519PrivateKey.generate()
            self.public_hex = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()
            self.did = "did:key:z6Mk" + "".join(BASE58[b % 58] for b in os.urandom(40))
            self.id = common_pb2.ZezuzId(org_id="acme", team_id="core", zezuz_id=self.did)
            self.risk_tier = risk_tier
            self.tools = list(tools)
            self.parent = parent
            self.token = ""
            self.key_hex = hashlib.sha256(("acme/core/" + self.did).encode()).digest()[:16].hex()

        def register(self, lifecycle):
            nonce = lifecycle.RequestChallenge(
                zezuz_pb2.ChallengeRequest(zezuz_id=self.id, public_key=self.public_hex), timeout=30).nonce
            fields = {}
            if self.parent:
                fields["parent_zezuz_id"] = self.parent.did
                fields["delegation_reason"] = "delegated by " + self.parent.label
            r = lifecycle.Register(zezuz_pb2.RegisterRequest(
                zezuz_id=self.id, name=self.label, framework="python", version="1", risk_tier=self.risk_tier,
                tool_names=self.tools, public_key=self.public_hex, registration_nonce=nonce,
                possession_proof=self.key.sign(nonce), **fields), timeout=30)
            self.token = r.credential_token

    parent = Agent("parent", risk_tier=1)
    child = Agent("child", parent=parent)
    grandchild = Agent("grandchild", parent=child)
    critical = Agent("critical", risk_tier=4)
    orchestrator = Agent("orchestrator", risk_tier=3)
    worker = Agent("worker", risk_tier=4, tools=["shell"], parent=orchestrator)
    # Registered parents first; after the restart, children first (a parent then comes back above its children).
    first_order = [parent, child, grandchild, critical, orchestrator, worker]
    again_order = [grandchild, child, parent, worker, orchestrator, critical]

    def llm(agent):
        return policy_pb2.CheckActionRequest(
            zezuz_id=agent.id, credential_token=agent.token, trace_id="rt-" + uuid.uuid4().hex, action_type=1,
            context=policy_pb2.ActionContext(llm_call=policy_pb2.LlmCallContext(model="gpt-4o", prompt_tokens=1400)))

    def tool(agent, name):
        return policy_pb2.CheckActionRequest(
            zezuz_id=agent.id, credential_token=agent.token, trace_id="rt-" + uuid.uuid4().hex, action_type=1,
            context=policy_pb2.ActionContext(tool_call=policy_pb2.ToolCallContext(tool_name=name, args_json=b"{}")))

    decision_names = {1: "ALLOW", 2: "DENY", 3: "PENDING", 4: "REDACT"}

    def answers(channel):
        policy = policy_pb2_grpc.PolicyServiceStub(channel)
        topology = topology_pb2_grpc.TopologyServiceStub(channel)

        def decide(request):
            r = policy.CheckAction(request, timeout=60)
            return decision_names.get(r.decision, str(r.decision)) + (" " + r.reason if r.decision != 1 else "")

        def lineage(agent):
            r = topology.GetLineage(topology_pb2.GetLineageRequest(zezuz_id=agent.key_hex),
                                    metadata=(("x-vl-credential-token", parent.token),), timeout=30)
            return "%d agents: %s" % (len(r.agents), ", ".join("%s@%d" % (a.name, a.depth) for a in r.agents))

        rows = [
            ("parent's limit: child's LLM call", lambda: decide(llm(child))),
            ("parent's limit: grandchild's LLM call", lambda: decide(llm(grandchild))),
            ("depth >= 1: child", lambda: decide(tool(child, "deep1"))),
            ("depth >= 2: grandchild", lambda: decide(tool(grandchild, "deep2"))),
            ("depth >= 2: child", lambda: decide(tool(child, "deep2"))),
            ("risk tier Critical: critical agent", lambda: decide(tool(critical, "critical_only"))),
            ("child tier >= High: orchestrator", lambda: decide(tool(orchestrator, "orchestrate"))),
            ("child's tool shell: orchestrator", lambda: decide(tool(orchestrator, "children_shell"))),
            ("parent tier >= High: worker", lambda: decide(tool(worker, "supervised"))),
            ("parent tier >= High: child", lambda: decide(tool(child, "supervised"))),
            ("GetLineage(child)", lambda: lineage(child)),
            ("GetLineage(grandchild)", lambda: lineage(grandchild)),
            ("GetLineage(worker)", lambda: lineage(worker)),
        ]
        return [(name, ask()) for name, ask in rows]

    policy_path = os.path.join(home, "policy.yaml")
    with open(policy_path, "w") as f:
        f.write(POLICY)

    gateway = start(binary, home, policy_path)
    channel = grpc.insecure_channel(gateway.wait_listening())
    lifecycle = zezuz_pb2_grpc.ZezuzLifecycleServiceStub(channel)
    for agent in first_order:
        agent.register(lifecycle)
    # The parent spends up to its limit: 0.007 a call against 0.05 a day.
    policy = policy_pb2_grpc.PolicyServiceStub(channel)
    for _ in range(20):
        if policy.CheckAction(llm(parent), timeout=30).decision != 1:
            break
    else:
        fail("the parent's calls were never refused")
    before = answers(channel)
    channel.close()
    stop(gateway)

    # Killed (kill -9) once half of the agents have registered again: the next start restores them all again.
    gateway = start(binary, home, policy_path)
    channel = grpc.insecure_channel(gateway.wait_listening())
    lifecycle = zezuz_pb2_grpc.ZezuzLifecycleServiceStub(channel)
    for agent in again_order[:3]:
        agent.register(lifecycle)
    channel.close()
    gateway.kill()

    gateway = start(binary, home, policy_path)
    channel = grpc.insecure_channel(gateway.wait_listening())
    lifecycle = zezuz_pb2_grpc.ZezuzLifecycleServiceStub(channel)
    for agent in again_order:
        agent.register(lifecycle)
    after = answers(channel)
    channel.close()
    stop(gateway)

    width = max(len(name) for name, _ in before)
    print("%-*s | %s | %s" % (width, "question", "before the restart", "after registering again"))
    same = True
    for (name, was), (_, now) in zip(before, after):
        mark = "" if was == now else "   <- differs"
        same = same and was == now
        print("%-*s | %s | %s%s" % (width, name, was, now, mark))
    return same


if __name__ == "__main__":
    main()
