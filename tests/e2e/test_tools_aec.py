"""selftest-aec with the real binary on the private audio server, whose microphone hears the
speakers through a 20 ms loopback standing in for the room."""
import unittest

import audio
from tools import run_tool

PHASES = ["silence.raw", "silence.aec", "foreign.raw", "foreign.aec", "player.raw", "player.aec",
          "reference.aec"]


@unittest.skipUnless(audio.have_server(), "needs the private audio server (scripts/services)")
class SelfTestAEC(unittest.TestCase):
    def test_one_trial_cancels_every_source(self):
        status, report, run = run_tool(self, ["selftest-aec", "--trials", "1"], timeout=280)
        self.assertEqual(status, 0, report)
        self.assertIs(report["ok"], True)
        self.assertNotIn("warning", report)
        self.assertEqual(report["defaultOutputKind"], "speakers")
        self.assertEqual(report["defaultInput"], "ovra_mic")
        self.assertEqual((report["trials"], report["volume"]), (1, 0.5))
        self.assertGreater(report["clipSeconds"], 5)
        [trial] = report["trialsDetail"]
        self.assertEqual(sorted(trial), sorted(PHASES))
        for phase in PHASES:
            self.assertIn("referenceCorrelation", trial[phase])
        # The room echo is there raw, and the canceller removes it from all three sources.
        self.assertGreater(trial["player.raw"]["referenceCorrelation"], 0.3)
        self.assertEqual(trial["silence.raw"]["dbfs"], -120)
        summary = report["summary"]
        self.assertEqual(sorted(summary), ["foreign", "player", "reference", "silence"])
        for source in ["foreign", "player", "reference"]:
            with self.subTest(source=source):
                self.assertGreater(summary[source]["echoReductionDb"], 15, summary[source])
                self.assertEqual(len(summary[source]["echoReductionDbAll"]), 1)
        self.assertEqual(summary["reference"]["rawPhaseDbfs"], trial["player.raw"]["dbfs"])
        self.assertEqual(run.leftovers(), [])


if __name__ == "__main__":
    unittest.main()
