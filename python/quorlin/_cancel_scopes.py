"""Cancel scopes: regions of a task's code that are cancelled as a unit, and the deadlines and
timeouts built on them.

The scopes of all tasks form one tree: a task's innermost scope (`Task._node`) hangs below the
scopes it entered, and a child task's own scope below the scope it was started in.  Cancelling a
scope sets its flag and *delivers* the cancellation: every parked task below it (not below a
shield) is kicked to look at its scopes again (see `_deliver` and `Task._kick`; the parking
protocol is described in `quorlin._slots`).
"""

from __future__ import annotations

import math
from typing import Any

from quorlin import _quorlin
from quorlin._checks import _check_deadline, _check_seconds
from quorlin._errors import Cancelled
from quorlin._fastpath import Lock as _Lock
from quorlin._state import _current_task, _now, _runtime_box, current_task

# What scopes and groups treat as cancellation: the package's `Cancelled` and the native core's
# own CancelledError it derives from (which the core raises for its aborts).
_AnyCancelled = _quorlin.CancelledError
_INF = math.inf


class CancelScope:
    """A region of a task's code that can be cancelled as a unit (level-triggered).

    Use it as ``with CancelScope() as scope:``.  Once ``scope.cancel()`` is called (from any
    thread) or its deadline passes, every checkpoint inside the region raises `Cancelled` until the
    region is left; the scope then catches that `Cancelled` and sets `cancelled_caught`.  Child
    tasks started inside the region are cancelled with it.  A `shield` keeps cancellation of the
    enclosing scopes out.
    """

    __slots__ = (
        "_lock",
        "_parent",
        "_children",
        "_innermost",
        "_cancel_called",
        "_deadline",
        "_shield",
        "_by_deadline",
        "_task",
        "_state",
        "cancelled_caught",
        "_cause",
        "__weakref__",
    )

    def __init__(self, *, deadline: float = _INF, shield: bool = False) -> None:
        self._lock = _Lock()
        self._parent: CancelScope | None = None
        # Stays the shared empty set until the scope gets a child.
        self._children: set[CancelScope] = _NO_CHILDREN  # type: ignore[assignment]
        # The task whose innermost scope (`_node`) this is, or None.  Only the task that entered
        # a scope ever stands in it, so one reference does what a set of tasks would.
        self._innermost: "Task[Any] | None" = None
        self._cancel_called = False
        self._by_deadline = False
        # The default needs no check (every task's own scope takes it).
        self._deadline = deadline if deadline is _INF else _check_deadline(deadline)
        self._shield = bool(shield)
        self._task: "Task[Any] | None" = None
        self._state = 0  # 0 new, 1 entered, 2 exited
        #: True once the scope has caught the `Cancelled` it caused.
        self.cancelled_caught = False

    def __repr__(self) -> str:
        state = ("new", "active", "exited")[self._state]
        extra = " cancelled" if self._cancel_called else ""
        if self._deadline != math.inf:
            extra += f" deadline={self._deadline:.3f}"
        return f"<CancelScope {state}{extra}{' shielded' if self._shield else ''}>"

    # -- tree maintenance (only the owning task enters and exits) --

    def _attach(self, parent: CancelScope | None) -> None:
        """Hangs this new scope below `parent` (None: it stays a root)."""
        if parent is None:
            self._parent = None
            return
        lock = parent._lock
        lock.acquire()
        try:
            _link(parent, self)
        finally:
            lock.release()

    def _open_for(self, task: "Task[Any]") -> None:
        """Makes this new scope `task`'s own: active from the start, with `task` standing in it.

        A task's own scope is never exited; its `_task` names the task for the task-tree dumps (a
        group lists its children from its scope's children).  `_detach_root` drops both references
        when the task finishes: a finished task is freed by reference counting, not left to the
        cyclic collector.
        """
        self._innermost = self._task = task
        self._state = 1

    def _detach_root(self, linked: bool = True) -> None:
        """Closes a task's own scope: it leaves its parent (unless `linked` is False: not linked, or
        unlinked by the task's group) and lets go of its task."""
        parent = self._parent
        if parent is not None and linked:
            lock = parent._lock
            lock.acquire()
            try:
                _unlink(parent, self)
            finally:
                lock.release()
        lock = self._lock
        lock.acquire()
        try:
            self._innermost = self._task = None
        finally:
            lock.release()
        self._state = 2

    def _leave(self, old: CancelScope | None) -> None:
        """Called once the scope hangs below a new parent: it leaves `old`, its parent until then,
        and takes on whatever cancellation its new parent carries."""
        if old is not None and old is not self._parent:  # start() from the group's own body: same parent
            with old._lock:
                _unlink(old, self)
        _deliver(self)

    def __enter__(self) -> CancelScope:
        task = current_task()
        if self._state != 0:
            raise RuntimeError("a CancelScope can be entered only once")
        parent = task._node
        self._task = task
        self._innermost = task
        self._state = 1
        parent._lock.acquire()
        try:
            parent._innermost = None
            _link(parent, self)
        finally:
            parent._lock.release()
        task._node = self
        return self

    def __exit__(self, etype: Any, exc: BaseException | None, tb: Any) -> bool:
        task = self._task
        if self._state != 1 or task is None or task._node is not self:
            raise RuntimeError("cancel scopes must be exited in the task that entered them, innermost first")
        parent = self._parent
        assert parent is not None
        parent._lock.acquire()
        try:
            _unlink(parent, self)
            parent._innermost = task
        finally:
            parent._lock.release()
        task._node = parent
        self._lock.acquire()
        try:
            self._innermost = None
        finally:
            self._lock.release()
        self._state = 2
        if exc is None or not self._effectively_called():
            return False
        if isinstance(exc, _AnyCancelled):
            self.cancelled_caught = True
            return True
        if isinstance(exc, BaseExceptionGroup):
            matched, rest = exc.split(_AnyCancelled)
            if matched is None:
                return False
            self.cancelled_caught = True
            if rest is None:
                return True
            raise rest
        return False

    def _effectively_called(self) -> bool:
        if self._cancel_called:
            return True
        if self._deadline != math.inf and self._deadline <= _now():
            self._cancel_called = True
            self._by_deadline = True
            return True
        return False

    # -- public surface --

    def cancel(self, reason: str | None = None) -> None:
        """Cancels the scope; safe to call from any thread, any number of times.  `reason` is
        given to the `Cancelled` that the cancellation raises (only the first call's counts)."""
        if reason is not None and not isinstance(reason, str):
            raise TypeError("reason must be a str or None")
        self._cancel_as("explicit", reason)

    def _cancel_as(self, source: str, reason: str | None = None) -> None:
        if self._cancel_called:
            return
        # Read only once `_cancel_called` is seen (by `_cancel_error`); left unset on the scopes
        # that are never cancelled, as every task's own scope is.  The canceller is kept as its
        # name: the exception must pickle, and must not keep the task alive.
        canceller = _current_task.get()
        self._cause = (source, reason, None if canceller is None else f"<Task {canceller.name!r}>")
        self._cancel_called = True
        if self._state == 1:
            _deliver(self)

    @property
    def cancel_called(self) -> bool:
        """True once `cancel()` was called or the deadline passed."""
        return self._cancel_called or (
            self._deadline != math.inf and _runtime_box[0] is not None and self._deadline <= _now()
        )

    @property
    def deadline(self) -> float:
        """Absolute deadline on the runtime clock (`math.inf` for none); may be changed at any time."""
        return self._deadline

    @deadline.setter
    def deadline(self, value: float) -> None:
        self._deadline = _check_deadline(value)
        if self._state == 1:
            _deliver(self)

    @property
    def shield(self) -> bool:
        """While True, cancellation of enclosing scopes does not reach this region."""
        return self._shield

    @shield.setter
    def shield(self, value: bool) -> None:
        if not isinstance(value, bool):
            raise TypeError("shield must be a bool")
        self._shield = value
        if not value and self._state == 1:
            _deliver(self)


