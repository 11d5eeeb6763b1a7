#!/usr/bin/env python3
"""Hostile-client figures of a pylo-store-service binary, measured from outside the process
(answers on loopback, /proc RSS, honest requests answered), so two builds compare the same way.
usage: figures.py BINARY CASE...
cases: trailer extension extension3 trailers slow smuggle log logshort (none: all)
FIGURES_AUTH=1 sends the token with the hostile post_policy requests."""
import os, re, select, signal, socket, subprocess, sys, tempfile, threading, time  # noqa: E401

TOKEN = "figures-token-0123456789abcdef"
MD5 = "0123456789abcdef0123456789abcdef"


class Service:
    def __init__(self, binary, stderr=None, extra=()):
        self.dir = tempfile.mkdtemp(prefix="figures-")
        with open(os.path.join(self.dir, "token"), "w") as f:
            f.write(TOKEN + "\n")
        os.chmod(os.path.join(self.dir, "token"), 0o600)
        self.errfile = open(os.path.join(self.dir, "stderr"), "w") if stderr is None else None
        self.proc = subprocess.Popen(
            [binary, "--port", "0", "--data-dir", os.path.join(self.dir, "data"), "--token-file",
             os.path.join(self.dir, "token"), *extra],
            stdout=subprocess.PIPE, stderr=self.errfile if stderr is None else stderr)
        line = self.proc.stdout.readline().decode()
        self.port = int(re.search(r":(\d+)/", line).group(1))

    def rss_mb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0

    def hwm_mb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
    return s


def read_all(s, wait=5.0):
    s.settimeout(wait)
    data = b""
    try:
        while True:
            got = s.recv(65536)
            if not got:
                break
            data += got
    except (socket.timeout, ConnectionResetError):
        pass
    return data


def statuses(data):
    return [int(m) for m in re.findall(rb"HTTP/1\.[01] (\d{3})", data)]


def honest(port, timeout=1.0):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.settimeout(timeout)
        s.sendall(f"GET /api/stores/object_key?md5={MD5} HTTP/1.1\r\nHost: x\r\nAuthorization: {TOKEN}\r\n"
                  "Connection: close\r\n\r\n".encode())
        data = b""
        while True:
            got = s.recv(65536)
            if not got:
                break
            data += got
        s.close()
        return data.startswith(b"HTTP/1.1 200")
    except OSError:
        return False


AUTH = ""


def post_head(path, extra=""):
    return (f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n{AUTH}"
            f"Transfer-Encoding: chunked\r\n{extra}\r\n").encode()


def case_trailer(binary):
    for size in (60000, 64 * 1024):
        svc = Service(binary)
        s = connect(svc.port)
        body = b'{"md5":"x"}'
        s.sendall(post_head("/api/stores/post_policy") + b"%x\r\n" % len(body) + body + b"\r\n0\r\n" +
                  b"X-Trailer: " + b"v" * size + b"\r\n\r\n")
        answer = read_all(s, 3)
        time.sleep(0.5)
        alive = svc.proc.poll() is None
        ok = honest(svc.port)
        print(f"trailer value {size} B: answer {statuses(answer)} process alive {alive} "
              f"exit {svc.proc.returncode} honest after {ok}")
        svc.stop()


def case_extension(binary, count=1):
    svc = Service(binary)
    time.sleep(0.3)
    before = svc.rss_mb()
    conns = []
    chunk = b"a" * (1 << 20)
    def send(s):
        try:
            s.sendall(post_head("/api/stores/post_policy") + b"1;ext=")
            for _ in range(300):
                s.sendall(chunk)
        except OSError:
            pass
    threads = []
    for _ in range(count):
        s = connect(svc.port)
        conns.append(s)
        t = threading.Thread(target=send, args=(s,))
        t.start()
        threads.append(t)
    for t in threads:
        t.join(60)
    time.sleep(0.5)
    peak = svc.hwm_mb()
    answers = [statuses(read_all(s, 1)) for s in conns]
    print(f"{count} x 300 MiB chunk extension: RSS {before:.0f} -> peak {peak:.0f} MiB, answers {answers[:3]}, "
          f"honest {honest(svc.port)}, alive {svc.proc.poll() is None}")
    svc.stop()


def case_trailers(binary):
    svc = Service(binary)
    time.sleep(0.3)
    before = svc.rss_mb()
    s = connect(svc.port)
    def send():
        try:
            s.sendall(post_head("/api/stores/post_policy") + b"1\r\na\r\n0\r\n")
            field = b"v" * 60000
            for i in range(2000):
                s.sendall(b"X-T%d: " % i + field + b"\r\n")
            s.sendall(b"\r\n")
        except OSError:
            pass
    t = threading.Thread(target=send)
    t.start()
    t.join(60)
    time.sleep(0.5)
    print(f"2,000 trailer fields of 60 KB: RSS {before:.0f} -> peak {svc.hwm_mb():.0f} MiB, "
          f"answer {statuses(read_all(s, 1))}, honest {honest(svc.port)}")
    svc.stop()


