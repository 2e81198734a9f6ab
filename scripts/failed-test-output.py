"""Prints again, after CTest's summary, what each failed test printed: CTest shows a failed test's
output where it ended, which in a long parallel run is far above the summary that a CI page keeps.
For an end-to-end scenario the scenario's own lines come first and only the end of each node log.

Usage: failed-test-output.py BUILD/Testing/Temporary/LastTest.log
"""

import re
import sys

OWN_LINES = 80
NODE_LOG_LINES = 15


def tests(text):
    """(name, status line, output lines) of each test in a LastTest.log."""
    for block in re.split(r"\n(?=\d+/\d+ Testing: )", text):
        head = re.match(r"\d+/\d+ Testing: (\S+)", block)
        body = re.search(r"\nOutput:\n-+\n(.*?)<end of output>\n(.*)", block, re.S)
        if not head or not body:
            continue
        status = next((line for line in body.group(2).splitlines() if line.startswith("Test ") and not line.startswith("Test time")), "")
        yield head.group(1), status, body.group(1).splitlines()


def shortened(lines):
    """The test's own lines (their end), then the last lines of each node log it printed."""
    parts = [[]]
    for line in lines:
        if line.startswith("----- last lines of "):
            parts.append([])
        parts[-1].append(line)
    shown = parts[0][-OWN_LINES:]
    for node_log in parts[1:]:
        shown += node_log[:1] + node_log[1:][-NODE_LOG_LINES:]
    return shown


def main():
    with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
        text = f.read()
    for name, status, lines in tests(text):
        # A test skipped by its own verdict is logged as passed "for a reason": not a failure.
        if "Passed" in status or "Pass Reason" in status or "Skipped" in status:
            continue
        print(f"===== {name}: {status or 'no status'} =====")
        print("\n".join(shortened(lines)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
