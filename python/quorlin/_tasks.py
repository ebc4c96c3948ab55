"""Tasks: the handle on a running coroutine, its evaluation of its cancel scopes, its kick, and
how it is spawned, run to its end (`_task_main`) and named."""

from __future__ import annotations

import math
import sys
import types
from collections.abc import Coroutine
from typing import Any, Generic, TypeVar

from quorlin._cancel_scopes import _AnyCancelled, CancelScope, _cancel_error
from quorlin._errors import TaskCancelledError
from quorlin._fastpath import SteppedCoroutine as _SteppedCoroutine
from quorlin._parking_lot import ParkingLot
from quorlin._slots import _BUDGET, _Slot, checkpoint
from quorlin._state import _current_task, _now, _runtime

T = TypeVar("T")

_FunctionType = types.FunctionType
_CoroutineType = types.CoroutineType

_INF = math.inf
_CANCELLED = (True, -math.inf, None)
_NOT_CANCELLED = (False, math.inf, None)


class Task(Generic[T]):
    """A handle on a running or finished task.

    `await task` waits for the task and returns its result or raises its exception; ``await
    task.wait()`` only waits.  `cancel()` cancels the task alone (its own scope), from any thread.
    """

    __slots__ = (
        "_lock",
        "_slot",
        "_node",
        "_scope",
        "name",
        "_coro",
        "_stepped",
        "_group",
        "_finished",
        "_value",
        "_error",
        "_cancelled",
        "_waiters",
        "_groups",
        "_status",
        "_locks",
        "_budget",
        "__weakref__",
    )

    def __init__(self, coro: Coroutine[Any, Any, T], name: str) -> None:
        # The task's own scope, already active, not yet linked to a parent (see `_attach`).
        scope = CancelScope()
        scope._open_for(self)
        # The task and its own scope share one lock: nothing takes one while holding the other.
        self._lock = scope._lock
        self._scope = self._node = scope
        self._slot: _Slot | None = None
        #: The task's name, for diagnostics.
        self.name = name
        self._coro = coro
        # What the runtime steps: `_task_main` around `coro`, under a lock the task-tree dumps try.
        self._stepped: _SteppedCoroutine | None = None
        self._group: "TaskGroup | None" = None
        self._finished = False
        self._value: Any = None
        self._error: BaseException | None = None
        self._cancelled = False
        self._waiters: ParkingLot | None = None  # made by the first task that waits for this one
        self._groups: "list[TaskGroup] | None" = None  # the open groups it owns, made on first use
        self._status: "TaskStatus[Any] | None" = None
        self._locks: list[Any] | None = None  # the `Lock`s it holds, made on first use
        self._budget = _BUDGET  # only the task itself counts it down (see `_budget_spent`)

    def __repr__(self) -> str:
        if not self._finished:
            state = "parked" if self._slot is not None else "running"
        elif self._cancelled:
            state = "cancelled"
        elif self._error is not None:
            state = f"failed {type(self._error).__name__}"
        else:
            state = "done"
        return f"<Task {self.name!r} {state}>"

    # -- evaluation (called by the task itself, under its lock for parks) --

    def _evaluate(self, deadline: float) -> tuple[bool, float, float | None]:
        """Returns (cancelled, earliest wake-up time, now or None if no clock was needed)."""
        node: CancelScope | None = self._node
        wake_at = deadline
        limits = None
        while node is not None:
            if node._cancel_called:
                return _CANCELLED
            if node._deadline != _INF:
                if limits is None:
                    limits = [node]
                else:
                    limits.append(node)
            if node._shield:
                break
            node = node._parent
        if limits is None:
            if wake_at == _INF:
                return _NOT_CANCELLED
            limits = ()
        now = _now()
        for scope in limits:
            if scope._deadline <= now:
                scope._by_deadline = True
                scope._cancel_called = True
                return True, -math.inf, now
            if scope._deadline < wake_at:
                wake_at = scope._deadline
        return False, wake_at, now

    def _raise_if_cancelled(self) -> None:
        if self._evaluate(math.inf)[0]:
            raise _cancel_error(self)

    def _kick(self) -> None:
        """Wakes the parked task to look at its scopes again.  A task that is cancelled and waits
        on a primitive that keeps its waiters is withdrawn from it here, in the canceller's
        thread: whatever the canceller hands over next (a lock, a permit, an item) goes to another
        waiter.  Other waits (timers, descriptors, thread calls) are withdrawn by the task itself
        when it runs."""
        self._lock.acquire()
        try:
            slot = self._slot
            if slot is not None and not slot.fired:
                # Only a parked task publishes a slot, and its scopes change only while it runs.
                lot = getattr(slot, "withdraw_from", None)
                if lot is not None and self._evaluate(_INF)[0] and lot._withdraw(slot):
                    slot.error = _cancel_error(self)
                    slot.fired = True
                slot.event.set()
        finally:
            self._lock.release()

    # -- outcome --

    def _finish(self, value: Any, error: BaseException | None) -> None:
        """Records the outcome of the task's coroutine (`error` is None if it returned `value`) and
        lets go of what the task held: its locks, its scope, its group, its waiters."""
        locks = self._locks
        if locks:
            # Locks it still holds are broken: their waiters would wait for good.  A broken lock
            # keeps naming its owner; the owner lets go of the list, which would make a cycle.
            self._locks = None
            for lock in locks:
                lock._break(self)
        scope = self._scope
        cancelled = isinstance(error, _AnyCancelled) or (error is None and scope.cancelled_caught)
        self._lock.acquire()
        try:
            self._value = value
            self._error = error
            self._cancelled = cancelled
            self._finished = True
            waiters = self._waiters
        finally:
            self._lock.release()
        self._coro = None  # type: ignore[assignment]
        group = self._group
        # A group child's scope hangs below the group's scope, whose lock the group shares: the
        # group unlinks it as it lets the child go, in the same hold of that lock.
        scope._detach_root(linked=group is None or scope._parent is not group._scope)
        status = self._status
        if status is not None:
            status._child_finished(self)
        if group is not None:
            group._child_finished(self, None if cancelled else error)
        if waiters is not None:
            waiters.unpark_all()

    def _waiter_lot(self) -> ParkingLot:
        """The lot where tasks wait for this one to finish; made on first use."""
        with self._lock:
            waiters = self._waiters
            if waiters is None:
                waiters = self._waiters = ParkingLot()
            return waiters

    def done(self) -> bool:
        """True once the task has finished (returned, raised or was cancelled)."""
        return self._finished

    def cancelled(self) -> bool:
        """True if the task finished because it was cancelled."""
        return self._finished and self._cancelled

    def result(self) -> T:
        """The task's return value; raises its exception, or TaskCancelledError if it was cancelled."""
        if not self._finished:
            raise RuntimeError(f"task {self.name!r} has not finished")
        if self._cancelled:
            raise TaskCancelledError(f"task {self.name!r} was cancelled")
        if self._error is not None:
            raise self._error
        return self._value

    def exception(self) -> BaseException | None:
        """The exception the task raised, or None; raises TaskCancelledError if it was cancelled."""
        if not self._finished:
            raise RuntimeError(f"task {self.name!r} has not finished")
        if self._cancelled:
            raise TaskCancelledError(f"task {self.name!r} was cancelled")
        return self._error

    def cancel(self) -> None:
        """Cancels this task alone; safe to call from any thread."""
        self._scope.cancel()

    async def wait(self) -> None:
        """Waits until the task has finished, without raising its error.  Cancellable."""
        if not await self._waiter_lot()._park_unless(self.done):
            await checkpoint()

    def __await__(self):
        return self._await_result().__await__()

    async def _await_result(self) -> T:
        await self.wait()
        return self.result()


