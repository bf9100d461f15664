#!/usr/bin/python3
"""Budget limits written in a global, org:, team: or tool: document, from a client written from the .proto files
alone: the alerts one agent's charges raise, and how many of many callers that charge at once a limit lets through.

Usage: document_limits.py <vl-gateway binary> <proto dir> [--report]

For each place of the limits, starts the binary with a fresh HOME, a policy directory and a webhook receiver:

- alerts: one agent spends 37.5 %, 75 % and 112.5 % of a day limit of 0.008 USD set both for each agent
  (`daily_limit_usd`) and for its organisation (`org_daily_limit_usd`); the budget alerts delivered are listed;
- spend at once: three rounds of 48 agents of one organisation (a new organisation each round) each send one
  LLM call of 0.007 USD at the same moment against an organisation day limit of 0.01 USD, then one agent sends 48
  such calls at once against an agent day limit of 0.01 USD; the calls allowed are counted.

Prints a table. Without --report, exits non-zero unless every place alerts 80 and 95 for the agent and for the
organisation, and no limit lets through more than it can hold plus one call (2 calls).
"""

import http.server
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import uuid

from blackbox import STARTED, Gateway, compile_stubs, fail, kill_started

BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
ROUNDS = ["round1", "round2", "round3"]
CALLERS = 48

GLOBAL = """version: "1"
scope: global
"""


def placements():
    """(name, {file: text}) for each place of the limits. Every document names the same limits."""
    def doc(scope, limits):
        return 'version: "1"\nscope: %s\nbudget:\n%s' % (scope, "".join("  %s: %s\n" % kv for kv in limits))

    alerts = [("daily_limit_usd", "0.008"), ("org_daily_limit_usd", "0.008")]
    orgs = [("org_daily_limit_usd", "0.01")]
    agent = [("daily_limit_usd", "0.01")]

    def each(make):
        return [("global", {"global.yaml": make("global")}),
                ("org:", {"global.yaml": GLOBAL, "org.yaml": make("org")}),
                ("team:", {"global.yaml": GLOBAL, "team.yaml": make("team")}),
                ("tool:llm_call", {"global.yaml": GLOBAL, "tool.yaml": make("tool")})]

    def scoped(limits, tenants):
        """`tenants`: the (organisation, team) of each group of callers."""
        def make(kind):
            if kind == "global":
                return doc("global", limits)
            if kind == "tool":
                return doc("tool:llm_call", limits)
            # One document per organisation (or team) the callers are in, each in a file of its own.
            return [doc("%s:%s" % (kind, org if kind == "org" else team), limits) for org, team in tenants]
        return make

    return {
        "alerts": each(scoped(alerts, [("acme", "core")])),
        "orgs": each(scoped(orgs, [(r, r) for r in ROUNDS])),
        "agent": each(scoped(agent, [("solo", "solo")])),
    }


class Webhook:
    """Receives the gateway's event posts."""

    def __init__(self):
        self.events = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with outer.lock:
                    outer.events.append(json.loads(body))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]

    def alerts(self):
        with self.lock:
            return [e["payload"]["budget_alert"] for e in self.events if e.get("event_type") == "budget.threshold_hit"]

    def close(self):
        self.server.shutdown()


def main():
    binary, proto_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    report = "--report" in sys.argv[3:]
    home = tempfile.mkdtemp(prefix="vl-doclimits-")
    try:
        good = run(binary, proto_dir, home, report)
    finally:
        kill_started()
        shutil.rmtree(home, ignore_errors=True)
    if not good and not report:
        fail("a document's limit was passed or not alerted")
    print("ok" if good else "limits passed or not alerted")