# A task's own scope rarely gets children: it shares this empty set until its first one.
_NO_CHILDREN: frozenset[Any] = frozenset()


def _link(parent: CancelScope, child: CancelScope) -> None:
    """Hangs `child` below `parent`; the caller holds `parent._lock`."""
    child._parent = parent
    children = parent._children
    if children is _NO_CHILDREN:
        children = parent._children = set()
    children.add(child)  # type: ignore[attr-defined]


def _unlink(parent: CancelScope, child: CancelScope) -> None:
    """Removes `child` from below `parent`; the caller holds `parent._lock`."""
    children = parent._children
    if children:
        children.discard(child)  # type: ignore[attr-defined]


_UNKNOWN_CAUSE = ("unknown", None, None)


def _safe_repr(error: BaseException) -> str:
    """The repr of a user's exception, for a cancellation's reason; a repr that fails must not stop
    the cancellation."""
    try:
        return repr(error)
    except BaseException:  # noqa: BLE001 - whatever a user's __repr__ raises
        return f"<{type(error).__name__} with a failing repr>"


def _cancel_error(task: "Task[Any]") -> Cancelled:
    """The `Cancelled` to raise in `task`, which is cancelled: it names why the innermost of its
    cancelled scopes was cancelled, as that is the one that catches it (the raise path only)."""
    node: CancelScope | None = task._node
    while node is not None:
        if node._cancel_called:
            if node._by_deadline:
                return Cancelled("deadline")
            return Cancelled(*getattr(node, "_cause", _UNKNOWN_CAUSE))
        if node._shield:
            break
        node = node._parent
    return Cancelled()