async def _task_main(task: Task[Any]) -> None:
    # The native core runs this in a copy of the spawner's context; the copy becomes the task's.
    _current_task.set(task)
    value: Any = None
    error: BaseException | None = None
    try:
        value = await task._coro
    except _AnyCancelled as exc:
        # The task's own scope catches the `Cancelled` that `Task.cancel()` causes.
        scope = task._scope
        if task._node is scope and scope._cancel_called:
            scope.cancelled_caught = True
        else:
            error = exc
    except BaseException as exc:  # noqa: BLE001 - everything a task raises is its outcome
        error = exc
    try:
        task._finish(value, error)
    except BaseException as exc:  # noqa: BLE001 - a bug here must not print as a coroutine error
        sys.unraisablehook(_unraisable(exc, task))
    # A failed task's traceback holds this frame, and the task holds its error: without these
    # locals the two make no reference cycle.
    task = error = value = scope = None  # type: ignore[assignment]


def _unraisable(exc: BaseException, obj: object, message: str = "quorlin internal error") -> Any:
    """What `sys.unraisablehook` takes, for an error of the package's own code about `obj`."""
    return types.SimpleNamespace(
        exc_type=type(exc), exc_value=exc, exc_traceback=exc.__traceback__, err_msg=message, object=obj
    )


def _task_name(fn: Any, name: str | None) -> str:
    if name is not None:
        return str(name)
    if type(fn) is _FunctionType:
        return fn.__qualname__
    fn = getattr(fn, "func", fn)  # functools.partial
    for attr in ("__qualname__", "__name__"):
        value = getattr(fn, attr, None)
        if isinstance(value, str):
            return value
    return repr(fn)


def _make_coroutine(fn: Any, args: tuple[Any, ...]) -> Coroutine[Any, Any, Any]:
    if type(fn) is _FunctionType:
        coro = fn(*args)
        if type(coro) is _CoroutineType:
            return coro
    elif isinstance(fn, Coroutine):
        if args:
            raise TypeError("arguments were given along with a coroutine object")
        return fn
    else:
        coro = fn(*args)
    return _checked_coroutine(fn, coro)


def _checked_coroutine(fn: Any, coro: Any) -> Coroutine[Any, Any, Any]:
    """`coro`, returned by `fn`, if it is a coroutine; otherwise closes it and raises TypeError."""
    if not isinstance(coro, Coroutine):
        if hasattr(coro, "close"):
            coro.close()
        raise TypeError(f"{fn!r} did not return a coroutine; pass an async function")
    return coro


def _spawn(coro: Coroutine[Any, Any, Any], name: str, parent: CancelScope | None) -> Task[Any]:
    task: Task[Any] = Task(coro, name)
    task._scope._attach(parent)
    return task


def _launch(task: Task[Any]) -> None:
    runtime = _runtime()
    stepped = task._stepped = _SteppedCoroutine(_task_main(task))
    runtime._spawn_coro(stepped)
