"""Task groups (nurseries): children that run below one cancel scope and are waited for together;
`TaskGroup.start` and its `TaskStatus`; and `gather`."""

from __future__ import annotations

import math
import threading
from collections.abc import Awaitable, Callable
from typing import Any, Generic, TypeVar

from quorlin._cancel_scopes import _AnyCancelled, CancelScope, _cancel_error, _link, _safe_repr, _unlink
from quorlin._errors import Cancelled
from quorlin._slots import _Slot, _wait_uncancellable, checkpoint_if_cancelled
from quorlin._state import current_task
from quorlin._tasks import Task, _launch, _make_coroutine, _spawn, _task_name

T = TypeVar("T")


class TaskStatus(Generic[T]):
    """Handed to a task started with `TaskGroup.start`; call `started(value)` once it is ready."""

    __slots__ = ("_group", "_task", "_lock", "_state", "_value", "_slot")

    def __init__(self, group: TaskGroup) -> None:
        self._group = group
        self._task: Task[Any] | None = None
        self._lock = threading.Lock()
        self._state = 0  # 0 starting, 1 started, 2 child finished first
        self._value: Any = None
        self._slot: _Slot | None = None

    def started(self, value: T | None = None) -> None:
        """Reports that the task is ready; `start()` then returns `value` and the task moves into
        the group."""
        task = self._task
        with self._lock:
            if self._state != 0 or task is None:
                raise RuntimeError("started() was already called")
            self._state = 1
            self._value = value
            slot = self._slot
        self._group._adopt(task)
        if slot is not None:
            slot.fire()

    def _child_finished(self, task: Task[Any]) -> None:
        with self._lock:
            if self._state != 0:
                return
            self._state = 2
            slot = self._slot
        if slot is not None:
            slot.fire()


class _NoStatus:
    """The `task_status` default for functions that may also be run with `start_soon`."""

    def started(self, value: object = None) -> None:
        return None


TASK_STATUS_IGNORED: Any = _NoStatus()


