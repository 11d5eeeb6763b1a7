#!/usr/bin/env python3
"""post_policy under wrk at 8 connections: the service's CPU µs per request (utime + stime from
/proc over the run, divided by wrk's count), the binaries alternating run by run.
usage: wrkcpu.py RUNS SECONDS BINARY...   (run from this folder: it reads post.lua)"""
import os, re, subprocess, sys, statistics
sys.path.insert(0, os.path.dirname(__file__))
from figures import Service

runs, seconds, binaries = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
tick = os.sysconf("SC_CLK_TCK")
results = {b: [] for b in binaries}
rates = {b: [] for b in binaries}
for run in range(runs):
    order = binaries if run % 2 == 0 else list(reversed(binaries))
    for binary in order:
        svc = Service(binary, stderr=subprocess.DEVNULL)
        url = f"http://127.0.0.1:{svc.port}/api/stores/post_policy"
        subprocess.run(["wrk", "-t2", "-c8", "-d1s", "-s", "post.lua", url], capture_output=True)  # warm-up
        def cpu():
            fields = open(f"/proc/{svc.proc.pid}/stat").read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / tick
        before = cpu()
        out = subprocess.run(["wrk", "-t2", "-c8", f"-d{seconds}s", "-s", "post.lua", url],
                             capture_output=True, text=True).stdout
        used = cpu() - before
        requests = int(re.search(r"(\d+) requests in", out).group(1))
        non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        assert not non2xx, out
        results[binary].append(used / requests * 1e6)
        rates[binary].append(float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)))
        svc.stop()
print("load:", open("/proc/loadavg").read().strip())
for b in binaries:
    r = sorted(results[b]); q = sorted(rates[b])
    print(f"{os.path.basename(b)}: CPU µs/req min {r[0]:.1f} median {statistics.median(r):.1f} max {r[-1]:.1f}; "
          f"req/s median {statistics.median(q):,.0f}")