def _deliver(root: CancelScope) -> None:
    """Kicks every parked task below `root` (not below shields) so it re-evaluates its scopes."""
    stack = [root]
    while stack:
        node = stack.pop()
        with node._lock:
            task = node._innermost
            children = tuple(node._children)
        if task is not None:
            task._kick()
        for child in children:
            if not child._shield:
                stack.append(child)


def _deadline_after(seconds: float) -> float:
    """The runtime clock `seconds` (a timeout, checked) from now."""
    return _now() + _check_seconds(seconds, "timeout")


def move_on_at(deadline: float, *, shield: bool = False) -> CancelScope:
    """A cancel scope that is cancelled when the runtime clock reaches `deadline`."""
    return CancelScope(deadline=deadline, shield=shield)


def move_on_after(seconds: float, *, shield: bool = False) -> CancelScope:
    """A cancel scope that is cancelled `seconds` from now."""
    return CancelScope(deadline=_deadline_after(seconds), shield=shield)


class _FailScope:
    """``with fail_after(...)``: a deadline scope that raises TimeoutError when it expires."""

    __slots__ = ("_scope",)

    def __init__(self, scope: CancelScope) -> None:
        self._scope = scope

    def __enter__(self) -> CancelScope:
        return self._scope.__enter__()

    def __exit__(self, etype: Any, exc: BaseException | None, tb: Any) -> bool:
        handled = self._scope.__exit__(etype, exc, tb)
        if self._scope.cancelled_caught and self._scope._by_deadline:
            raise TimeoutError("deadline exceeded")
        return handled


def fail_at(deadline: float, *, shield: bool = False) -> _FailScope:
    """Like `move_on_at`, but raises the builtin TimeoutError when the deadline cancels the region."""
    return _FailScope(CancelScope(deadline=deadline, shield=shield))


def fail_after(seconds: float, *, shield: bool = False) -> _FailScope:
    """Like `move_on_after`, but raises the builtin TimeoutError when the time runs out."""
    return _FailScope(CancelScope(deadline=_deadline_after(seconds), shield=shield))


def current_effective_deadline() -> float:
    """The earliest deadline that applies to the calling task: -inf if it is cancelled, inf if none."""
    task = current_task()
    cancelled, wake_at, _ = task._evaluate(math.inf)
    return -math.inf if cancelled else wake_at