class TaskGroup:
    """A nursery: ``async with TaskGroup() as tg:`` runs child tasks and waits for all of them.

    The first child that fails cancels the group; on exit the group raises an ExceptionGroup of
    every failure (`Cancelled` is not a failure).  Children may run in parallel on every worker.
    """

    __slots__ = ("_lock", "_scope", "_live", "_errors", "_state", "_exit_slot", "_owner", "__weakref__")

    def __init__(self) -> None:
        self._scope = CancelScope()
        # One lock for the group and its scope: a child joins and leaves both in one round trip.
        self._lock = self._scope._lock
        # Children joined and not yet finished.  The children themselves are found through the
        # group scope's children (see `_members`): a second set would be touched by every spawn and
        # every finish.
        self._live = 0
        self._errors: list[BaseException] = []
        self._state = 0  # 0 new, 1 open, 2 closed
        self._exit_slot: _Slot | None = None
        self._owner: Task[Any] | None = None

    @property
    def cancel_scope(self) -> CancelScope:
        """The scope around the body and every child; cancelling it cancels them all."""
        return self._scope

    async def __aenter__(self) -> TaskGroup:
        if self._state != 0:
            raise RuntimeError("a TaskGroup can be entered only once")
        owner = current_task()
        self._scope.__enter__()
        self._owner = owner
        self._state = 1
        if owner._groups is None:
            owner._groups = []
        owner._groups.append(self)
        return self

    async def __aexit__(self, etype: Any, exc: BaseException | None, tb: Any) -> bool:
        owner = self._owner
        assert owner is not None
        body_error = exc
        if exc is not None and not isinstance(exc, _AnyCancelled):
            self._scope._cancel_as("nursery", f"the task group's body raised exception {_safe_repr(exc)}")
        slot = None
        with self._lock:
            if self._live:
                slot = self._exit_slot = _Slot(owner)
        if slot is not None:
            # Whatever cancels this task cancels the children too (they live below this group's
            # scope), so waiting for them needs no cancellation of its own.
            await _wait_uncancellable(slot)
        with self._lock:
            self._state = 2
            errors = list(self._errors)
        try:
            owner._groups.remove(self)  # type: ignore[union-attr]
        except (ValueError, AttributeError):
            pass
        if body_error is not None and not isinstance(body_error, _AnyCancelled):
            errors.insert(0, body_error)
        if errors:
            self._scope.__exit__(None, None, None)
            raise BaseExceptionGroup("unhandled errors in a TaskGroup", errors) from None
        if body_error is None and slot is not None and owner._evaluate(math.inf)[0]:
            body_error = _cancel_error(owner)
        if body_error is None:
            self._scope.__exit__(None, None, None)
            return False
        if self._scope.__exit__(type(body_error), body_error, body_error.__traceback__):
            return True
        if body_error is exc:
            return False
        raise body_error

    def _members(self) -> list[Task[Any]]:
        """The children that have joined and not finished (for diagnostics)."""
        with self._lock:
            scopes = tuple(self._scope._children)
        members = []
        for scope in scopes:
            task = scope._task
            if task is not None and task._scope is scope:  # a child's own scope, not a body scope
                members.append(task)
        return members

    def _check_open(self) -> None:
        if self._state != 1:
            raise RuntimeError("this TaskGroup is not open (use it inside its `async with` block)")

    def _add_child(self, task: Task[Any]) -> None:
        """`task` joins the group and its scope hangs below the group's scope: one hold of the lock
        the two share.  RuntimeError if the group is closed to new tasks."""
        lock = self._lock
        lock.acquire()
        try:
            if self._state != 1:
                raise RuntimeError("this TaskGroup is closed to new tasks")
            self._live += 1
            task._group = self
            _link(self._scope, task._scope)
        finally:
            lock.release()

    def _child_finished(self, task: Task[Any], failure: BaseException | None) -> None:
        """`task`, a child, has finished; `failure` is what it raised (None if it returned or was
        cancelled).  It leaves the group, and the group's scope if its own scope still hangs there:
        one hold of the lock the two share."""
        scope = self._scope
        child_scope = task._scope
        self._lock.acquire()
        try:
            if child_scope._parent is scope:
                _unlink(scope, child_scope)
            self._live -= 1
            if failure is not None:
                self._errors.append(failure)
            exit_slot = self._exit_slot if not self._live else None
        finally:
            self._lock.release()
        if failure is not None:
            scope._cancel_as("nursery", f"child task raised exception {_safe_repr(failure)}")
        if exit_slot is not None:
            exit_slot.fire()

    def start_soon(self, fn: Callable[..., Awaitable[Any]], *args: Any, name: str | None = None) -> None:
        """Starts `fn(*args)` as a child task; it may begin at once on another worker."""
        self._create(fn, args, name)

    def create_task(self, fn: Any, *args: Any, name: str | None = None) -> Task[Any]:
        """Like `start_soon`, but accepts a coroutine object too and returns the `Task` handle."""
        return self._create(fn, args, name)

    def _create(self, fn: Any, args: tuple[Any, ...], name: str | None) -> Task[Any]:
        self._check_open()
        coro = _make_coroutine(fn, args)
        task: Task[Any] = Task(coro, _task_name(coro if coro is fn else fn, name))
        try:
            self._add_child(task)
        except RuntimeError:  # closed since the check above
            task._scope._detach_root(linked=False)
            coro.close()
            raise
        _launch(task)
        return task

    async def start(self, fn: Callable[..., Awaitable[Any]], *args: Any, name: str | None = None) -> Any:
        """Starts `fn(*args, task_status=...)` and waits until it calls ``task_status.started(v)``.

        Until then the child runs under the caller's cancel scopes and its failure propagates out
        of `start()`; afterwards it belongs to the group.  Returns `v`.
        """
        self._check_open()
        caller = current_task()
        await checkpoint_if_cancelled()
        status: TaskStatus[Any] = TaskStatus(self)
        coro = _make_coroutine(lambda *a: fn(*a, task_status=status), args)
        task = _spawn(coro, _task_name(fn, name), caller._node)
        status._task = task
        task._status = status
        slot = _Slot(caller)
        with status._lock:
            status._slot = slot
        _launch(task)
        await _wait_uncancellable(slot)
        with status._lock:
            state = status._state
        if state == 1:
            return status._value
        # The child finished before calling started().
        if task._error is not None:
            raise task._error
        if task._cancelled:
            raise _cancel_error(caller) if caller._evaluate(math.inf)[0] else Cancelled()
        raise RuntimeError(f"task {task.name!r} returned without calling task_status.started()")

    def _adopt(self, task: Task[Any]) -> None:
        task._status = None
        scope = task._scope
        old_parent = scope._parent
        self._add_child(task)
        scope._leave(old_parent)


open_nursery = TaskGroup


async def gather(*awaitables: Awaitable[Any]) -> list[Any]:
    """Runs coroutines (or async functions without arguments) as tasks of one group and returns
    their results in order.  Failures are raised as an ExceptionGroup, as by `TaskGroup`."""
    async with TaskGroup() as group:
        tasks = [group.create_task(item) for item in awaitables]
    return [task._value for task in tasks]
