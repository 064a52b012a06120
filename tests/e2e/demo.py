"""The demonstration run by scripts/demo: plays the application's part against the real helper."""
import signal
import sys

from peer import Peer, CONTROL


def show(prefix, text):
    print("%-8s %s" % (prefix, text), flush=True)


def main():
    peer = Peer()
    try:
        show("peer", "listening on %s" % peer.path)
        peer.start()
        show("peer", "helper pid %d connected" % peer.proc.pid)

        peer.send_control({"cmd": "ping", "id": 1})
        show("->", 'control {"cmd":"ping","id":1}')
        peer.send_frame(3, b"\x00\x00" * 2400)
        show("->", "playback frame, 4800 bytes of silence")
        for frame in peer.frames_for(0.5):
            show("<-", frame.json() if frame.type == CONTROL else repr(frame))

        show("peer", "sending SIGTERM")
        peer.signal(signal.SIGTERM)
        status = peer.wait(timeout=5)
        show("peer", "helper exited with status %d" % status)
        print("\nhelper log:")
        for line in peer.log_lines():
            print("  " + line)
        return 0 if status == 0 else 1
    finally:
        peer.cleanup()


if __name__ == "__main__":
    sys.exit(main())
