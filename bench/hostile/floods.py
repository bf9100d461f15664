#!/usr/bin/python3
"""Header floods against a running gateway binary, with fresh clients and a bystander beside them.

    bench/hostile/floods.py BINARY [BINARY ...] [--runs N] [--seconds S] [--scenarios a,b]

For each binary in turn (alternating, N runs each), a gateway is started on a Unix socket in a temporary home
and each scenario is run against it:

    markN       N connections that each carry a refused StreamEvents header first, then flood CONTINUATION frames
    unmarkedN   N connections that flood from the start, reconnecting as they are closed
    sigtermN    N marking connections flooding; SIGTERM 10 s in; how long until the process exits

Printed per run: when each flood connection was closed (seconds after its first header block; "open" if it was
not by the end), fresh clients (a new connection each second: RequestChallenge, Register, CheckAction, 10 s
deadline) answered, their worst time, the bystander's (one connection, a CheckAction every 200 ms) worst call.
"""

import argparse
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "support"))
from stubs import generate_stubs  # noqa: E402
STREAM_EVENTS = "/velmora.audit.v1.AuditService/StreamEvents"



def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def request_block(path):
    return (literal(b":method", b"POST") + literal(b":scheme", b"http") + literal(b":path", path.encode()) +
            literal(b":authority", b"localhost") + literal(b"content-type", b"application/grpc") +
            literal(b"te", b"trailers"))


ENDLESS = frame(1, 0, 3, b"\x00\x01x\x7f\xff\xff\xff\x03")
CONTINUATION = frame(9, 0, 3, b"a" * 16384)


class Flooder(threading.Thread):
    """One flooding client: marks its connection first or not, reconnects when closed or not."""

    def __init__(self, path, mark, reconnect, until):
        super().__init__(daemon=True)
        self.path, self.mark, self.reconnect, self.until = path, mark, reconnect, until
        self.closed_after = []  # seconds from the first header block to the close, per connection
        self.open = 0

    def one(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(5)
        try:
            s.connect(self.path)
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0))
            if self.mark:
                s.sendall(frame(1, 4, 1, request_block(STREAM_EVENTS)))
                buf = b""
                while True:  # until stream 1 ends (trailers or reset)
                    chunk = s.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                    ended = False
                    while len(buf) >= 9:
                        n = int.from_bytes(buf[:3], "big")
                        if len(buf) < 9 + n:
                            break
                        kind, flags, sid = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
                        buf = buf[9 + n:]
                        if sid == 1 and (kind == 3 or (kind == 1 and flags & 1)):
                            ended = True
                    if ended:
                        break
            s.settimeout(1)
            started = time.monotonic()
            s.sendall(ENDLESS)
            while time.monotonic() < self.until:
                try:
                    s.sendall(CONTINUATION)
                except socket.timeout:
                    continue
                except OSError:
                    self.closed_after.append(time.monotonic() - started)
                    return
            self.open += 1
        except OSError:
            pass
        finally:
            s.close()

    def run(self):
        while time.monotonic() < self.until:
            self.one()
            if not self.reconnect:
                return


def fresh_client(target, modules, results):
    import grpc
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
    common_pb2, policy_pb2, policy_pb2_grpc, zezuz_pb2, zezuz_pb2_grpc = modules
    started = time.monotonic()
    try:
        channel = grpc.insecure_channel(target, options=[("grpc.use_local_subchannel_pool", 1)])
        lifecycle = zezuz_pb2_grpc.ZezuzLifecycleServiceStub(channel)
        policy = policy_pb2_grpc.PolicyServiceStub(channel)
        base58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
        me = common_pb2.ZezuzId(org_id="example-org", team_id="example-team",
                                zezuz_id="did:key:z6Mk" + "".join(base58[b % 58] for b in os.urandom(40)))
        key = Ed25519PrivateKey.generate()
        public_hex = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()
        deadline = started + 10
        challenge = lifecycle.RequestChallenge(zezuz_pb2.ChallengeRequest(zezuz_id=me, public_key=public_hex),
                                               timeout=max(deadline - time.monotonic(), 0.01))
        registered = lifecycle.Register(zezuz_pb2.RegisterRequest(
            zezuz_id=me, name="fresh", framework="python", version="1", public_key=public_hex,
            registration_nonce=challenge.nonce, possession_proof=key.sign(challenge.nonce)),
            timeout=max(deadline - time.monotonic(), 0.01))
        policy.CheckAction(policy_pb2.CheckActionRequest(
            zezuz_id=me, credential_token=registered.credential_token, trace_id="t", action_type=1,
            context=policy_pb2.ActionContext(tool_call=policy_pb2.ToolCallContext(tool_name="read_file"))),
            timeout=max(deadline - time.monotonic(), 0.01))
        results.append(time.monotonic() - started)
        channel.close()
    except Exception:  # noqa: BLE001 - any failure is a fresh client not answered
        results.append(None)


