"""Self-test of the bench report's judging: a row is met only when both sides measured the same work."""
import math
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402


def times(p50, p99=None, n=100, **more):
    return dict({"p50": p50, "p99": p50 if p99 is None else p99, "max": max(p50, p99 or p50), "n": n}, **more)


def value(v):
    return {"value": v, "unit": "%"}


def row(hub, floor, target):
    return {"id": "x", "path": "a path", "hub": hub, "floor": floor, "floor_name": "floor", "target": target}


class JudgeTest(unittest.TestCase):
    def test_rows_that_measured_no_work_are_not_measured(self):
        cases = [
            ("negative ratio (slopes of opposite sign)", row(value(-0.62), value(0.14), "<= 1.10x floor")),
            ("negative floor", row(value(0.15), value(-0.14), "<= 1.3x floor")),
            ("zero floor", row(times(0.4), times(0.0), "p50 <= 50x floor")),
            ("zero hub", row(times(0.0), times(0.4), "p50 <= 50x floor")),
            ("hub side missing", row(None, times(0.4), "p50, p99 <= 6x floor")),
            ("floor side missing", row(times(0.4), None, "p50, p99 <= 6x floor")),
            ("no samples", row(times(0.4, n=0), times(0.4), "p50 <= 3x floor")),
            ("side flagged as measuring no work", row(value(0.15), dict(value(0.14), no_work=True), "<= 1.10x floor")),
            ("statistic missing", row(times(0.4), {"value": 0.2}, "p99 <= 2x floor")),
            ("margin goal, zero floor", row(times(116), times(0), "p50 <= floor + 150 ms")),
            ("no pairs", dict(row(times(1.0), times(1.0), "<= 2.5x floor"), pair_ratio=None)),
        ]
        for what, r in cases:
            with self.subTest(what):
                self.assertIs(report.judge(r), report.NOT_MEASURED)

    def test_measured_rows_are_judged_on_their_goal(self):
        cases = [
            ("ratio under the goal", row(times(0.3), times(0.1), "p50 <= 3x floor"), True),
            ("ratio over the goal", row(times(0.31), times(0.1), "p50 <= 3x floor"), False),
            ("each statistic named", row(times(0.2, 0.7), times(0.1, 0.1), "p50, p99 <= 6x floor"), False),
            ("one-value row", row(value(1.05), value(1.0), "<= 1.10x floor"), True),
            ("rate row judged on time", row(times(1.3), times(1.0), "rate >= 0.8x floor (time <= 1.25x)"), False),
            ("margin", row(times(116), times(4), "p50 <= floor + 150 ms"), True),
            ("information after the goal", row(times(0.2), times(0.1), "p50 <= 3x floor; was p50 < 1 ms"), True),
            ("no goal", row(times(0.2), times(0.1), "-"), None),
            ("no goal, a side missing", row(None, times(0.1), "information"), None),
            # The medians' ratio would be 1.0x; each pair's ratio is over the goal.
            (
                "pairs judged on their ratios",
                dict(row(times(1.0), times(1.0), "<= 2.5x floor"), pair_ratio=times(2.6)),
                False,
            ),
            ("pairs under the goal", dict(row(times(3.0), times(1.0), "<= 2.5x floor"), pair_ratio=times(2.1)), True),
        ]
        for what, r, expected in cases:
            with self.subTest(what):
                self.assertIs(report.judge(r), expected)

    def test_summary_counts_rows_not_measured_as_not_met_and_names_them(self):
        rows = [
            dict(row(times(0.2), times(0.1), "p50 <= 3x floor"), id="1a"),
            dict(row(times(0.5), times(0.1), "p50 <= 3x floor"), id="1b"),
            dict(row(value(-4.4), value(1.0), "<= 1.3x floor"), id="29s"),
            dict(row(None, times(0.1), "p50 <= 3x floor"), id="3b"),
            dict(row(times(0.2), times(0.1), "-"), id="2a"),
        ]
        self.assertEqual(
            report.summary(rows), "Goals met: 1 of 4 judged rows; not met: 1b, 29s (not measured), 3b (not measured)"
        )
        self.assertIn("| **not measured** |", report.table(rows))

    def test_figures_that_are_not_numbers_are_not_measured(self):
        nan = math.nan
        cases = [
            ("hub median not a number", row(times(nan), times(0.1), "p50 <= 3x floor")),
            ("floor median not a number", row(times(0.2), times(nan), "p50 <= 3x floor")),
            ("one-value row not a number", row(value(nan), value(1.0), "<= 1.10x floor")),
            ("margin of a hub not a number", row(times(nan), times(4), "p50 <= floor + 150 ms")),
            ("infinite hub", row(times(math.inf), times(4), "p50 <= floor + 150 ms")),
            ("pairs' ratio not a number", dict(row(times(1.0), times(1.0), "<= 2.5x floor"), pair_ratio=times(nan))),
            ("sample count written as null", row(times(0.2, n=None), times(0.1), "p50 <= 3x floor")),
        ]
        for what, r in cases:
            with self.subTest(what):
                self.assertIs(report.judge(r), report.NOT_MEASURED)
                self.assertIn("| **not measured** |", report.table([r]))

    def test_every_statistic_a_goal_names_is_judged(self):
        cases = [
            # A median far over the margin beside a p99 within it.
            ("margin, median over", row(times(300, 60), times(3, 5), "p50, p99 <= floor + 70 ms"), False),
            ("margin, p99 over", row(times(60, 300), times(3, 5), "p50, p99 <= floor + 70 ms"), False),
            ("margin, both within", row(times(60, 70), times(3, 5), "p50, p99 <= floor + 70 ms"), True),
            ("p95 margin over", row(times(60, p95=200), times(4, p95=5), "p95 <= floor + 70 ms"), False),
            ("p95 margin within", row(times(60, p95=70), times(4, p95=5), "p50, p95 <= floor + 70 ms"), True),
            ("p95 ratio over", row(times(0.1, p95=0.5), times(0.1, p95=0.1), "p95 <= 2x floor"), False),
            ("max ratio over", row(times(0.1, 0.1, max=0.5), times(0.1), "p50, max <= 2x floor"), False),
        ]
        for what, r, expected in cases:
            with self.subTest(what):
                self.assertIs(report.judge(r), expected)

    def test_a_statistic_the_row_did_not_write_is_not_measured(self):
        for target in ("p95 <= floor + 70 ms", "p50, p95 <= floor + 130 ms", "p95 <= 2x floor"):
            with self.subTest(target):
                self.assertIs(report.judge(row(times(60), times(4), target)), report.NOT_MEASURED)

    def test_goals_this_cannot_read_are_named_as_not_judged(self):
        targets = [
            "p50 within 150 ms of the floor",
            "p50 <= 3x floor, p99 within 2 ms",
            "p50 <= floor + 1 s",
            "p50 >= 3x floor",
        ]
        for target in targets:
            with self.subTest(target):
                self.assertIs(report.judge(row(times(0.2), times(0.1), target)), report.NOT_JUDGED)
        rows = [
            dict(row(times(0.2), times(0.1), "p50 <= 3x floor"), id="1a"),
            dict(row(times(0.2), times(0.1), "p50 within 150 ms of the floor"), id="28"),
            dict(row(times(0.2), times(0.1), "information; the goal is on the slope"), id="29a"),
        ]
        self.assertEqual(report.summary(rows), "Goals met: 1 of 1 judged rows; not judged (goal not readable): 28")
        self.assertIn("| **not judged** |", report.table(rows))

    def test_the_table_shows_the_figures_judged(self):
        r = row(times(116, p95=120), times(4, p95=6), "p50, p95 <= floor + 130 ms")
        self.assertIn("| p50 +112 ms, p95 +114 ms | yes |", report.table([r]))
        r = row(times(0.3, 0.4), times(0.1, 0.1), "p50 <= 3x floor, p99 <= 4x floor")
        self.assertIn("| p50 3.00x, p99 4.00x | yes |", report.table([r]))

    def test_misread_samples_are_said_beside_the_verdict(self):
        r = dict(row(times(116, p95=120), times(4, p95=6), "p50, p95 <= floor + 130 ms"), misread=2)
        self.assertIn("yes (2 misread samples refused)", report.table([r]))

    def test_a_row_measured_again_says_so(self):
        r = dict(row(value(1.0), value(1.0), "<= 1.10x floor"), measured_again="a bare ffmpeg ended")
        self.assertIn("yes (measured again)", report.table([r]))


if __name__ == "__main__":
    unittest.main()
