"""What quorlin keeps for the whole process across runs: the registered configuration and the run
in progress.

The run (`_run`) writes it; the descriptor registry (`_io`), the thread helpers, signals and
diagnostics read it.  It lives apart from `_run` so that they can without importing the run.
"""

from __future__ import annotations

import threading
from typing import Any

from quorlin._errors import RunFinishedError


class _Process:
    """Process-wide state: the registered configuration and the run in progress."""

    lock = threading.Lock()
    config: Any = None  # the `_run._Config` of the registered runtime, once there is one
    current: Any = None  # the `_run._RunState` of the run in progress, or None


def _current_run() -> Any:
    """The state of the run in progress; RunFinishedError if there is none."""
    state = _Process.current
    if state is None or state.finished:
        raise RunFinishedError("no quorlin run is in progress")
    return state
