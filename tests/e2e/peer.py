"""Test peer: stands in for the application on the other end of the helper's socket.

Standard library only, so the helper's frame codec is checked against an independent one.
"""
import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

HEADER = struct.Struct(">IB")
CONTROL, AUDIO, PLAYBACK = 1, 2, 3
MAX_PAYLOAD = 8 * 1024 * 1024


def helper_path():
    path = os.environ.get("OVRA_HELPER")
    if not path:
        raise RuntimeError("OVRA_HELPER is not set")
    return path


def encode(frame_type, payload=b""):
    return HEADER.pack(len(payload), frame_type) + payload


def encode_control(obj):
    return encode(CONTROL, json.dumps(obj, separators=(",", ":")).encode())


class Frame:
    def __init__(self, frame_type, payload):
        self.type = frame_type
        self.payload = payload

    def json(self):
        return json.loads(self.payload.decode("utf-8"))

    def __repr__(self):
        if self.type == CONTROL:
            return "Frame(control %s)" % self.payload[:200].decode("utf-8", "replace")
        return "Frame(type=%d, %d bytes)" % (self.type, len(self.payload))


class Peer:
    """Listens on a Unix socket in a fresh folder and starts the helper against it."""

    def __init__(self, sock_name="app.sock"):
        self.dir = tempfile.mkdtemp(prefix="ovra-peer-")
        self.path = os.path.join(self.dir, sock_name)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(1)
        self.conn = None
        self.proc = None
        self.buffer = b""
        self.stderr_path = os.path.join(self.dir, "stderr.log")
        self.stdout_path = os.path.join(self.dir, "stdout.log")
        self.next_id = 0

    # -- process ---------------------------------------------------------------------------
    def start(self, args=None, env=None, accept=True):
        argv = [helper_path()] + (args if args is not None else ["--socket", self.path])
        full_env = dict(os.environ)
        full_env.update(env or {})
        self._err = open(self.stderr_path, "wb")
        self._out = open(self.stdout_path, "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self._out,
                                     stderr=self._err, env=full_env)
        if accept:
            self.accept()
        return self

    def accept(self, timeout=5.0):
        self.listener.settimeout(timeout)
        self.conn, _ = self.listener.accept()
        self.conn.settimeout(None)

    def wait(self, timeout=5.0):
        """Waits for the helper to end; returns its exit status."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("helper did not exit within %.1f s" % timeout)

    def signal(self, signo=signal.SIGTERM):
        self.proc.send_signal(signo)

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log_lines(self):
        return [l for l in self.stderr().splitlines() if l.startswith("[OvraDavazAzuzed] ")]

    # -- frames ----------------------------------------------------------------------------
    def send(self, data):
        self.conn.sendall(data)

    def send_frame(self, frame_type, payload=b""):
        self.send(encode(frame_type, payload))

    def send_control(self, obj):
        self.send(encode_control(obj))

    def recv_frame(self, timeout=5.0):
        """The next frame, or None when the helper closed the socket; fails on time-out."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buffer) >= HEADER.size:
                n, t = HEADER.unpack_from(self.buffer)
                assert n <= MAX_PAYLOAD, "helper sent an oversized frame header (%d)" % n
                if len(self.buffer) >= HEADER.size + n:
                    payload = self.buffer[HEADER.size:HEADER.size + n]
                    self.buffer = self.buffer[HEADER.size + n:]
                    return Frame(t, payload)
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no frame within %.1f s" % timeout)
            ready, _, _ = select.select([self.conn], [], [], left)
            if not ready:
                continue
            chunk = self.conn.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk

    def recv_control(self, timeout=5.0, skip=("level",)):
        """The next control object, skipping audio frames and the named events."""
        deadline = time.monotonic() + timeout
        while True:
            frame = self.recv_frame(max(0.01, deadline - time.monotonic()))
            if frame is None:
                return None
            if frame.type == CONTROL:
                obj = frame.json()
                if obj.get("event") in skip:
                    continue
                return obj

    def request(self, obj, timeout=5.0, others=None):
        """Sends the request with a fresh numeric id and returns its reply and how long it took.
        Control frames read meanwhile go to `others` when given; fails on time-out or close."""
        self.next_id += 1
        sent = time.monotonic()
        self.send_control(dict(obj, id=self.next_id))
        deadline = sent + timeout
        while True:
            frame = self.recv_frame(max(0.01, deadline - time.monotonic()))
            assert frame is not None, "the helper closed the socket"
            if frame.type != CONTROL:
                continue
            if frame.json().get("id") == self.next_id:
                return frame.json(), time.monotonic() - sent
            if others is not None:
                others.append(frame)

    def frames_for(self, seconds):
        """Every frame that arrives within the given time (stops early when the socket closes)."""
        frames = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                frame = self.recv_frame(max(0.01, deadline - time.monotonic()))
            except AssertionError:
                break
            if frame is None:
                break
            frames.append(frame)
        return frames

    def close(self):
        """Closes the way an application does: no more writes, read what is left, then close.

        Closing with unread data would make the helper's read fail with a reset instead."""
        if self.conn:
            try:
                self.conn.shutdown(socket.SHUT_WR)
                self.conn.settimeout(2.0)
                while self.conn.recv(65536):
                    pass
            except OSError:
                pass
            self.conn.close()
            self.conn = None

    def cleanup(self):
        self.close()
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in ("_err", "_out"):
            if hasattr(self, f):
                getattr(self, f).close()
        self.listener.close()
        shutil.rmtree(self.dir, ignore_errors=True)
