"""pytest fixtures for the simulated board; enable with ``pytest -p qelvano.pytest_plugin``.

Fixtures (each gives a ``qelvano.Board``; use one of them per test):

``board``
    The board with the firmware up: booted from power-on until the menu is shown and the
    display link has gone quiet.
``menu_page``, ``text_pad_page``, ``clock_page``, ``slides_page``, ``io_page``
    The board on that page, just after the firmware has painted it.

Each state is reached once per session and saved; every test then starts from it by a
restore of the snapshot (a fraction of a millisecond), so a test sees nothing of another.

Options: ``--qelvano-elf PATH`` (the image; default the QELVANO_ELF variable, otherwise
build/firmware/qelvano.elf under the root directory), ``--qelvano-artifacts DIR`` (where the
screens of failed tests go; default a folder qelvano under pytest's temporary directory),
``--qelvano-events N`` (how many of the last events a failure report shows; 40).

When a test that used one of the fixtures fails, its report gets the last events and the path
of a PNG of the screen as it was at the failure (also as the property ``qelvano_screen`` of the
test case in --junitxml).
"""

import os
import re
from pathlib import Path

import pytest

import qelvano

# How each page is reached from the menu: the tap on its button and the picture it shows.
PAGES = {
    "menu": (None, 0),
    "text_pad": ("tap 120 360", 1),
    "clock": ("tap 300 360", 3),
    "slides": ("tap 500 360", 5),
    "io": ("tap 690 360", 14),
}


def pytest_addoption(parser):
    group = parser.getgroup("qelvano", "the simulated qelvano board")
    group.addoption("--qelvano-elf", metavar="PATH", default=None,
                    help="firmware image for the board fixtures (default: $QELVANO_ELF or "
                         "build/firmware/qelvano.elf under the root directory)")
    group.addoption("--qelvano-artifacts", metavar="DIR", default=None,
                    help="where the screens of failed tests are written")
    group.addoption("--qelvano-events", metavar="N", type=int, default=40,
                    help="how many of the last events a failure report shows (default 40)")


def _image(config):
    given = config.getoption("--qelvano-elf") or os.environ.get("QELVANO_ELF")
    if given:
        return given
    return str(Path(str(config.rootpath)) / "build" / "firmware" / "qelvano.elf")


class _Boards:
    """One board for the session and the snapshots of the states the fixtures start from."""

    def __init__(self, image):
        self.image = image
        self._board = None
        self._states = {}

    @property
    def board(self):
        if self._board is None:
            self._board = qelvano.Board(self.image)
        return self._board

    def state(self, page):
        if page not in self._states:
            b = self.board
            if page == "booted":
                b.reset()
                b.command("wait ready")
            else:
                b.restore(self.state("booted"))
                tap, picture = PAGES[page]
                if tap:
                    b.command(tap)
                    b.command("expect picture %d" % picture)
                    b.command("wait ready")
            self._states[page] = b.save()
        return self._states[page]

    def start(self, request, page):
        if getattr(request.node, "_qelvano_board", None) is not None:
            pytest.fail("one qelvano board fixture per test: they share one board", pytrace=False)
        state = self.state(page)
        self.board.restore(state)
        request.node._qelvano_board = self.board
        return self.board


@pytest.fixture(scope="session")
def qelvano_boards(pytestconfig):
    """The session's board and its saved starting states (used by the other fixtures)."""
    return _Boards(_image(pytestconfig))


@pytest.fixture
def board(request, qelvano_boards):
    """A board with the firmware up, the menu shown and the display link quiet."""
    return qelvano_boards.start(request, "booted")


@pytest.fixture
def menu_page(request, qelvano_boards):
    """The board on the menu (picture 0)."""
    return qelvano_boards.start(request, "menu")


@pytest.fixture
def text_pad_page(request, qelvano_boards):
    """The board on the text pad (picture 1)."""
    return qelvano_boards.start(request, "text_pad")


@pytest.fixture
def clock_page(request, qelvano_boards):
    """The board on the clock page (picture 3)."""
    return qelvano_boards.start(request, "clock")


@pytest.fixture
def slides_page(request, qelvano_boards):
    """The board on the slideshow (picture 5 first)."""
    return qelvano_boards.start(request, "slides")


@pytest.fixture
def io_page(request, qelvano_boards):
    """The board on the I/O page (picture 14)."""
    return qelvano_boards.start(request, "io")


def _artifacts(config):
    given = config.getoption("--qelvano-artifacts")
    if given:
        path = Path(given)
    else:
        path = config._tmp_path_factory.getbasetemp() / "qelvano"
    path.mkdir(parents=True, exist_ok=True)
    return path


def _event_lines(board, count):
    events = board.events()[-count:] if count > 0 else []
    if not events:
        return "(no events since the test's start)"
    return "\n".join("%12.6f s  %s" % (e["time"], e["text"]) for e in events)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    board = getattr(item, "_qelvano_board", None)
    if board is None or not report.failed or report.when == "teardown":
        return
    count = item.config.getoption("--qelvano-events")
    try:
        report.sections.append(("qelvano: the last events", _event_lines(board, count)))
        # The file's and the test's names, whatever the root directory is.
        name = re.sub(r"[^A-Za-z0-9_.-]+", "_", "%s.%s" % (Path(str(item.path)).stem, item.name)).strip("_") + ".png"
        screen = _artifacts(item.config) / name
        screen.write_bytes(board.screen_png())
        report.sections.append(("qelvano: the screen", "%s (at %.6f s, picture %s)"
                                % (screen, board.time, board.picture)))
        # --junitxml takes the properties from the teardown's report, made from the item.
        item.user_properties.append(("qelvano_screen", str(screen)))
    except qelvano.Error as e:
        # The board is in use by another thread: the report goes on without the extras.
        report.sections.append(("qelvano", "no events or screen: %s" % e))


def pytest_runtest_teardown(item):
    if hasattr(item, "_qelvano_board"):
        item._qelvano_board = None
