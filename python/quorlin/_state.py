"""Process and run state: the registered runtime and its clock, and who is running the calling code.

Every other module of the package may import this one; it imports nothing of the package.  (The
configuration and the run in progress are `_process`'s, which needs the package's errors.)
"""

from __future__ import annotations

import contextvars
import threading
from typing import Any

_current_task: contextvars.ContextVar["Task[Any] | None"] = contextvars.ContextVar("quorlin.current_task", default=None)

# The registered runtime, set once by the first run (see _run.py).
_runtime_box: list[Any] = [None]


def _runtime() -> Any:
    runtime = _runtime_box[0]
    if runtime is None:
        raise RuntimeError("no quorlin run has been started in this process")
    return runtime


def _now() -> float:
    return _runtime()._clock / 1e6


def current_time() -> float:
    """Returns the runtime clock in seconds (monotonic; the origin is the runtime's creation)."""
    return _now()


def current_task() -> "Task[Any]":
    """Returns the task that is running the calling code; raises RuntimeError outside a task."""
    task = _current_task.get()
    if task is None:
        raise RuntimeError("this must be called from inside a quorlin task")
    return task


def _current_task_or_none() -> "Task[Any] | None":
    return _current_task.get()


# Set inside calls made by `to_thread.run_sync`: their threads may block.
_thread_origin: contextvars.ContextVar[Any] = contextvars.ContextVar("quorlin.thread_origin", default=None)


def _running_task_code() -> bool:
    """True when the caller is task code on a worker thread.

    Threads started with `threading.Thread` inherit a copy of the starter's context (and so its
    current task) on the free-threaded build; they are not task code.  The runtime's own threads
    are not `threading.Thread`s, and blocking-pool threads are marked by `_thread_origin`.
    """
    return (
        _current_task.get() is not None
        and _thread_origin.get() is None
        and isinstance(threading.current_thread(), threading._DummyThread)
    )
