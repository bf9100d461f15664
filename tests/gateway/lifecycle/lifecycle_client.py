#!/usr/bin/python3
"""Independent client of the agent lifecycle service, on python3-grpcio, python3-cryptography and stubs generated
from the repository's .proto files. Usage: lifecycle_client.py <stub dir> <target> <tenanted target>.
Exits non-zero on the first failed check."""

import secrets
import sys

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat  # noqa: E402

from velmora.common.v1 import common_pb2  # noqa: E402
from velmora.zezuz.v1 import zezuz_pb2, zezuz_pb2_grpc  # noqa: E402

BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def check(condition, what):
    if not condition:
        print("FAILED: " + what, file=sys.stderr)
        sys.exit(1)


def expect_error(call, code, details, what):
    try:
        call()
    except grpc.RpcError as e:
        check(e.code() == code and e.details() == details, "%s: %s %r" % (what, e.code(), e.details()))
        return
    check(False, what + ": accepted")


def new_did():
    return "did:key:z6Mk" + "".join(secrets.choice(BASE58) for _ in range(40))


class Agent:
    def __init__(self, org, team):
        self.key = Ed25519PrivateKey.generate()
        self.public_hex = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()
        self.id = common_pb2.ZezuzId(org_id=org, team_id=team, zezuz_id=new_did())
        self.token = None

    def challenge(self, stub):
        return stub.RequestChallenge(zezuz_pb2.ChallengeRequest(zezuz_id=self.id, public_key=self.public_hex),
                                     timeout=30)

    def request(self, stub, **fields):
        nonce = self.challenge(stub).nonce
        return zezuz_pb2.RegisterRequest(zezuz_id=self.id, name="py agent", framework="python", version="1",
                                         public_key=self.public_hex, registration_nonce=nonce,
                                         possession_proof=self.key.sign(nonce), **fields)


def main():
    stub = zezuz_pb2_grpc.ZezuzLifecycleServiceStub(grpc.insecure_channel(sys.argv[2]))
    tenanted = zezuz_pb2_grpc.ZezuzLifecycleServiceStub(grpc.insecure_channel(sys.argv[3]))
    unauthenticated = grpc.StatusCode.UNAUTHENTICATED

    # The happy path: a challenge, its nonce signed with the agent's key, a token back.
    agent = Agent("acme", "core")
    challenge = agent.challenge(stub)
    check(len(challenge.nonce) == 32 and challenge.expires_at_ms > 0, "challenge: %s" % challenge)
    request = agent.request(stub, metadata={"lang": "python"})
    r = stub.Register(request, timeout=30)
    check(len(r.credential_token) == 36 and r.message == "" and r.heartbeat_interval_secs == 30, "register: %s" % r)
    check(r.team_id == "core" and not r.HasField("parent_zezuz_id") and len(r.root_zezuz_key) == 16, "fields")
    agent.token = r.credential_token

    # The same signed request again: its nonce is gone.
    expect_error(lambda: stub.Register(request, timeout=30), unauthenticated,
                 "unknown or already-used registration nonce", "reused nonce")

    # A nonce issued for another DID, a signature over the nonce's hex text, no nonce at all.
    other = Agent("acme", "core")
    foreign = other.request(stub)
    foreign.registration_nonce = agent.challenge(stub).nonce
    foreign.possession_proof = other.key.sign(foreign.registration_nonce)
    expect_error(lambda: stub.Register(foreign, timeout=30), unauthenticated,
                 "registration nonce was not issued for this zezuz_id + public_key", "foreign nonce")
    hex_signed = other.request(stub)
    hex_signed.possession_proof = other.key.sign(hex_signed.registration_nonce.hex().encode())
    expect_error(lambda: stub.Register(hex_signed, timeout=30), unauthenticated,
                 "possession_proof did not verify against public_key", "bad signature")
    no_nonce = other.request(stub)
    no_nonce.registration_nonce = b""
    expect_error(lambda: stub.Register(no_nonce, timeout=30), unauthenticated,
                 "missing registration_nonce \u2014 call RequestChallenge before Register (VLMOR-3866)", "no nonce")
    expect_error(lambda: stub.RequestChallenge(zezuz_pb2.ChallengeRequest(zezuz_id=other.id, public_key="zz"),
                                               timeout=30),
                 grpc.StatusCode.INVALID_ARGUMENT, "public_key is not valid hex", "bad key")

    # Parents must be registered under the same org and team.
    orphan = other.request(stub, parent_zezuz_id=new_did())
    expect_error(lambda: stub.Register(orphan, timeout=30), grpc.StatusCode.INVALID_ARGUMENT,
                 "parent_zezuz_id not found in registry", "unknown parent")
    child = Agent("acme", "core")
    r = stub.Register(child.request(stub, parent_zezuz_id=agent.id.zezuz_id), timeout=30)
    check(r.parent_zezuz_id == agent.id.zezuz_id, "child: %s" % r)
    child.token = r.credential_token

    # A tenanted gateway wants a team.
    teamless = Agent("acme", "")
    expect_error(lambda: tenanted.Register(teamless.request(tenanted), timeout=30),
                 grpc.StatusCode.FAILED_PRECONDITION,
                 "tenanted gateway: registration requires a non-empty team_id (VLMOR-4032)", "tenancy")

    # Heartbeats with the token, a wrong one and none.
    beat = stub.Heartbeat(zezuz_pb2.HeartbeatRequest(zezuz_id=agent.id, credential_token=agent.token), timeout=30)
    check(not beat.suspended, "heartbeat: %s" % beat)
    for token in ["wrong", ""]:
        expect_error(lambda: stub.Heartbeat(zezuz_pb2.HeartbeatRequest(zezuz_id=agent.id, credential_token=token),
                                            timeout=30), unauthenticated, "invalid credential token",
                     "heartbeat token %r" % token)
        expect_error(lambda: stub.Deregister(zezuz_pb2.DeregisterRequest(zezuz_id=agent.id, credential_token=token),
                                             timeout=30), unauthenticated, "invalid credential token",
                     "deregister token %r" % token)

    # A second control stream ends the first.
    stream_request = zezuz_pb2.ControlStreamRequest(zezuz_id=child.id, credential_token=child.token)
    first = stub.ControlStream(stream_request, timeout=30)
    first.initial_metadata()
    second = stub.ControlStream(stream_request, timeout=30)
    second.initial_metadata()
    check(list(first) == [] and first.code() == grpc.StatusCode.OK, "first stream: %s" % first.code())
    second.cancel()

    # Deregistration: the parent leaves, its token stops working.
    d = stub.Deregister(zezuz_pb2.DeregisterRequest(zezuz_id=agent.id, credential_token=agent.token,
                                                    reason="python done"), timeout=30)
    check(d.success and d.zezuz_id == agent.id.zezuz_id, "deregister: %s" % d)
    expect_error(lambda: stub.Heartbeat(zezuz_pb2.HeartbeatRequest(zezuz_id=agent.id, credential_token=agent.token),
                                        timeout=30), unauthenticated, "invalid credential token", "after deregister")
    beat = stub.Heartbeat(zezuz_pb2.HeartbeatRequest(zezuz_id=child.id, credential_token=child.token), timeout=30)
    check(beat.suspended, "orphan suspended: %s" % beat)


if __name__ == "__main__":
    main()
    print("ok")
