#!/usr/bin/python3
"""Connections that send nothing against local mode's HTTP listener, with honest clients beside them.

    bench/hostile/http_idle.py BINARY [BINARY ...] [--runs N] [--idle N] [--nofile N] [--hold S]

For each binary in turn (alternating, N runs each), `BINARY --mode local` is started in a temporary home under a
descriptor limit (`ulimit -n`, 1024 by default), then:

    IDLE TCP connections are opened that send nothing (1100 by default) and held for S seconds (10), during which
    10 honest GET /healthz are made one after another, each on a new connection with a 5 s time-out;
    the gateway's open descriptors are counted (/proc/PID/fd) while the flood is held, and its log lines about
    accepting ("http accept") over the hold;
    after the flood, GET /api/v1/admin/status naming another host (Host: rebound.example:PORT) and naming localhost.

Printed per run: honest answered/10 and the slowest, descriptors, accept lines per second, the two admin statuses.
"""

import argparse
import http.client
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def get(port, path, host=None, timeout=5.0):
    """Status of one request on a new connection, or an error text."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.putrequest("GET", path, skip_host=host is not None)
        if host is not None:
            conn.putheader("Host", host)
        conn.endheaders()
        return conn.getresponse().status
    except (OSError, http.client.HTTPException) as e:
        return type(e).__name__
    finally:
        conn.close()


def run_once(binary, idle, nofile, hold):
    home = tempfile.mkdtemp(prefix="vl-http-idle-")
    try:
        os.makedirs(os.path.join(home, ".vlmr"))
        with open(os.path.join(home, ".vlmr", "config.yaml"), "w") as f:
            f.write("local:\n  storage_path: %s\n  dashboard: false\n" % os.path.join(home, "local.db"))
        port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("VL")}
        env.update({"HOME": home, "NO_COLOR": "1", "VL_AUTH": "off", "VLMOR_GATEWAY_PORT": str(port)})
        log_path = os.path.join(home, "gateway.log")
        log = open(log_path, "wb")
        proc = subprocess.Popen(["/bin/sh", "-c", 'ulimit -n %d && exec "$0" --mode local' % nofile, binary],
                                env=env, cwd=home, stdout=log, stderr=subprocess.STDOUT)
        try:
            until = time.monotonic() + 60
            while get(port, "/healthz", timeout=1) != 200:
                if time.monotonic() > until or proc.poll() is not None:
                    raise RuntimeError("gateway did not start:\n" + open(log_path, errors="replace").read())
                time.sleep(0.1)
            lines_before = open(log_path, errors="replace").read().count("http accept")

            flood = []
            for _ in range(idle):
                s = socket.socket()
                try:
                    s.connect(("127.0.0.1", port))
                except OSError:
                    s.close()
                    continue
                flood.append(s)
            started = time.monotonic()
            answered, slowest = 0, 0.0
            for _ in range(10):
                t = time.monotonic()
                status = get(port, "/healthz", timeout=5)
                slowest = max(slowest, time.monotonic() - t)
                answered += status == 200
            descriptors = len(os.listdir("/proc/%d/fd" % proc.pid))
            time.sleep(max(0.0, hold - (time.monotonic() - started)))
            held = time.monotonic() - started
            accept_lines = open(log_path, errors="replace").read().count("http accept") - lines_before
            for s in flood:
                s.close()
            time.sleep(0.5)
            foreign = get(port, "/api/v1/admin/status", host="rebound.example:%d" % port)
            local = get(port, "/api/v1/admin/status", host="localhost:%d" % port)
            return ("flood %d connected; honest %d/10 answered (slowest %.2f s); gateway descriptors %d (limit %d); "
                    "accept lines %.1f/s; admin status Host rebound.example: %s, Host localhost: %s"
                    % (len(flood), answered, slowest, descriptors, nofile, accept_lines / held, foreign, local))
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=40)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            log.close()
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--idle", type=int, default=1100)
    parser.add_argument("--nofile", type=int, default=1024)
    parser.add_argument("--hold", type=float, default=10.0)
    args = parser.parse_args()
    args.binaries = [os.path.abspath(b) for b in args.binaries]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for run in range(args.runs):
        for binary in args.binaries:
            print("%s run %d: %s" % (binary, run + 1, run_once(binary, args.idle, args.nofile, args.hold)), flush=True)


if __name__ == "__main__":
    sys.exit(main())