def run(binary, proto_dir, home, report):
    compile_stubs(proto_dir, home)

    import grpc
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
    from velmora.common.v1 import common_pb2
    from velmora.policy.v1 import policy_pb2, policy_pb2_grpc
    from velmora.zezuz.v1 import zezuz_pb2, zezuz_pb2_grpc

    def register(lifecycle, org, team):
        key = Ed25519PrivateKey.generate()
        public_hex = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()
        who = common_pb2.ZezuzId(org_id=org, team_id=team,
                                 zezuz_id="did:key:z6Mk" + "".join(BASE58[b % 58] for b in os.urandom(40)))
        nonce = lifecycle.RequestChallenge(zezuz_pb2.ChallengeRequest(zezuz_id=who, public_key=public_hex),
                                           timeout=30).nonce
        r = lifecycle.Register(zezuz_pb2.RegisterRequest(zezuz_id=who, name="caller", public_key=public_hex,
                                                         registration_nonce=nonce, possession_proof=key.sign(nonce)),
                               timeout=30)
        return who, r.credential_token

    def llm(who, token, tokens):
        return policy_pb2.CheckActionRequest(
            zezuz_id=who, credential_token=token, trace_id="dl-" + uuid.uuid4().hex, action_type=1,
            context=policy_pb2.ActionContext(llm_call=policy_pb2.LlmCallContext(model="gpt-4o", prompt_tokens=tokens)))

    def at_once(target, requests):
        """Sends every request at the same moment, one thread and connection each; how many were allowed."""
        stubs = []
        for _ in requests:
            channel = grpc.insecure_channel(target, options=[("grpc.use_local_subchannel_pool", 1)])
            grpc.channel_ready_future(channel).result(timeout=30)
            stubs.append((channel, policy_pb2_grpc.PolicyServiceStub(channel)))
        barrier = threading.Barrier(len(requests))
        allowed = []

        def send(stub, request):
            barrier.wait()
            if stub.CheckAction(request, timeout=60).decision == 1:
                allowed.append(1)

        threads = [threading.Thread(target=send, args=(stub, r)) for (_, stub), r in zip(stubs, requests)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for channel, _ in stubs:
            channel.close()
        return len(allowed)

    def started(files):
        # A HOME of its own: nothing spent or registered before.
        own_home = os.path.join(home, "gateway-%d" % len(STARTED))
        directory = os.path.join(own_home, "policy")
        os.makedirs(directory)
        for name, texts in files.items():
            for n, text in enumerate(texts if isinstance(texts, list) else [texts]):
                with open(os.path.join(directory, "%d-%s" % (n, name)), "w") as f:
                    f.write(text)
        webhook = Webhook()
        gateway = Gateway(binary, own_home, directory, {"VL_WEBHOOK_URL": webhook.url})
        target = gateway.wait_listening()
        return gateway, webhook, grpc.insecure_channel(target), target

    places = placements()
    good = True
    print("alerts: one agent at 37.5 %, 75 %, 112.5 % of 0.008 USD a day (agent and organisation limits)")
    expected = {("zezuz", 80), ("zezuz", 95), ("org", 80), ("org", 95)}
    for name, files in places["alerts"]:
        gateway, webhook, channel, target = started(files)
        lifecycle = zezuz_pb2_grpc.ZezuzLifecycleServiceStub(channel)
        policy = policy_pb2_grpc.PolicyServiceStub(channel)
        who, token = register(lifecycle, "acme", "core")
        decisions = [policy.CheckAction(llm(who, token, 600), timeout=30).decision for _ in range(3)]
        # Delivered one at a time, after the answers: wait for the four (or, when reporting, a while).
        until = time.time() + (5 if report else 60)
        while time.time() < until and len(webhook.alerts()) < len(expected):
            time.sleep(0.05)
        seen = sorted((a["scope"], a["percent_used"]) for a in webhook.alerts())
        channel.close()
        gateway.stop()
        webhook.close()
        ok = set(seen) == expected and len(seen) == len(expected) and decisions == [1, 1, 1]
        good = good and ok
        print("  %-14s calls %s, alerts %s%s" % (name, decisions, " ".join("%s %d" % s for s in seen) or "none",
                                                 "" if ok else "   <- expected zezuz 80, 95 and org 80, 95"))

    print("spend at once: %d callers x 0.007 USD against 0.01 USD (2 calls fit: at most 0.014 USD)" % CALLERS)
    for (name, files), (_, agent_files) in zip(places["orgs"], places["agent"]):
        # The agent limit is checked in a gateway of its own: its documents must not limit the organisations.
        counts = []
        gateway, webhook, channel, target = started(files)
        lifecycle = zezuz_pb2_grpc.ZezuzLifecycleServiceStub(channel)
        policy = policy_pb2_grpc.PolicyServiceStub(channel)
        for org in ROUNDS:
            callers = [register(lifecycle, org, org) for _ in range(CALLERS)]
            counts.append(at_once(target, [llm(who, token, 1400) for who, token in callers]))
        channel.close()
        gateway.stop()
        webhook.close()

        gateway, webhook, channel, target = started(agent_files)
        lifecycle = zezuz_pb2_grpc.ZezuzLifecycleServiceStub(channel)
        policy = policy_pb2_grpc.PolicyServiceStub(channel)
        who, token = register(lifecycle, "solo", "solo")
        one_agent = at_once(target, [llm(who, token, 1400) for _ in range(CALLERS)])
        channel.close()
        gateway.stop()
        webhook.close()

        ok = all(1 <= c <= 2 for c in counts) and 1 <= one_agent <= 2
        good = good and ok
        print("  %-14s organisation rounds allowed %s (spend %s USD), one agent allowed %d (spend %.3f USD)%s" % (
            name, ", ".join(str(c) for c in counts), ", ".join("%.3f" % (c * 0.007) for c in counts), one_agent,
            one_agent * 0.007, "" if ok else "   <- over by more than a call"))
    return good


if __name__ == "__main__":
    main()
