"""A gateway process for the measurement scripts under bench/: started in a temporary home on a Unix socket, its heap
counted by the heap meter (heap_meter.c) when one is given, and agents registered on it through the challenge.

    sys.path.insert(0, os.path.join(ROOT, "bench", "support"))
    from gateway_process import Gateway, HeapMeter, register_agent
"""

import mmap
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

ALLOW_ALL = 'version: "1"\nscope: global\ntools:\n  "*":\n    allow: true\n'


def default_meter():
    """The heap meter of this tree's release build, when built."""
    path = os.path.join(ROOT, "build", "release", "bench", "support", "libvl_heap_meter.so")
    return path if os.path.exists(path) else None


class HeapMeter:
    """The counters a metered process publishes: the bytes its heap holds now, the most since reset()."""

    def __init__(self, path):
        self.path = path
        self.map = None

    def _mapped(self):
        if self.map is None:
            with open(self.path, "r+b") as f:
                self.map = mmap.mmap(f.fileno(), 24)
        return self.map

    def held(self):
        return struct.unpack_from("q", self._mapped(), 0)[0]

    def peak(self):
        return struct.unpack_from("q", self._mapped(), 8)[0]

    def reset(self):
        """Starts a new peak from what is held now; returns that figure."""
        now = self.held()
        struct.pack_into("q", self._mapped(), 8, now)
        return now

    def close(self):
        if self.map is not None:
            self.map.close()
            self.map = None


def status_of(pid):
    """VmHWM and VmRSS of a process, in MB."""
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(("VmHWM:", "VmRSS:")):
                    name, value = line.split(":", 1)
                    out[name] = int(value.split()[0]) / 1024.0
    except OSError:
        pass
    return out


class Gateway:
    """vl-gateway in legacy gRPC mode on a Unix socket in a temporary home, with `policy` as its only document."""

    def __init__(self, binary, policy=ALLOW_ALL, meter=None, env=None, prefix="vl-bench-gw-", start_seconds=30,
                 start_failure=None):
        """`start_failure(binary, log)` words the error raised when the socket never appears; `start_seconds` is how
        long to wait for it."""
        self.home = tempfile.mkdtemp(prefix=prefix)
        with open(os.path.join(self.home, "policy.yaml"), "w") as f:
            f.write(policy)
        self.socket = os.path.join(self.home, "gw.sock")
        self.target = "unix:" + self.socket
        environment = {k: v for k, v in os.environ.items() if not k.startswith("VL_")}
        environment.update(HOME=self.home, NO_COLOR="1", SPDLOG_LEVEL="warn")
        self.meter = None
        if meter:
            meter_file = os.path.join(self.home, "heap.meter")
            environment.update(LD_PRELOAD=os.path.abspath(meter), VL_HEAP_METER=meter_file)
            self.meter = HeapMeter(meter_file)
        environment.update(env or {})
        self.log = open(os.path.join(self.home, "out.log"), "w")
        self.proc = subprocess.Popen([os.path.abspath(binary), "--policy", os.path.join(self.home, "policy.yaml"),
                                      "--socket", self.socket, "--audit-dir", os.path.join(self.home, "audit")],
                                     cwd=self.home, env=environment, stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(round(start_seconds / 0.05)):
            if os.path.exists(self.socket) or self.proc.poll() is not None:
                break
            time.sleep(0.05)
        if not os.path.exists(self.socket):
            log = open(os.path.join(self.home, "out.log")).read()
            raise RuntimeError(start_failure(binary, log) if start_failure else "gateway did not start:\n" + log)

    def rss(self):
        return status_of(self.proc.pid)

    def stop(self):
        if self.meter:
            self.meter.close()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.home, ignore_errors=True)


def open_channel(target):
    import grpc
    options = [("grpc.max_send_message_length", -1), ("grpc.max_receive_message_length", -1),
               ("grpc.use_local_subchannel_pool", 1)]
    return grpc.insecure_channel(target, options=options)


_BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def register_agent(channel, org="acme", team="red", name="bench-agent"):
    """Registers a fresh agent (a new DID and Ed25519 key) through the challenge; returns its wire id message and
    its credential token."""
    from velmora.zezuz.v1 import zezuz_pb2_grpc
    request = challenge_and_signed_register(channel, org, team, name)
    answer = zezuz_pb2_grpc.ZezuzLifecycleServiceStub(channel).Register(request, timeout=30)
    return request.zezuz_id, answer.credential_token


def challenge_and_signed_register(channel, org="acme", team="red", name="bench-agent"):
    """A RegisterRequest (as a message) that will be accepted once: a fresh DID, its challenge and the proof."""
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
    from velmora.common.v1 import common_pb2
    from velmora.zezuz.v1 import zezuz_pb2, zezuz_pb2_grpc
    lifecycle = zezuz_pb2_grpc.ZezuzLifecycleServiceStub(channel)
    who = common_pb2.ZezuzId(org_id=org, team_id=team,
                             zezuz_id="did:key:z6Mk" + "".join(_BASE58[b % 58] for b in os.urandom(40)))
    key = Ed25519PrivateKey.generate()
    public_hex = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()
    nonce = lifecycle.RequestChallenge(zezuz_pb2.ChallengeRequest(zezuz_id=who, public_key=public_hex),
                                       timeout=30).nonce
    return zezuz_pb2.RegisterRequest(zezuz_id=who, name=name, public_key=public_hex,
                                     registration_nonce=nonce, possession_proof=key.sign(nonce))
