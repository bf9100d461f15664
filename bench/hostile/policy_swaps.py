#!/usr/bin/python3
"""How long a policy change takes to apply when the policy folder is swapped the way deploy scripts and editors do,
seen by a gRPC client.

    bench/hostile/policy_swaps.py BINARY [BINARY ...] [--runs N] [--wait SECONDS]

For each binary in turn (alternating, N runs each), and for `--policy DIR` and `--policy DIR/global.yaml`, a gateway
is started on loopback TCP in a temporary home with the policy folder HOME/etc/cfg (a global document allowing
`shell` and `web_search`, a team document beside it). Then, one case per gateway:

  renamed       mv cfg cfg.old; mv cfg.new cfg
  copied        rm -rf cfg; cp -r cfg.new cfg
  late          mv cfg cfg.old; sleep 0.5; mv cfg.new cfg
  above         mv etc etc.old; mv etc.new etc            (cfg inside)
  litter        (directory only) emacs's lock .#team.yaml and a ._team.yaml beside the documents, no swap

The new folder denies `web_search`. Then the edit `sed -i` makes (a new file renamed over global.yaml) denies
`shell`. Printed per case: the seconds until a CheckAction sees the swap, then the edit ("never" past --wait), and
the warnings the gateway logged.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "support"))
from gateway_process import register_agent  # noqa: E402
from stubs import generate_stubs  # noqa: E402


def global_text(version, shell, search):
    return ("scope: global\ntools:\n  read_file: {allow: true}\n  shell: {allow: %s}\n  web_search: {allow: %s}\n"
            "approval_timeout_secs: %d\n" % ("true" if shell else "false", "true" if search else "false",
                                              100 + version))


TEAM = "scope: team:t\ntools:\n  read_file: {allow: true}\n"
APPLE_DOUBLE = b"\0\x05\x16\x07\0\x02\0\0Mac OS X        \0\x02\0\0\0\x09\0\0\0\x32\0\0\x0e\x20"


def fill(folder, version, search):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "global.yaml"), "w") as f:
        f.write(global_text(version, True, search))
    with open(os.path.join(folder, "team.yaml"), "w") as f:
        f.write(TEAM)


def sed_in_place(path, text):
    temp = os.path.join(os.path.dirname(path), ".sedXq3Rz1")
    with open(temp, "w") as f:
        f.write(text)
    os.rename(temp, path)


class Gateway:
    def __init__(self, binary, home, policy):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VL")}
        env.update({"HOME": home, "NO_COLOR": "1"})
        self.log_path = os.path.join(home, "gateway.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([binary, "--policy", policy, "--listen", "127.0.0.1:0"], env=env, cwd=home,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.target = None
        until = time.monotonic() + 60
        while self.target is None:
            for line in self.text().splitlines():
                if "gRPC server listening addr=" in line:
                    self.target = line.split("addr=")[1].split()[0]
            if self.target is None:
                if time.monotonic() > until or self.proc.poll() is not None:
                    raise RuntimeError("gateway did not start:\n" + self.text())
                time.sleep(0.05)

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def warnings(self):
        out = []
        for line in self.text().splitlines():
            if " WARN " in line and "vl_gateway::engine" in line:
                out.append(line.split(" WARN ", 1)[1][:160])
        return out

    def stop(self):
        self.proc.send_signal(2)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()


class Agent:
    def __init__(self, target):
        import grpc
        from velmora.policy.v1 import policy_pb2, policy_pb2_grpc

        self.pb = policy_pb2
        channel = grpc.insecure_channel(target)
        self.policy = policy_pb2_grpc.PolicyServiceStub(channel)
        self.me, self.token = register_agent(channel, "o", "t", "swap-agent")

    def decision(self, tool, args=b"{}", timeout=30):
        r = self.policy.CheckAction(self.pb.CheckActionRequest(
            zezuz_id=self.me, credential_token=self.token, trace_id="swap", action_type=1,
            context=self.pb.ActionContext(tool_call=self.pb.ToolCallContext(tool_name=tool, args_json=args))),
            timeout=timeout)
        return self.pb.Decision.Name(r.decision)

    def seconds_until_denied(self, tool, since, wait):
        while time.monotonic() - since < wait:
            if self.decision(tool) == "DECISION_DENY":
                return "%.2f" % (time.monotonic() - since)
            time.sleep(0.02)
        return "never"


def run_case(binary, layout, case, wait):
    home = tempfile.mkdtemp(prefix="vl-swaps-")
    top = os.path.join(home, "etc")
    cfg = os.path.join(top, "cfg")
    fill(cfg, 1, True)
    policy = cfg if layout == "dir" else os.path.join(cfg, "global.yaml")
    gateway = Gateway(binary, home, policy)
    try:
        agent = Agent(gateway.target)
        assert agent.decision("shell") == "DECISION_ALLOW" and agent.decision("web_search") == "DECISION_ALLOW"
        swapped = "-"
        # The swaps are the shell commands a deploy script runs, one process each.
        if case in ("renamed", "late"):
            fill(os.path.join(top, "cfg.new"), 2, False)
            pause = "sleep 0.5; " if case == "late" else ""
            subprocess.run(["/bin/sh", "-c", "mv cfg cfg.old; %smv cfg.new cfg" % pause], cwd=top, check=True)
        elif case == "copied":
            fill(os.path.join(top, "cfg.new"), 2, False)
            subprocess.run(["/bin/sh", "-c", "rm -rf cfg; cp -r cfg.new cfg"], cwd=top, check=True)
        elif case == "above":
            fill(os.path.join(home, "etc.new", "cfg"), 2, False)
            subprocess.run(["/bin/sh", "-c", "mv etc etc.old; mv etc.new etc"], cwd=home, check=True)
        elif case == "litter":
            with open(os.path.join(cfg, "._team.yaml"), "wb") as f:
                f.write(APPLE_DOUBLE)
            with open(os.path.join(cfg, "._global.yaml"), "wb") as f:
                f.write(APPLE_DOUBLE)
            os.symlink("root@build-host.4711:1700000000", os.path.join(cfg, ".#team.yaml"))
        if case != "litter":
            swapped = agent.seconds_until_denied("web_search", time.monotonic(), wait)
        else:
            time.sleep(0.5)
        start = time.monotonic()
        sed_in_place(os.path.join(cfg, "global.yaml"), global_text(3, False, case == "litter"))
        edited = agent.seconds_until_denied("shell", start, wait)
        return swapped, edited, gateway.warnings()
    finally:
        gateway.stop()
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--wait", type=float, default=10.0)
    args = parser.parse_args()
    args.binaries = [os.path.abspath(b) for b in args.binaries]
    stubs = tempfile.mkdtemp(prefix="vl-swaps-stubs-")
    try:
        generate_stubs(stubs)
        for layout in ("dir", "file"):
            for case in ("renamed", "copied", "late", "above", "litter"):
                if case == "litter" and layout == "file":
                    continue
                for run in range(args.runs):
                    for binary in args.binaries:
                        swapped, edited, warnings = run_case(binary, layout, case, args.wait)
                        print("%-4s %-8s run %d %s: swap %s s, edit %s s" % (layout, case, run + 1, binary, swapped,
                                                                           edited), flush=True)
                        for w in warnings:
                            print("    WARN " + w, flush=True)
    finally:
        shutil.rmtree(stubs, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
