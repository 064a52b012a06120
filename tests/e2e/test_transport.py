import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from peer import Peer, helper_path

USAGE_LINES = 10


class SocketModeEnds(unittest.TestCase):
    def setUp(self):
        self.peer = Peer()

    def tearDown(self):
        self.peer.cleanup()

    def assertClosedWith(self, reason):
        status = self.peer.wait(timeout=2.0)
        self.assertEqual(status, 0, self.peer.stderr())
        closing = [l for l in self.peer.log_lines() if "socket closed" in l]
        self.assertEqual(len(closing), 1, self.peer.stderr())
        self.assertRegex(closing[0], r"^\[OvraDavazAzuzed\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO "
                         + "socket closed \\(" + reason + "\\); exiting$")
        self.assertEqual(self.peer.stdout(), "")

    def test_peer_close(self):
        self.peer.start()
        self.peer.close()
        self.assertClosedWith("peer closed")

    def test_oversized_header(self):
        self.peer.start()
        self.peer.send(b"\x00\x80\x00\x01\x01")
        self.assertClosedWith(r"protocol error: payloadTooLarge\(8388609\)")
        # The helper shut the socket down: after what it sent before ("ready" at most), the
        # peer sees end of file.
        frame = self.peer.recv_frame(timeout=2.0)
        if frame is not None:
            self.assertEqual(frame.json()["event"], "ready")
            frame = self.peer.recv_frame(timeout=2.0)
        self.assertIsNone(frame)

    def test_partial_frame_waits_for_the_rest(self):
        self.peer.start()
        self.assertEqual(self.peer.recv_control()["event"], "ready")
        self.peer.send(b"\x00\x00\x00\x04\x07ab")
        self.assertEqual(self.peer.frames_for(0.3), [])
        self.assertIsNone(self.peer.proc.poll())
        self.peer.send(b"cd")
        self.assertEqual(self.peer.recv_control()["message"], "unexpected frame type 7")
        self.peer.close()
        self.assertClosedWith("peer closed")

    def test_sigterm_and_a_second_signal(self):
        self.peer.start()
        time.sleep(0.1)
        self.peer.signal(signal.SIGTERM)
        self.peer.signal(signal.SIGINT)
        self.assertClosedWith("signal (15|2)")

    def test_sigint(self):
        self.peer.start()
        time.sleep(0.1)
        self.peer.signal(signal.SIGINT)
        self.assertClosedWith("signal 2")


class ConnectFailures(unittest.TestCase):
    def run_helper(self, args, timeout=5.0):
        return subprocess.run([helper_path()] + args, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)

    def assertConnectFailed(self, result, message):
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^\[OvraDavazAzuzed\] \S+Z ERROR ipc: ")
        self.assertIn(message, lines[0])

    def test_path_too_long(self):
        self.assertConnectFailed(self.run_helper(["--socket", "/tmp/" + "x" * 99]),
                                 "socket path longer than 103 bytes")

    def test_missing_socket(self):
        path = "/tmp/ovra-missing-%d.sock" % os.getpid()
        self.assertConnectFailed(self.run_helper(["--socket", path]),
                                 "connect(%s): No such file or directory" % path)

    def test_refused_connect(self):
        d = tempfile.mkdtemp(prefix="ovra-refused-")
        path = os.path.join(d, "s")
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(path)
        s.close()  # the file stays, nobody listens
        self.assertConnectFailed(self.run_helper(["--socket", path]), "Connection refused")

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run a peer as another user")
    def test_other_users_socket_is_refused(self):
        d = tempfile.mkdtemp(prefix="ovra-other-")
        os.chmod(d, 0o777)
        path = os.path.join(d, "s")
        script = ("import socket,sys,time\n"
                  "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM);s.bind(sys.argv[1]);s.listen(1)\n"
                  "print('ready',flush=True);s.settimeout(10);c,_=s.accept();time.sleep(5)\n")

        def drop():
            os.setgid(65534)
            os.setuid(65534)

        # A system interpreter: one under /root would not be readable by that user.
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        listener = subprocess.Popen([python, "-c", script, path], stdout=subprocess.PIPE,
                                    preexec_fn=drop)
        try:
            self.assertEqual(listener.stdout.readline().strip(), b"ready")
            self.assertConnectFailed(self.run_helper(["--socket", path]), "runs as uid 65534")
        finally:
            listener.kill()
            listener.wait()


class CommandLine(unittest.TestCase):
    def run_helper(self, args):
        return subprocess.run([helper_path()] + args, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=5)

    def test_usage(self):
        for args in ([], ["no-such-tool"], ["--socket", "--open"], ["--socket"]):
            r = self.run_helper(args)
            self.assertEqual(r.returncode, 64, args)
            self.assertEqual(r.stdout, b"", args)
            self.assertTrue(r.stderr.startswith(b"usage:\n"), args)
            self.assertEqual(len(r.stderr), 918, args)  # the text and one line feed
            self.assertEqual(r.stderr.count(b"\n"), USAGE_LINES, args)

    def test_socket_wins_over_a_command_word(self):
        r = self.run_helper(["list-devices", "--socket", "/tmp/" + "y" * 120])
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"socket path longer than 103 bytes", r.stderr)


if __name__ == "__main__":
    unittest.main()
