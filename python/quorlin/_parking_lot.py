"""ParkingLot: a FIFO queue of parked tasks, the building block of every quorlin primitive."""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

from quorlin._fastpath import Lock as _Lock
from quorlin._slots import _Slot, _ThreadSlot, _wait
from quorlin._state import current_task

_INF = math.inf

_MISSING = object()


class ParkingLot:
    """A FIFO queue of parked tasks: the building block of every quorlin primitive.

    `park()` blocks the calling task until `unpark()` picks it (oldest first); both are safe from
    any thread.  A parked task that is cancelled leaves the queue; one that has already been
    picked is never cancelled out of what it was handed.

    The primitives built on a lot decide about their own resource under the lot's lock, through
    the methods that take a function: `_park_unless` and `_park_thread` (park unless the resource
    is ready), `_locked_call` (take it without parking), `_unpark_next` (hand it to the oldest
    waiter), `_break` (fail every waiter); `_repark` moves waiters to another lot.  The functions
    run under the lot's lock: they must not block, park or take the lock of another lot.
    """

    __slots__ = ("_lock", "_parked")

    def __init__(self) -> None:
        self._lock = _Lock()
        self._parked: dict[Any, None] = {}

    def __len__(self) -> int:
        return len(self._parked)

    def __bool__(self) -> bool:
        return bool(self._parked)

    def _withdraw(self, slot: Any) -> bool:
        self._lock.acquire()
        try:
            return self._parked.pop(slot, _MISSING) is not _MISSING
        finally:
            self._lock.release()

    def _enqueue(self, slot: Any) -> None:
        """Parks `slot` last, for a caller that waits on it itself (with the lot, or an owner of
        several lots, as what withdraws it)."""
        self._lock.acquire()
        try:
            self._parked[slot] = None
        finally:
            self._lock.release()

    async def park(self) -> Any:
        """Parks the calling task until it is unparked; returns the value given to `unpark`."""
        slot = _Slot(current_task())
        self._enqueue(slot)
        return await _wait(slot, None, _INF, self)

    async def _park_unless(self, ready: Callable[..., bool], *args: Any) -> bool:
        """Parks unless `ready(*args)` (called under the lot's lock) is true; returns whether it
        parked.  What `ready` raises propagates, and nothing is parked."""
        slot = _Slot(current_task())
        self._lock.acquire()
        try:
            if ready(*args):
                return False
            self._parked[slot] = None
        finally:
            self._lock.release()
        await _wait(slot, None, _INF, self)
        return True

    def _park_thread(self, ready: Callable[[], bool], timeout: float | None) -> bool:
        """Blocks a plain thread like `_park_unless`; returns False if the timeout passed."""
        slot = _ThreadSlot()
        with self._lock:
            if ready():
                return True
            self._parked[slot] = None
        return slot.wait(timeout, lambda: self._withdraw(slot))

    def _locked_call(self, fn: Callable[..., Any], *args: Any) -> Any:
        """Returns ``fn(*args)``, called under the lot's lock: what it decides about the lot's
        resource holds against the parks and unparks of other threads meanwhile."""
        self._lock.acquire()
        try:
            return fn(*args)
        finally:
            self._lock.release()

    def _unpark_next(self, hand_over: Callable[..., Any], *args: Any) -> bool:
        """Wakes the oldest parked task, if there is one, after ``hand_over(slot, *args)`` (`slot`
        None if nobody is parked) has run under the lot's lock: it passes the resource to the
        slot's task there, so that nobody takes it in between.  If `hand_over` raises, nothing is
        woken.  Returns whether a task was woken."""
        self._lock.acquire()
        try:
            parked = self._parked
            slot = next(iter(parked)) if parked else None
            hand_over(slot, *args)
            if slot is not None:
                del parked[slot]
        finally:
            self._lock.release()
        if slot is None:
            return False
        slot.fire()
        return True

    def _break(self, should_break: Callable[..., bool], make_error: Callable[[], BaseException], *args: Any) -> bool:
        """If ``should_break(*args)`` (called under the lot's lock) is true, takes every parked
        task and fails each with its own ``make_error()``; returns whether it broke."""
        self._lock.acquire()
        try:
            if not should_break(*args):
                return False
            slots = list(self._parked)
            self._parked.clear()
        finally:
            self._lock.release()
        for slot in slots:
            slot.fire(None, make_error())
        return True

    def _repark(self, other: ParkingLot, count: float) -> int:
        """Moves up to `count` parked tasks, oldest first, to the end of `other`'s queue, without
        waking them; returns how many it moved.  Takes this lot's lock, then `other`'s.

        This lot can no longer withdraw the moved waiters: they must have parked with an owner of
        both lots as what withdraws them (see `Condition`)."""
        if other is self:
            raise ValueError("a lot cannot repark into itself")
        moved = 0
        self._lock.acquire()
        try:
            parked = self._parked
            other._lock.acquire()
            try:
                queue = other._parked
                while parked and moved < count:
                    slot = next(iter(parked))
                    del parked[slot]
                    queue[slot] = None
                    moved += 1
            finally:
                other._lock.release()
        finally:
            self._lock.release()
        return moved

    def _pop(self, count: float) -> list[Any]:
        slots = []
        self._lock.acquire()
        try:
            parked = self._parked
            while parked and len(slots) < count:
                slot = next(iter(parked))
                del parked[slot]
                slots.append(slot)
        finally:
            self._lock.release()
        return slots

    def _pop_all(self) -> list[Any]:
        self._lock.acquire()
        try:
            slots = list(self._parked)
            self._parked.clear()
        finally:
            self._lock.release()
        return slots

    @staticmethod
    def _fire(slots: list[Any], value: Any) -> "list[Task[Any]]":
        """Fires the slots taken from the lot; returns their tasks (a thread's slot has none)."""
        woken = []
        for slot in slots:
            slot.fire(value)
            task = getattr(slot, "task", None)
            if task is not None:
                woken.append(task)
        return woken

    def unpark(self, *, count: int = 1, value: Any = None) -> "list[Task[Any]]":
        """Wakes up to `count` parked tasks, oldest first; returns the tasks woken."""
        return self._fire(self._pop(count), value)

    def unpark_all(self, value: Any = None) -> "list[Task[Any]]":
        """Wakes every parked task; returns the tasks woken."""
        return self._fire(self._pop_all(), value)

    def statistics(self) -> dict[str, int]:
        """``{"tasks_waiting": n}``."""
        return {"tasks_waiting": len(self._parked)}
