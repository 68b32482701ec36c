"""The agent's own figures that a road reads from /proc in the source
(tools/migration/migrate.py: parse_agent_sample, summarize_agent_samples)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["CORVANE_SOURCE_DIR"], "tools", "migration"))
import migrate  # noqa: E402

STAT = "812 (corvane-agent) S 1 812 812 0 -1 4194560 900 3 0 0 250 50 7 9 20 0 3 0 100 200000 2500"


class AgentSampleTest(unittest.TestCase):
    def test_one_look(self):
        cases = [
            ("pid 812\nticks 100\n" + STAT + "\nVmHWM:\t   10500 kB\nVmRSS:\t    9000 kB\nPss:                5400 kB\n",
             {"pid": 812, "cpu_s": 3.0, "peak_rss_kb": 10500, "pss_kb": 5400}),
            # A name with blanks and parentheses; another tick rate.
            ("pid 9\nticks 250\n9 (a (b) c) R 1 9 9 0 -1 0 0 0 0 0 500 250 0 0\n",
             {"pid": 9, "cpu_s": 3.0}),
            ("", {}),  # the agent did not run
        ]
        for text, figures in cases:
            self.assertEqual(figures, migrate.parse_agent_sample(text), text)

    def test_the_whole_migration_sums_cpu_and_keeps_the_peaks(self):
        samples = {812: {"cpu_s": 3.0, "peak_rss_kb": 10500, "pss_kb": 5400},
                   900: {"cpu_s": 1.25, "peak_rss_kb": 11000, "pss_kb": 5000}}
        self.assertEqual({"starts_sampled": 2, "cpu_s": 4.25, "peak_rss_kb": 11000, "peak_pss_kb": 5400},
                         migrate.summarize_agent_samples(samples))


if __name__ == "__main__":
    unittest.main()
