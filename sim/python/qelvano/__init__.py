"""The qelvano evaluation board, simulated, for Python.

The board runs the real firmware image instruction by instruction on a simulated Cortex-M3
with the board's peripherals and the display module; time is simulated and passes only when
the board runs::

    import qelvano
    board = qelvano.Board("build/firmware/qelvano.elf")
    board.run(0.2)
    board.command("touch 0 4")
    assert board.run_until(lambda b: b.picture == 14, timeout=1.0)

Every console command works through Board.command(); errors are the exceptions below, all
derived from qelvano.Error. The pytest plugin is qelvano.pytest_plugin (pytest -p
qelvano.pytest_plugin).
"""

from ._qelvano import (  # noqa: F401
    Board,
    BoardFault,
    CommandError,
    Error,
    ExpectationFailed,
    ImageError,
    Snapshot,
    SnapshotError,
    SymbolError,
)

__all__ = [
    "Board",
    "BoardFault",
    "CommandError",
    "Error",
    "ExpectationFailed",
    "ImageError",
    "Snapshot",
    "SnapshotError",
    "SymbolError",
]
