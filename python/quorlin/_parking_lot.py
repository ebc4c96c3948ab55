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

    async def park(self) -> Any:
        """Parks the calling task until it is unparked; returns the value given to `unpark`."""
        slot = _Slot(current_task())
        self._lock.acquire()
        try:
            self._parked[slot] = None
        finally:
            self._lock.release()
        return await _wait(slot, None, _INF, self)

    async def _park_unless(self, ready: Callable[[], bool]) -> bool:
        """Parks unless `ready()` (checked under the lot's lock) is true; returns whether it parked."""
        slot = _Slot(current_task())
        self._lock.acquire()
        try:
            if ready():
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