def case_slow(binary, count=1100, interval=9.0, window=35.0):
    svc = Service(binary)
    conns = []
    for path in ("/api/stores/post_policy",):
        for _ in range(count):
            try:
                s = socket.create_connection(("127.0.0.1", svc.port), timeout=5)
                s.sendall(f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n{AUTH}"
                          "Content-Length: 1000\r\n\r\n".encode())
                conns.append(s)
            except OSError:
                pass
    stop = threading.Event()
    def trickle():
        while not stop.is_set():
            for s in conns:
                try:
                    s.send(b" ")
                except OSError:
                    pass
            stop.wait(interval)
    t = threading.Thread(target=trickle)
    t.start()
    time.sleep(1)
    answered = 0
    tried = 0
    begin = time.time()
    while tried < 30 and time.time() - begin < window:
        tried += 1
        started = time.time()
        answered += 1 if honest(svc.port, 1.0) else 0
        time.sleep(max(0, (window / 30) - (time.time() - started)))
    stop.set()
    t.join()
    alive = answered_slow = 0
    for s in conns:
        s.setblocking(False)
        try:
            got = s.recv(4096)
            if got:
                answered_slow += 1
        except BlockingIOError:
            alive += 1
        except OSError:
            pass
        s.close()
    print(f"{len(conns)} slow bodies (1 B / {interval:.0f} s each{', with the token' if AUTH else ''}): "
          f"{answered} of {tried} honest requests answered in {time.time() - begin:.0f} s; at the end {alive} "
          f"slow connections still open and silent, {answered_slow} answered, the rest closed")
    svc.stop()


def case_smuggle(binary):
    svc = Service(binary)
    hidden = f"GET /api/stores/object_key?md5={MD5} HTTP/1.1\r\nHost: x\r\nAuthorization: {TOKEN}\r\n\r\n"
    for te in ("identity", "gzip", "xchunked", "chunked, identity", "chunked"):
        s = connect(svc.port)
        s.sendall(f"POST /api/stores/post_policy HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: {te}\r\n\r\n"
                  .encode() + (b"0\r\n\r\n" if te == "chunked" else b"") + hidden.encode())
        data = read_all(s, 1.5)
        print(f"Transfer-Encoding: {te!r}: answers {statuses(data)} closed {'Connection: close' in data.decode('latin1')}")
        s.close()
    for label, head in (("CL+TE", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"),
                        ("two CL", "Content-Length: 5\r\nContent-Length: 6\r\n"),
                        ("CL +5", "Content-Length: +5\r\n"),
                        ("CL huge", "Content-Length: 99999999999999999999999\r\n")):
        s = connect(svc.port)
        s.sendall(f"POST /api/stores/post_policy HTTP/1.1\r\nHost: x\r\n{head}\r\n".encode() + hidden.encode())
        print(f"{label}: answers {statuses(read_all(s, 1.5))}")
        s.close()
    svc.stop()


def case_log(binary, width=15000):
    r, w = os.pipe()  # stderr nobody reads
    svc = Service(binary, stderr=w)
    path = "/x" + "a" * width
    answered = 0
    for i in range(5000):
        try:
            s = socket.create_connection(("127.0.0.1", svc.port), timeout=1)
            s.settimeout(1)
            s.sendall(f"GET {path}?{i} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            if not s.recv(100).startswith(b"HTTP/1.1"):
                break
            s.close()
            answered += 1
        except OSError:
            break
    begin = time.time()
    svc.proc.send_signal(signal.SIGTERM)
    try:
        svc.proc.wait(5)
        stopped = f"SIGTERM ended it in {time.time() - begin:.2f} s"
    except subprocess.TimeoutExpired:
        stopped = "SIGTERM ignored for 5 s"
    print(f"stderr unread, paths of {width} B: {answered} requests answered before the first unanswered one "
          f"(of 5000); {stopped}")
    os.close(r)
    svc.stop()
    os.close(w)


if __name__ == "__main__":
    binary = sys.argv[1]
    if os.environ.get("FIGURES_AUTH"):
        AUTH = f"Authorization: {TOKEN}\r\n"
    cases = sys.argv[2:] or ["all"]
    table = {"trailer": case_trailer, "extension": case_extension,
             "extension3": lambda b: case_extension(b, 3), "trailers": case_trailers, "slow": case_slow,
             "smuggle": case_smuggle, "log": case_log, "logshort": lambda b: case_log(b, 10)}
    for name in (table if cases == ["all"] else cases):
        table[name](binary)
