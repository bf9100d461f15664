#!/usr/bin/python3
"""Independent client for the gateway's gRPC dispatch, built on python3-grpcio and stubs generated from the
repository's .proto files. Usage: wire_client.py <stub dir> <tcp target> <unix target>. Exits non-zero on the
first failed check."""

import sys

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402

from velmora.approval.v1 import approval_pb2, approval_pb2_grpc  # noqa: E402
from velmora.audit.v1 import audit_pb2, audit_pb2_grpc  # noqa: E402
from velmora.gateway.v1 import invalidation_pb2, invalidation_pb2_grpc  # noqa: E402
from velmora.policy.v1 import policy_pb2, policy_pb2_grpc  # noqa: E402
from velmora.secrets.v1 import secrets_pb2, secrets_pb2_grpc  # noqa: E402

GOOD = (("x-vl-credential-token", "good"),)


def check(condition, what):
    if not condition:
        print("FAILED: " + what, file=sys.stderr)
        sys.exit(1)


def expect_code(call, code, message=None):
    try:
        call()
    except grpc.RpcError as e:
        check(e.code() == code, "code %s, got %s (%s)" % (code, e.code(), e.details()))
        if message is not None:
            check((e.details() or "") == message, "message %r, got %r" % (message, e.details()))
        return e
    check(False, "expected %s" % code)


def run(target):
    channel = grpc.insecure_channel(target)
    policy = policy_pb2_grpc.PolicyServiceStub(channel)

    response, call = policy.CheckAction.with_call(
        policy_pb2.CheckActionRequest(trace_id="py"), metadata=GOOD + (("x-request", "from-python"),), timeout=30)
    check(response.decision == policy_pb2.DECISION_ALLOW, "allow")
    check(response.reason == "py" and response.rule_id == "agent-1", "echo of request and caller")
    check(("x-echo", "from-python") in call.initial_metadata(), "response metadata as headers")

    e = expect_code(lambda: policy.BatchCheck(policy_pb2.BatchCheckRequest(), timeout=30),
                    grpc.StatusCode.PERMISSION_DENIED, "approval belongs to a different tenant")
    check(("x-why", "tenant") in e.trailing_metadata(), "status metadata")

    unknown = channel.unary_unary("/velmora.policy.v1.PolicyService/Unknown")
    expect_code(lambda: unknown(b"", timeout=30), grpc.StatusCode.UNIMPLEMENTED, "")
    secrets_unknown = channel.unary_unary("/velmora.secrets.v1.SecretsService/Unknown")
    expect_code(lambda: secrets_unknown(b"", timeout=30), grpc.StatusCode.UNAUTHENTICATED, "missing credential token")

    raw = channel.unary_unary("/velmora.zezuz.v1.ZezuzLifecycleService/Register")
    expect_code(lambda: raw(b"\x38\x01", timeout=30), grpc.StatusCode.INTERNAL,
                "failed to decode Protobuf message: RegisterRequest.public_key: "
                "invalid wire type: Varint (expected LengthDelimited)")

    signals = list(policy.OpControlStream(policy_pb2.OpControlSubscribeRequest(), timeout=30))
    check([s.seq for s in signals] == [1, 2] and signals[0].op_id == "*", "server stream items")

    audit = audit_pb2_grpc.AuditServiceStub(channel)
    events = (audit_pb2.AuditEvent(event_id=str(i)) for i in range(5))
    check(audit.StreamEvents(events, metadata=GOOD, timeout=30).accepted == 5, "client stream count")

    approvals = approval_pb2_grpc.ApprovalServiceStub(channel)
    listed = approvals.ListPending(approval_pb2.ListPendingRequest(), metadata=GOOD, timeout=30)
    check(listed.approvals[0].routing_status == "no_team_id", "list pending")

    secrets = secrets_pb2_grpc.SecretsServiceStub(channel)
    dispatched = secrets.DispatchTool(secrets_pb2.DispatchToolRequest(args_json=b"{}"), metadata=GOOD, timeout=30)
    check(list(dispatched.resolved_names) == ["caller:agent-1"], "strict service sees the caller")
    expect_code(lambda: secrets.DispatchTool(secrets_pb2.DispatchToolRequest(), timeout=30),
                grpc.StatusCode.UNAUTHENTICATED, "missing credential token")

    invalidation = invalidation_pb2_grpc.InvalidationServiceStub(channel)
    acks = []

    def requests():
        yield invalidation_pb2.SubscribeRequest(
            velmora_id="py", initial=invalidation_pb2.SubscribeInitial(last_seq_seen=0))
        while len(acks) < 3:
            while not acks_ready:
                pass
            yield invalidation_pb2.SubscribeRequest(ack=invalidation_pb2.SubscribeAck(seq=acks_ready.pop(0)))
            acks.append(1)

    acks_ready = []
    seqs = []
    for event in invalidation.Subscribe(requests(), metadata=GOOD, timeout=30):
        seqs.append(event.seq)
        acks_ready.append(event.seq)
    check(seqs == [1, 2, 3], "bidirectional stream, got %r" % seqs)
    channel.close()


if __name__ == "__main__":
    for target in sys.argv[2:]:
        run(target)
    print("ok")
