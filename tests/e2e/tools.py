"""Runs the helper's command-line tools and reads their one-line reports."""
import json
import os
import shutil
import subprocess
import tempfile
import time

from peer import helper_path


class ToolRun:
    """One run of a tool with a private temporary directory, so that a working folder left
    behind is seen."""

    def __init__(self, args, env=None):
        self.tmp = tempfile.mkdtemp(prefix="ovra-tools-e2e-")
        full = dict(os.environ)
        full["TMPDIR"] = self.tmp
        full.update(env or {})
        self.out_path = os.path.join(self.tmp, "stdout")
        self.err_path = os.path.join(self.tmp, "stderr")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([helper_path()] + args, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, env=full)

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("tool did not exit within %.0f s" % timeout)

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode()

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def report(self):
        """The one JSON line on standard output: nothing else may be there."""
        text = self.stdout()
        assert text.endswith("\n") and text.count("\n") == 1, repr(text[:500])
        return json.loads(text)

    def leftovers(self):
        """What the tool left in its temporary directory besides our two files."""
        return sorted(set(os.listdir(self.tmp)) - {"stdout", "stderr"})

    def children(self):
        """Process ids whose parent is the tool."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == self.proc.pid:
                found.append(int(entry))
        return found

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


def run_tool(test, args, timeout=60, env=None):
    """Runs a tool to its end; returns (status, report, run). Cleans up with the test."""
    run = ToolRun(args, env)
    test.addCleanup(run.cleanup)
    status = run.wait(timeout)
    return status, run.report(), run


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)
