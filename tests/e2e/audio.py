"""Signal helpers and the private audio server's tools, for the end-to-end tests."""
import array
import math
import os
import shutil
import subprocess
import threading
import time


def sine_pcm16(freq, rate, seconds, amplitude=0.5):
    n = int(rate * seconds)
    samples = array.array("h", (int(round(amplitude * 32767 * math.sin(2 * math.pi * freq * i / rate)))
                                for i in range(n)))
    return samples.tobytes()


def samples(pcm):
    a = array.array("h")
    a.frombytes(pcm[: len(pcm) // 2 * 2])
    return a


def rms(pcm):
    s = samples(pcm)
    if not s:
        return 0.0
    return math.sqrt(sum((x / 32768.0) ** 2 for x in s) / len(s))


def dbfs(value):
    return 20 * math.log10(value) if value > 1e-6 else -120.0


def tone_ratio(pcm, rate, freq, block=1024):
    """Share of the signal's energy at the frequency (Goertzel per block), 0 for silence."""
    s = samples(pcm)
    blocks = len(s) // block
    if blocks == 0:
        return 0.0
    c = 2 * math.cos(2 * math.pi * freq / rate)
    tone = total = 0.0
    for b in range(blocks):
        s1 = s2 = energy = 0.0
        for x in s[b * block:(b + 1) * block]:
            x /= 32768.0
            s1, s2 = c * s1 + x - s2, s1
            energy += x * x
        tone += 2 * (s1 * s1 + s2 * s2 - c * s1 * s2) / block
        total += energy
    if total / (blocks * block) < 1e-9:
        return 0.0
    return min(tone / total, 1.0)


def tone_seconds(pcm, rate, freq, amplitude=0.5):
    """How long a tone of the given amplitude lasts in the signal, from its energy through a
    narrow band-pass filter: pieces cut apart by a gap still add up."""
    w = 2 * math.pi * freq / rate
    alpha = math.sin(w) / (2 * 8.0)  # Q of 8
    a0 = 1 + alpha
    b0, b2 = alpha / a0, -alpha / a0
    a1, a2 = -2 * math.cos(w) / a0, (1 - alpha) / a0
    x1 = x2 = y1 = y2 = 0.0
    energy = 0.0
    for x in samples(pcm):
        x /= 32768.0
        y = b0 * x + b2 * x2 - a1 * y1 - a2 * y2
        x2, x1, y2, y1 = x1, x, y1, y
        energy += y * y
    return energy / (amplitude * amplitude / 2) / rate


def have_server():
    return bool(os.environ.get("PULSE_SERVER")) and shutil.which("parec") is not None


class Recorder:
    """Records a source (for a sink: its ".monitor") of the private server as mono s16le."""

    def __init__(self, source, rate=16000):
        self.rate = rate
        self.proc = subprocess.Popen(
            ["parec", "-d", source, "--rate=%d" % rate, "--channels=1", "--format=s16le", "--raw",
             "--latency-msec=20"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        # Read as it comes: a full pipe would hold the recorder back.
        self.data = bytearray()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        time.sleep(0.3)  # let the stream connect before the signal starts

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            self.data += chunk

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)
        self.reader.join(timeout=5)
        return bytes(self.data)


def pactl(*args):
    return subprocess.run(["pactl"] + list(args), check=True, capture_output=True, text=True,
                          timeout=10).stdout


class Player:
    """Plays raw mono s16le PCM into a sink of the private server from a separate process."""

    def __init__(self, sink, pcm, rate=16000):
        self.proc = subprocess.Popen(
            ["pacat", "--playback", "-d", sink, "--rate=%d" % rate, "--channels=1",
             "--format=s16le", "--raw", "--latency-msec=200"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # pacat reads in real time: feed it from a thread so the test goes on meanwhile.
        self.feeder = threading.Thread(target=self._feed, args=(pcm,), daemon=True)
        self.feeder.start()

    def _feed(self, pcm):
        try:
            self.proc.stdin.write(pcm)
            self.proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass

    def wait(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=5)


class DefaultSource:
    """Makes a source the server's default for a while; the previous default comes back."""

    def __init__(self, source):
        self.source = source

    def __enter__(self):
        self.previous = pactl("get-default-source").strip()
        self.set(self.source)
        return self

    def __exit__(self, *exc):
        self.set(self.previous)

    @staticmethod
    def set(source):
        # PipeWire's session manager applies a new default a moment after the request.
        pactl("set-default-source", source)
        deadline = time.monotonic() + 5
        while pactl("get-default-source").strip() != source and time.monotonic() < deadline:
            time.sleep(0.02)


class ModuleAway:
    """Unloads the module that made a source or sink for a while, then loads it again as it was."""

    def __init__(self, module, argument):
        self.module, self.argument = module, argument

    def __enter__(self):
        for line in pactl("list", "short", "modules").splitlines():
            fields = line.split("\t")
            if len(fields) >= 3 and fields[1] == self.module and self.argument in fields[2].split():
                self.index, self.args = fields[0], fields[2]
                break
        else:
            raise AssertionError("no %s with %s" % (self.module, self.argument))
        pactl("unload-module", self.index)
        return self

    def __exit__(self, *exc):
        pactl("load-module", self.module, self.args)  # pactl hands the text on as it is


def kill_source_output(index):
    """Ends one record stream as the server would on a failure; False when it was gone. Spoken
    through the protocol itself (pactl cannot), so that it works on either server."""
    import ctypes
    pa = ctypes.CDLL("libpulse.so.0")
    vp = ctypes.c_void_p
    for name, res, args in (("pa_mainloop_new", vp, []), ("pa_mainloop_get_api", vp, [vp]),
                            ("pa_mainloop_iterate", ctypes.c_int, [vp, ctypes.c_int, vp]),
                            ("pa_mainloop_free", None, [vp]),
                            ("pa_context_new", vp, [vp, ctypes.c_char_p]),
                            ("pa_context_connect", ctypes.c_int, [vp, vp, ctypes.c_int, vp]),
                            ("pa_context_get_state", ctypes.c_int, [vp]),
                            ("pa_context_disconnect", None, [vp]), ("pa_context_unref", None, [vp]),
                            ("pa_context_kill_source_output", vp, [vp, ctypes.c_uint32, vp, vp]),
                            ("pa_operation_unref", None, [vp])):
        getattr(pa, name).restype = res
        getattr(pa, name).argtypes = args
    done = []
    callback = ctypes.CFUNCTYPE(None, vp, ctypes.c_int, vp)(lambda c, ok, u: done.append(ok))
    loop = pa.pa_mainloop_new()
    context = pa.pa_context_new(pa.pa_mainloop_get_api(loop), b"ovra-test")
    deadline = time.monotonic() + 5
    try:
        if pa.pa_context_connect(context, None, 0, None) < 0:
            raise AssertionError("cannot reach the audio server")
        while pa.pa_context_get_state(context) != 4:  # PA_CONTEXT_READY
            if pa.pa_context_get_state(context) in (5, 6) or time.monotonic() > deadline:
                raise AssertionError("cannot reach the audio server")
            pa.pa_mainloop_iterate(loop, 0, None)
            time.sleep(0.001)
        op = pa.pa_context_kill_source_output(context, index, callback, None)
        while op and not done and time.monotonic() < deadline:
            pa.pa_mainloop_iterate(loop, 0, None)
            time.sleep(0.001)
        if op:
            pa.pa_operation_unref(op)
    finally:
        pa.pa_context_disconnect(context)
        pa.pa_context_unref(context)
        pa.pa_mainloop_free(loop)
    return done == [1]


def source_outputs_of(pid, name=None, kind="source-outputs"):
    """Indexes of the record streams (with kind "sink-inputs": the playback streams) that a
    process has open on the private server, only those with the given media name when one is
    given."""
    out = pactl("list", kind)
    header = {"source-outputs": "Source Output #", "sink-inputs": "Sink Input #"}[kind]
    streams, current = {}, None
    for line in out.splitlines():
        line = line.strip()
        if line.startswith(header):
            current = int(line.split("#")[1])
            streams[current] = {}
        elif current is not None and " = " in line:
            key, value = line.split(" = ", 1)
            streams[current][key] = value.strip('"')
    return [i for i, props in streams.items()
            if props.get("application.process.id") == str(pid)
            and (name is None or props.get("media.name") == name)]
