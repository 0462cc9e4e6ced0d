"""How long the plugin's page fixtures take to give a test its board.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/python/fixture_restore.py [IMAGE]
Prints, per page, the restore of its saved state (the fixture's work) after a test-like run
that changed the board (a tap and 50 ms), the same from bytes, and the setup time pytest
measures for tests that ask for io_page and each toggle a lamp.
"""

import os
import sys
import tempfile
import time

import pytest

import qelvano
from qelvano.pytest_plugin import PAGES, _Boards

ROUNDS = 200


def restore_time(board, state, rounds):
    """Mean time of board.restore(state) after a tap and 50 ms changed the board."""
    total = 0.0
    for _ in range(rounds):
        board.restore(state)
        board.tap(111, 190)
        board.run(0.05)
        start = time.perf_counter()
        board.restore(state)
        total += time.perf_counter() - start
    return total / rounds


class _SetupTimes:
    def __init__(self):
        self.times = []

    def pytest_runtest_logreport(self, report):
        if report.when == "setup" and report.passed:
            self.times.append(report.duration)


def main():
    image = sys.argv[1] if len(sys.argv) > 1 else "build/firmware/qelvano.elf"
    boards = _Boards(image)
    board = boards.board
    print("page       restore (Snapshot)   restore (bytes)   snapshot size")
    for page in ["booted"] + list(PAGES):
        state = boards.state(page)
        board.restore(state)
        snap = board.save()
        data = bytes(snap)
        fast = restore_time(board, snap, ROUNDS)
        slow = restore_time(board, data, ROUNDS // 10)
        print("%-10s %10.1f us %16.2f ms %12d B" % (page, fast * 1e6, slow * 1e3, len(data)))

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "test_setup.py")
        with open(path, "w") as f:
            f.write("import pytest\n\n@pytest.mark.parametrize('n', range(200))\n"
                    "def test_io(io_page, n):\n    io_page.tap(111, 190)\n    io_page.command('expect lamp 1 on')\n")
        times = _SetupTimes()
        code = pytest.main(["-q", "-p", "no:cacheprovider", "-W", "ignore::pytest.PytestAssertRewriteWarning",
                            "-p", "qelvano.pytest_plugin",
                            "--qelvano-elf", image, path], plugins=[times])
        if code != 0:
            sys.exit("the pytest run failed")
        later = sorted(times.times[1:])  # the first also boots and reaches the page once
        print("io_page fixture setup in pytest: first %.1f ms (boot and page, once), then median %.1f us, "
              "max %.1f us over %d tests" % (times.times[0] * 1e3, later[len(later) // 2] * 1e6,
                                             later[-1] * 1e6, len(later)))


if __name__ == "__main__":
    main()
