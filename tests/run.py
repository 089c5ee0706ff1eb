"""Runs one module of tests against the programs of a build.

Usage: run.py BUILD-DIR MODULE[.CLASS[.TEST]]

Exits with 77 if a test was skipped, except in CI, where that is a failure.
"""

import os
import sys
import unittest

os.environ["VELMORA_BUILD_DIR"] = os.path.abspath(sys.argv[1])
result = unittest.TextTestRunner(verbosity=2).run(
    unittest.defaultTestLoader.loadTestsFromName(sys.argv[2])
)
if not result.wasSuccessful() or not (result.testsRun or result.skipped):
    sys.exit(1)
if result.skipped:
    sys.exit(1 if os.environ.get("CI") else 77)
