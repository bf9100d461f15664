#!/usr/bin/python3
"""Independent client of the approval, audit and secrets services, on python3-grpcio and stubs generated from the
repository's .proto files. Usage: services_client.py <stub dir> <target> <setup json>; the setup names the agents
(org, team, did, token), the approvals filed for them and the secrets seeded per tenant. Exits non-zero on the
first failed check."""

import json
import sys

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402

from velmora.approval.v1 import approval_pb2, approval_pb2_grpc  # noqa: E402
from velmora.audit.v1 import audit_pb2, audit_pb2_grpc  # noqa: E402
from velmora.common.v1 import common_pb2  # noqa: E402
from velmora.secrets.v1 import secrets_pb2, secrets_pb2_grpc  # noqa: E402


def check(condition, what):
    if not condition:
        print("FAILED: " + what, file=sys.stderr)
        sys.exit(1)


def refused(call, code, message):
    try:
        call()
    except grpc.RpcError as e:
        check(e.code() == code and e.details() == message, "%s %r, expected %s %r" % (e.code(), e.details(), code,
                                                                                    message))
        return
    check(False, "accepted, expected %s %r" % (code, message))


def main():
    target = sys.argv[2]
    setup = json.loads(sys.argv[3])
    agents = setup["agents"]
    channel = grpc.insecure_channel(target)
    approvals = approval_pb2_grpc.ApprovalServiceStub(channel)
    audit = audit_pb2_grpc.AuditServiceStub(channel)
    secrets = secrets_pb2_grpc.SecretsServiceStub(channel)

    def auth(name):
        return (("x-vl-credential-token", agents[name]["token"]),)

    def wire_id(name):
        a = agents[name]
        return common_pb2.ZezuzId(org_id=a["org"], team_id=a["team"], zezuz_id=a["did"])

    def decide(name, request_id):
        return approvals.Decide(approval_pb2.DecideRequest(request_id=request_id, decision=1, decided_by="py"),
                                metadata=auth(name), timeout=30)

    # Approvals: another organisation's (same team name) and the caller's own are refused; a peer's is decided.
    refused(lambda: decide("approver", setup["approvals"]["globex"]), grpc.StatusCode.PERMISSION_DENIED,
            "approval belongs to a different tenant")
    refused(lambda: decide("approver", setup["approvals"]["approver"]), grpc.StatusCode.PERMISSION_DENIED,
            "approval cannot be decided by the requesting agent")
    listed = approvals.ListPending(approval_pb2.ListPendingRequest(), metadata=auth("approver"), timeout=30)
    ids = sorted(a.request_id for a in listed.approvals)
    check(ids == sorted([setup["approvals"]["peer"], setup["approvals"]["approver"]]), "listed: %s" % ids)
    d = decide("approver", setup["approvals"]["peer"])
    check(d.success and d.message == "", "peer decided: %s" % d)
    d = decide("approver", setup["approvals"]["peer"])
    check(not d.success and d.message == "approval request has already been decided", "decided twice: %s" % d)
    refused(lambda: approvals.ListPending(approval_pb2.ListPendingRequest(), timeout=30),
            grpc.StatusCode.UNAUTHENTICATED, "missing credential token")

    # Audit: a stream whose third event claims another agent ends with status 7; a clean stream is counted.
    def events(names):
        for i, name in enumerate(names):
            yield audit_pb2.AuditEvent(event_id="py-%d" % i, zezuz_id=wire_id(name), action_type=1, decision=1)

    refused(lambda: audit.StreamEvents(events(["approver", "approver", "globex", "approver"]),
                                       metadata=auth("approver"), timeout=30),
            grpc.StatusCode.PERMISSION_DENIED, "audit event zezuz_id does not match the authenticated caller")
    r = audit.StreamEvents(events(["approver", "approver"]), metadata=auth("approver"), timeout=30)
    check(r.accepted == 2, "stream accepted: %s" % r)
    r = audit.ReportEvents(audit_pb2.ReportEventsRequest(events=list(events(["approver"]))),
                           metadata=auth("approver"), timeout=30)
    check(list(r.event_ids) == ["py-0"], "report: %s" % r)

    # Secrets: each organisation resolves its own value of one name, and never the other's names.
    def dispatch(name, args):
        return secrets.DispatchTool(secrets_pb2.DispatchToolRequest(tool="t", args_json=args.encode()),
                                    metadata=auth(name), timeout=30)

    r = dispatch("approver", '{"b": "${API_KEY}", "a": 1}')
    check(r.resolved_args_json == b'{"a":1,"b":"acme-key"}' and list(r.resolved_names) == ["API_KEY"],
          "acme dispatch: %s" % r)
    r = dispatch("globex", '{"b": "${API_KEY}"}')
    check(r.resolved_args_json == b'{"b":"globex-key"}', "globex dispatch: %s" % r)
    refused(lambda: dispatch("globex", '["${ACME_ONLY}"]'), grpc.StatusCode.FAILED_PRECONDITION,
            "Unknown placeholder: ${ACME_ONLY}")
    try:
        dispatch("approver", "{")
        check(False, "broken JSON accepted")
    except grpc.RpcError as e:
        check(e.code() == grpc.StatusCode.INVALID_ARGUMENT and e.details().startswith("args_json is not valid JSON: "),
              "broken JSON: %s %s" % (e.code(), e.details()))


if __name__ == "__main__":
    main()
    print("ok")
