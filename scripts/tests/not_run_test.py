#!/usr/bin/env python3
"""The record of what a run left unrun (scripts/tests/not-run): each kind of
unrun CTest entry is recorded with the reason its output gives, entries that
ran, passing or failing, are not, and the verdict lists them all and fails
only under CI."""
import os
import subprocess
import sys
import tempfile
import unittest

NOT_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "not-run")

# A JUnit report as CTest 3.25 writes it, one entry of each kind.
REPORT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="7" failures="1" disabled="1" skipped="3">
  <testcase name="Vol.*.namespaced" status="notrun">
    <skipped message="SKIP_RETURN_CODE=77"/>
    <system-out>namespaced.sh: Vol.* did not run: this machine refuses the namespaces (unshare: Operation not permitted)
</system-out>
  </testcase>
  <testcase name="Hash.MatchesTheTool" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>Running main() from gtest_main.cc
[ RUN      ] Hash.MatchesTheTool
hashing_test.cpp:245: Skipped
b3sum is not
installed

[  SKIPPED ] Hash.MatchesTheTool (0 ms)
</system-out>
  </testcase>
  <testcase name="Quiet.Case" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>quiet.cpp:1: Skipped

[  SKIPPED ] Quiet.Case (0 ms)
</system-out>
  </testcase>
  <testcase name="Old.Case" status="disabled"><system-out>Disabled</system-out></testcase>
  <testcase name="Gone.Program" status="notrun">
    <skipped message="Unable to find executable"/>
    <system-out>Unable to find executable: /build/gone</system-out>
  </testcase>
  <testcase name="Fine.Case" status="run"><system-out>[  PASSED  ] 1 test.</system-out></testcase>
  <testcase name="Broken.Case" status="fail">
    <failure message="Failed"/>
    <system-out>[  FAILED  ] Broken.Case (1 ms)</system-out>
  </testcase>
</testsuite>
"""


class NotRunTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.ledger = os.path.join(self.folder.name, "not-run.txt")

    def tearDown(self):
        self.folder.cleanup()

    def run_tool(self, *args, ci=None, ledger=True):
        env = {k: v for k, v in os.environ.items() if k not in ("CI", "SORVANE_NOT_RUN")}
        if ci is not None:
            env["CI"] = ci
        if ledger:
            env["SORVANE_NOT_RUN"] = self.ledger
        return subprocess.run([sys.executable, NOT_RUN, *args], env=env, capture_output=True, text=True)

    def recorded(self):
        with open(self.ledger, encoding="utf-8") as ledger:
            return [tuple(line.rstrip("\n").split("\t")) for line in ledger]

    def test_each_unrun_entry_is_recorded_with_the_reason_it_gives(self):
        report = os.path.join(self.folder.name, "report.xml")
        with open(report, "w", encoding="utf-8") as out:
            out.write(REPORT)
        done = self.run_tool("ctest", "C++ tests", report)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.recorded(), [
            ("C++ tests: Vol.*.namespaced", "this machine refuses the namespaces (unshare: Operation not permitted)"),
            ("C++ tests: Hash.MatchesTheTool", "b3sum is not installed"),
            ("C++ tests: Quiet.Case", "it gave no reason"),
            ("C++ tests: Old.Case", "it is disabled"),
            ("C++ tests: Gone.Program", "Unable to find executable: /build/gone"),
        ])
        self.assertIn("Hash.MatchesTheTool did not run: b3sum is not installed", done.stderr)

    def test_an_unreadable_report_is_itself_unrun(self):
        done = self.run_tool("ctest", "C++ tests", os.path.join(self.folder.name, "absent.xml"))
        self.assertEqual(done.returncode, 0)
        [(what, why)] = self.recorded()
        self.assertEqual(what, "C++ tests: the list of entries")
        self.assertIn("cannot be read", why)

    def test_a_report_without_entries_is_a_pass_that_did_not_run(self):
        report = os.path.join(self.folder.name, "empty.xml")
        with open(report, "w", encoding="utf-8") as out:
            out.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                      '<testsuite name="(empty)" tests="0" failures="0" disabled="0" skipped="0">\n</testsuite>\n')
        done = self.run_tool("ctest", "C++ tests", report)
        self.assertEqual(done.returncode, 0, done.stderr)
        [(what, why)] = self.recorded()
        self.assertEqual(what, "C++ tests")
        self.assertIn("it ran no entry", why)

    def test_the_verdict_lists_everything_and_fails_only_under_ci(self):
        for ci, status in ((None, 0), ("false", 0), ("true", 1)):
            with self.subTest(ci=ci):
                open(self.ledger, "w").close()
                self.run_tool("note", "the browser scenarios", "no network\nnamespace")
                self.run_tool("note", "the ramfs pass", "refused")
                done = self.run_tool("verdict", ci=ci)
                self.assertEqual(done.returncode, status, done.stdout)
                self.assertIn("2 did not run:", done.stdout)
                self.assertIn("  - the browser scenarios: no network namespace\n", done.stdout)
                self.assertIn("  - the ramfs pass: refused\n", done.stdout)

    def test_a_failed_pass_fails_the_verdict_which_never_says_all_that_ran_passed(self):
        for unrun in (False, True):
            with self.subTest(unrun=unrun):
                open(self.ledger, "w").close()
                if unrun:
                    self.run_tool("note", "the ramfs pass", "refused")
                done = self.run_tool("verdict", "the C++ tests", "the interface's tests")
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertNotIn("passed", done.stdout)
                self.assertTrue(done.stdout.endswith("test: failed: the C++ tests; the interface's tests\n"),
                                done.stdout)

    def test_a_run_with_nothing_unrun_passes_under_ci(self):
        open(self.ledger, "w").close()
        done = self.run_tool("verdict", ci="true")
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, "test: every test ran\n")

    def test_a_note_without_a_record_is_only_said(self):
        done = self.run_tool("note", "the scenarios", "no devserver", ledger=False)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stderr, "test: the scenarios did not run: no devserver\n")
        self.assertFalse(os.path.exists(self.ledger))

    def test_a_wrong_call_is_refused(self):
        self.assertEqual(self.run_tool("judge").returncode, 2)


if __name__ == "__main__":
    unittest.main()