def bystander(target, modules, until, worst, stop):
    import grpc
    _, policy_pb2, policy_pb2_grpc, _, _ = modules
    channel = grpc.insecure_channel(target, options=[("grpc.use_local_subchannel_pool", 1)])
    policy = policy_pb2_grpc.PolicyServiceStub(channel)
    while time.monotonic() < until and not stop.is_set():
        started = time.monotonic()
        try:
            policy.CheckAction(policy_pb2.CheckActionRequest(trace_id="b"), timeout=30)
        except grpc.RpcError:
            pass  # refused (no credentials) is an answer too; a deadline shows in the time
        worst[0] = max(worst[0], time.monotonic() - started)
        time.sleep(0.2)
    channel.close()


def start_gateway(binary, home):
    sock = os.path.join(home, "gw.sock")
    env = dict(os.environ, HOME=home, NO_COLOR="1", SPDLOG_LEVEL="warn")
    proc = subprocess.Popen([binary, "--socket", sock, "--policy", os.path.join(ROOT, "examples/policy.yaml"),
                             "--audit-dir", os.path.join(home, "audit")], env=env,
                            stdout=open(os.path.join(home, "log"), "w"), stderr=subprocess.STDOUT)
    for _ in range(600):
        if os.path.exists(sock):
            break
        time.sleep(0.05)
    time.sleep(0.5)
    return proc, sock


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def scenario(binary, name, seconds, modules):
    kind = name.rstrip("0123456789")
    n = int(name[len(kind):])
    with tempfile.TemporaryDirectory() as home:
        proc, sock = start_gateway(binary, home)
        target = "unix:" + sock
        cpu0 = cpu_seconds(proc.pid)
        until = time.monotonic() + seconds
        flooders = [Flooder(sock, kind != "unmarked", kind == "unmarked", until) for _ in range(n)]
        for f in flooders:
            f.start()
        worst = [0.0]
        stop = threading.Event()
        by = threading.Thread(target=bystander, args=(target, modules, until, worst, stop), daemon=True)
        by.start()
        fresh = []
        fresh_threads = []
        exit_after = None
        begun = time.monotonic()
        while time.monotonic() < until:
            t = threading.Thread(target=fresh_client, args=(target, modules, fresh), daemon=True)
            t.start()
            fresh_threads.append(t)
            time.sleep(1)
            if kind == "sigterm" and time.monotonic() - begun >= 10:
                stop.set()
                term = time.monotonic()
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=120)
                    exit_after = time.monotonic() - term
                except subprocess.TimeoutExpired:
                    exit_after = float("inf")
                break
        for t in fresh_threads:
            t.join(12)
        by.join(35)
        cpu = None
        if proc.poll() is None:
            cpu = cpu_seconds(proc.pid) - cpu0
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=120)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        closed = sorted(c for f in flooders for c in f.closed_after)
        still_open = sum(f.open for f in flooders)
        answered = [x for x in fresh if x is not None]
        line = "%-10s %-40s closed %3d (%s) open %2d | fresh %d/%d worst %.1fs | bystander worst %.2fs" % (
            name, binary[-40:], len(closed),
            "%.1f-%.1fs" % (closed[0], closed[-1]) if closed else "-", still_open,
            len(answered), len(fresh), max(answered) if answered else 0, worst[0])
        if cpu is not None:
            line += " | cpu %.0fs" % cpu
        if exit_after is not None:
            line += " | exit after SIGTERM %.1fs" % exit_after
        print(line, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--scenarios", default="mark4,mark10,unmarked10,sigterm10")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as stubs:
        generate_stubs(stubs)
        from velmora.common.v1 import common_pb2
        from velmora.policy.v1 import policy_pb2, policy_pb2_grpc
        from velmora.zezuz.v1 import zezuz_pb2, zezuz_pb2_grpc
        modules = (common_pb2, policy_pb2, policy_pb2_grpc, zezuz_pb2, zezuz_pb2_grpc)
        print("load:", open("/proc/loadavg").read().strip(), flush=True)
        for _ in range(args.runs):
            for name in args.scenarios.split(","):
                for binary in args.binaries:
                    # A stop scenario runs until the process has exited.
                    scenario(binary, name, 200 if name.startswith("sigterm") else args.seconds, modules)
        print("load:", open("/proc/loadavg").read().strip(), flush=True)


if __name__ == "__main__":
    main()
