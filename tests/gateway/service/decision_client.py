#!/usr/bin/python3
"""Independent client of the policy service, on python3-grpcio and stubs generated from the repository's .proto
files. Usage: decision_client.py <stub dir> <target> <org> <team> <agent> <token>. The agent is registered in team
"core" of the test policy. Exits non-zero on the first failed check."""

import sys
import threading
import time

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402

from velmora.approval.v1 import approval_pb2, approval_pb2_grpc  # noqa: E402
from velmora.common.v1 import common_pb2  # noqa: E402
from velmora.policy.v1 import policy_pb2, policy_pb2_grpc  # noqa: E402

PAT = "ghp_1a2B3c4D5e6F7g8H9i0J1k2L3m4N5o6P7q8R"


def check(condition, what):
    if not condition:
        print("FAILED: " + what, file=sys.stderr)
        sys.exit(1)


def main():
    target, org, team, agent, token = sys.argv[2:7]
    channel = grpc.insecure_channel(target)
    policy = policy_pb2_grpc.PolicyServiceStub(channel)
    approvals = approval_pb2_grpc.ApprovalServiceStub(channel)
    who = common_pb2.ZezuzId(org_id=org, team_id=team, zezuz_id=agent)

    def tool(name, args=b"{}", credential=token):
        return policy_pb2.CheckActionRequest(
            zezuz_id=who, credential_token=credential, trace_id="py-trace", action_type=1,
            context=policy_pb2.ActionContext(tool_call=policy_pb2.ToolCallContext(tool_name=name, args_json=args)))

    r = policy.CheckAction(tool("search"), timeout=30)
    check(r.decision == policy_pb2.DECISION_ALLOW and r.reason == "" and r.rule_id == "", "allow: %s" % r)

    r = policy.CheckAction(tool("forbidden"), timeout=30)
    check(r.decision == policy_pb2.DECISION_DENY and r.reason == "tool denied by policy", "deny: %s" % r)

    r = policy.CheckAction(tool("search", ('{"k":"%s"}' % PAT).encode()), timeout=30)
    check(r.decision == policy_pb2.DECISION_REDACT and r.rule_id == "data_pattern_scan", "redact: %s" % r)
    check("GitHubPat" in [f.path for f in r.redaction.fields], "redaction: %s" % r.redaction)
    check(all(f.replacement == "[REDACTED]" for f in r.redaction.fields), "replacement: %s" % r.redaction)

    r = policy.CheckAction(tool("search", credential="stolen"), timeout=30)
    check(r.decision == policy_pb2.DECISION_DENY and r.reason == "credential token mismatch"
          and r.rule_id == "a2a_identity_verification", "impersonation: %s" % r)

    try:
        policy.CheckAction(policy_pb2.CheckActionRequest(zezuz_id=who, credential_token=token), timeout=30)
        check(False, "missing context accepted")
    except grpc.RpcError as e:
        check(e.code() == grpc.StatusCode.INVALID_ARGUMENT and e.details() == "missing action context",
              "missing context: %s %s" % (e.code(), e.details()))

    batch = policy.BatchCheck(policy_pb2.BatchCheckRequest(requests=[tool("search"), tool("search", credential="")]),
                              timeout=30)
    check([x.decision for x in batch.responses] == [1, 2], "batch: %s" % batch)
    check(batch.responses[1].reason == "missing credential token", "batch identity")
    try:
        policy.BatchCheck(policy_pb2.BatchCheckRequest(
            requests=[tool("search"), policy_pb2.CheckActionRequest(credential_token=token)]), timeout=30)
        check(False, "broken batch accepted")
    except grpc.RpcError as e:
        check(e.code() == grpc.StatusCode.INVALID_ARGUMENT and e.details() == "missing zezuz_id", "broken batch")

    # An approval wait decided by this client from a second thread.
    result = {}

    def wait_for_decision():
        result["r"] = policy.CheckAction(tool("deploy", b'{"env":"prod"}'), timeout=60)

    waiter = threading.Thread(target=wait_for_decision)
    waiter.start()
    request_id = None
    for _ in range(3000):
        pending = approvals.ListPending(approval_pb2.ListPendingRequest(), timeout=30).approvals
        # The routing is recorded just after the request is filed; until then the list shows the fallback
        # "routed:<team>". Wait until the record is there too.
        if pending and not pending[0].routing_status.startswith("routed:"):
            request_id = pending[0].request_id
            check(pending[0].routing_status == "routed_to_team_admin", "routing: %s" % pending[0])
            break
        time.sleep(0.01)
    check(request_id is not None, "approval pending")
    d = approvals.Decide(approval_pb2.DecideRequest(request_id=request_id.upper(), decision=2, decided_by="bob",
                                                    reason="no deploys on friday"), timeout=30)
    check(d.success, "decide")
    waiter.join()
    r = result["r"]
    check(r.decision == policy_pb2.DECISION_DENY and r.reason == "no deploys on friday"
          and r.approval_id == request_id and r.rule_id == "requires_approval", "approval outcome: %s" % r)

    # OpControlStream: the test publishes a signal for this agent and a global halt once it reads "subscribed".
    try:
        next(policy.OpControlStream(policy_pb2.OpControlSubscribeRequest(zezuz_id=who), timeout=30))
        check(False, "op control stream without token")
    except grpc.RpcError as e:
        check(e.code() == grpc.StatusCode.UNAUTHENTICATED
              and e.details() == "op_control_stream requires a valid credential token",
              "op control without token: %s %s" % (e.code(), e.details()))
    stream = policy.OpControlStream(policy_pb2.OpControlSubscribeRequest(zezuz_id=who),
                                    metadata=[("x-vl-credential-token", token)], timeout=30)
    stream.initial_metadata()
    print("subscribed", flush=True)
    targeted = next(stream)
    check(targeted.op_id == "op-py" and targeted.signal == 3, "targeted signal: %s" % targeted)
    halt = next(stream)
    check(halt.op_id == "*" and halt.signal == 1 and halt.seq == targeted.seq + 1, "global halt: %s" % halt)
    stream.cancel()


if __name__ == "__main__":
    main()
    print("ok")
