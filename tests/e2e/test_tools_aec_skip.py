"""selftest-aec without the foreign player, with the real binary on the private audio server."""
import unittest

import audio
from tools import run_tool


@unittest.skipUnless(audio.have_server(), "needs the private audio server (scripts/services)")
class SelfTestAECSkipForeign(unittest.TestCase):
    def test_skip_foreign_leaves_the_foreign_phases_out(self):
        status, report, run = run_tool(
            self, ["selftest-aec", "--trials", "1", "--skip-foreign", "--volume", "0.3"],
            timeout=280)
        self.assertEqual(status, 0, report)
        self.assertEqual(report["volume"], 0.3)
        [trial] = report["trialsDetail"]
        self.assertEqual(sorted(trial), ["player.aec", "player.raw", "reference.aec",
                                         "silence.aec", "silence.raw"])
        self.assertEqual(sorted(report["summary"]), ["player", "reference", "silence"])
        self.assertEqual(run.leftovers(), [])


if __name__ == "__main__":
    unittest.main()
