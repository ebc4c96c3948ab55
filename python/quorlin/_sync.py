"""Synchronisation primitives for tasks, safe to use from any thread and fair (FIFO).

Each primitive keeps its state under one short `threading.Lock` (that of its `ParkingLot`) and
hands what a waiter waits for (ownership, a permit, a token) directly to the oldest waiter while
still holding that lock, so a task that times out or is cancelled at the same moment either never
got it or keeps it: nothing is lost or granted twice.
"""

from __future__ import annotations

import math
import threading
from collections.abc import Hashable
from typing import Any

from quorlin._cancel_scopes import CancelScope
from quorlin._checks import _check_count
from quorlin._parking_lot import ParkingLot
from quorlin._slots import _Slot, _wait, cancel_shielded_checkpoint, checkpoint
from quorlin._state import _running_task_code, current_task
from quorlin._tasks import Task
from quorlin._errors import BrokenResourceError, WouldBlock


class Event:
    """A one-shot flag: `set()` (from any thread) wakes every task in `wait()`.  Not reusable."""

    __slots__ = ("_flag", "_lot")

    def __init__(self) -> None:
        self._flag = False
        self._lot = ParkingLot()

    def __repr__(self) -> str:
        return f"<quorlin.Event {'set' if self._flag else 'unset'}>"

    def is_set(self) -> bool:
        """True once `set()` has been called."""
        return self._flag

    def set(self) -> None:
        """Sets the flag and wakes every waiter; safe from any thread, idempotent."""
        self._flag = True
        self._lot.unpark_all()

    async def wait(self) -> None:
        """Waits until the flag is set (a checkpoint even when it is already set)."""
        if self._flag or not await self._lot._park_unless(self.is_set):
            await checkpoint()

    def wait_blocking(self, timeout: float | None = None) -> bool:
        """Blocks a plain thread until the flag is set; returns False if `timeout` seconds passed.

        Refused in task code, whose worker it would block (with one worker, for good)."""
        if _running_task_code():
            raise RuntimeError("wait_blocking() blocks its thread; inside a task use the async method instead")
        if self._flag:
            return True
        return self._lot._park_thread(self.is_set, timeout)

    def statistics(self) -> dict[str, int]:
        """``{"tasks_waiting": n}``."""
        return self._lot.statistics()


_LOCK_BROKEN = "Owner of this lock exited without releasing"


def _lock_broken_error() -> BrokenResourceError:
    return BrokenResourceError(_LOCK_BROKEN)


class Lock:
    """A mutual-exclusion lock owned by a task; `async with lock:`.  Handed over in FIFO order.

    A task that finishes while it holds the lock breaks it: its waiters, and every later attempt
    to take it, raise BrokenResourceError.
    """

    __slots__ = ("_owner", "_lot", "_broken")

    def __init__(self) -> None:
        self._owner: Task[Any] | None = None
        self._lot = ParkingLot()
        self._broken = False

    def __repr__(self) -> str:
        if self._broken:
            return "<quorlin.Lock broken>"
        return f"<quorlin.Lock {'locked' if self._owner is not None else 'unlocked'}>"

    # A task lists the locks it holds in `_locks`, so that it can break them when it finishes.
    # Both run under the lot's lock; the list is the task's own, and each call on it is atomic.
    def _own_locked(self, task: Task[Any]) -> None:
        self._owner = task
        locks = task._locks
        if locks is None:
            task._locks = [self]
        else:
            locks.append(self)

    def _disown_locked(self, task: Task[Any]) -> None:
        self._owner = None
        locks = task._locks
        if locks is not None:
            try:
                locks.remove(self)
            except ValueError:
                pass

    def _break(self, task: Task[Any]) -> None:
        """Called as `task` finishes holding the lock: fails every waiter and every later attempt."""
        self._lot._break(self._break_locked, _lock_broken_error, task)

    def _break_locked(self, task: Task[Any]) -> bool:
        if self._owner is not task:
            return False
        self._broken = True
        return True

    def locked(self) -> bool:
        """True while some task holds the lock."""
        return self._owner is not None

    def _try_take_locked(self, task: Task[Any]) -> bool:
        if self._broken:
            raise BrokenResourceError(_LOCK_BROKEN)
        if self._owner is task:
            raise RuntimeError("this task already holds the lock")
        if self._owner is None and not self._lot:
            self._own_locked(task)
            return True
        return False

    def acquire_nowait(self) -> None:
        """Takes the lock at once or raises WouldBlock."""
        if not self._lot._locked_call(self._try_take_locked, current_task()):
            raise WouldBlock

    async def acquire(self) -> None:
        """Waits for the lock (a checkpoint)."""
        task = current_task()
        task._raise_if_cancelled()
        # If it parks, release() makes this task the owner before it wakes it.
        if not await self._lot._park_unless(self._try_take_locked, task):
            await cancel_shielded_checkpoint()

    def release(self) -> None:
        """Releases the lock; the oldest waiter, if any, becomes the owner."""
        self._lot._unpark_next(self._hand_over_locked, current_task())

    def _hand_over_locked(self, slot: Any, task: Task[Any]) -> None:
        if self._owner is not task:
            raise RuntimeError("the lock is not held by this task")
        self._disown_locked(task)
        if slot is not None:
            self._own_locked(slot.task)

    async def __aenter__(self) -> None:
        await self.acquire()

    async def __aexit__(self, *exc_info: Any) -> None:
        self.release()

    def statistics(self) -> dict[str, Any]:
        """``{"locked": bool, "owner": Task | None, "tasks_waiting": n}``."""
        return {"locked": self._owner is not None, "owner": self._owner, "tasks_waiting": len(self._lot)}


class Semaphore:
    """A counting semaphore; `release()` may be called from any thread."""

    __slots__ = ("_value", "_max_value", "_lot")

    def __init__(self, initial_value: int, *, max_value: int | None = None) -> None:
        _check_count(initial_value, "initial_value", 0, False)
        if max_value is not None:
            _check_count(max_value, "max_value", initial_value, False)
        self._value = initial_value
        self._max_value = max_value
        self._lot = ParkingLot()

    def __repr__(self) -> str:
        return f"<quorlin.Semaphore value={self._value} max_value={self._max_value}>"

    @property
    def value(self) -> int:
        """Permits available now."""
        return self._value

    @property
    def max_value(self) -> int | None:
        """The most permits the semaphore may hold, or None."""
        return self._max_value

    def acquire_nowait(self) -> None:
        """Takes a permit at once or raises WouldBlock."""
        current_task()
        if not self._lot._locked_call(self._try_take_locked):
            raise WouldBlock

    async def acquire(self) -> None:
        """Waits for a permit (a checkpoint)."""
        task = current_task()
        task._raise_if_cancelled()
        # If it parks, release() hands it the permit as it wakes it.
        if not await self._lot._park_unless(self._try_take_locked):
            await cancel_shielded_checkpoint()

    def _try_take_locked(self) -> bool:
        if self._value > 0 and not self._lot:
            self._value -= 1
            return True
        return False

    def release(self) -> None:
        """Returns a permit, handing it straight to the oldest waiter if there is one."""
        self._lot._unpark_next(self._hand_over_locked)

    def _hand_over_locked(self, slot: Any) -> None:
        if slot is not None:
            return  # the permit goes to the waiter
        if self._max_value is not None and self._value >= self._max_value:
            raise ValueError("semaphore released too many times")
        self._value += 1

    async def __aenter__(self) -> None:
        await self.acquire()

    async def __aexit__(self, *exc_info: Any) -> None:
        self.release()

    def statistics(self) -> dict[str, int]:
        """``{"value": n, "tasks_waiting": n}``."""
        return {"value": self._value, "tasks_waiting": len(self._lot)}


class Condition:
    """A condition variable bound to a `Lock`: `wait()` releases it and re-acquires it on wake-up."""

    __slots__ = ("_lock", "_lot")

    def __init__(self, lock: Lock | None = None) -> None:
        if lock is None:
            lock = Lock()
        elif not isinstance(lock, Lock):
            raise TypeError("lock must be a quorlin.Lock")
        self._lock = lock
        self._lot = ParkingLot()

    def locked(self) -> bool:
        return self._lock.locked()

    def acquire_nowait(self) -> None:
        self._lock.acquire_nowait()

    async def acquire(self) -> None:
        await self._lock.acquire()

    def release(self) -> None:
        self._lock.release()

    async def __aenter__(self) -> None:
        await self._lock.acquire()

    async def __aexit__(self, *exc_info: Any) -> None:
        self._lock.release()

    def _check_owner(self) -> Task[Any]:
        task = current_task()
        if self._lock._owner is not task:
            raise RuntimeError("the condition's lock must be held by this task")
        return task

    # A notified waiter is moved, in order, from the condition's lot to the end of its lock's
    # lot: the lock's release then makes it the owner and wakes it, so waiters come back in the
    # order they waited.  Both lots' locks are taken in that order (condition, then lock).

    def _withdraw(self, slot: Any) -> bool:
        # A waiter leaves the condition's lot only to be withdrawn or moved, and it is moved under
        # both lots' locks: once it is not in the first lot, it is in the second or handed over.
        return self._lot._withdraw(slot) or self._lock._lot._withdraw(slot)

    async def wait(self) -> None:
        """Releases the lock, waits for `notify`, and re-acquires the lock (also when cancelled)."""
        task = self._check_owner()
        slot = _Slot(task)
        self._lot._enqueue(slot)
        self._lock.release()
        try:
            # Returns once the lock's release has made this task its owner.
            await _wait(slot, None, math.inf, self)
        except BrokenResourceError:
            raise
        except BaseException:
            # Withdrawn before the lock came to us.
            with CancelScope(shield=True):
                await self._lock.acquire()
            raise

    def notify(self, n: int = 1) -> None:
        """Wakes up to `n` waiters, oldest first; the caller must hold the lock."""
        self._check_owner()
        _check_count(n, "n", 0, False)
        self._lot._repark(self._lock._lot, n)

    def notify_all(self) -> None:
        """Wakes every waiter, oldest first; the caller must hold the lock."""
        self._check_owner()
        self._lot._repark(self._lock._lot, math.inf)

    def statistics(self) -> dict[str, Any]:
        return {"tasks_waiting": len(self._lot), "lock_statistics": self._lock.statistics()}


class CapacityLimiter:
    """Limits how many borrowers (tasks by default) may hold a token at once; FIFO."""

    __slots__ = ("_lock", "_total", "_borrowers", "_waiters")

    def __init__(self, total_tokens: int | float) -> None:
        self._lock = threading.Lock()
        self._total = self._check_total(total_tokens)
        self._borrowers: set[Hashable] = set()
        self._waiters: dict[Any, Hashable] = {}

    @staticmethod
    def _check_total(value: int | float) -> int | float:
        # 0 tokens is allowed: a way to pause the work that the limiter guards.
        _check_count(value, "total_tokens", 0, True)
        return value

    def __repr__(self) -> str:
        return f"<quorlin.CapacityLimiter {len(self._borrowers)}/{self._total} borrowed, {len(self._waiters)} waiting>"

    @property
    def total_tokens(self) -> int | float:
        """The number of tokens; raising it wakes waiters at once."""
        return self._total

    @total_tokens.setter
    def total_tokens(self, value: int | float) -> None:
        value = self._check_total(value)
        with self._lock:
            self._total = value
            slots = self._hand_out_locked()
        for slot in slots:
            slot.fire()

    @property
    def borrowed_tokens(self) -> int:
        return len(self._borrowers)

    @property
    def available_tokens(self) -> int | float:
        return self._total - len(self._borrowers)

    def _hand_out_locked(self) -> list[Any]:
        slots = []
        while self._waiters and len(self._borrowers) < self._total:
            slot = next(iter(self._waiters))
            self._borrowers.add(self._waiters.pop(slot))
            slots.append(slot)
        return slots

    def _try_take_locked(self, borrower: Hashable) -> bool:
        if borrower in self._borrowers:
            raise RuntimeError("this borrower already holds a token of this limiter")
        if len(self._borrowers) < self._total and not self._waiters:
            self._borrowers.add(borrower)
            return True
        return False

    def acquire_on_behalf_of_nowait(self, borrower: Hashable) -> None:
        """Takes a token for `borrower` at once or raises WouldBlock."""
        with self._lock:
            if not self._try_take_locked(borrower):
                raise WouldBlock

    def acquire_nowait(self) -> None:
        self.acquire_on_behalf_of_nowait(current_task())

    async def acquire_on_behalf_of(self, borrower: Hashable) -> None:
        """Waits for a token held on behalf of `borrower` (any hashable object)."""
        task = current_task()
        task._raise_if_cancelled()
        with self._lock:
            taken = self._try_take_locked(borrower)
            if not taken:
                slot = _Slot(task)
                self._waiters[slot] = borrower
        if taken:
            await cancel_shielded_checkpoint()
            return
        await _wait(slot, None, math.inf, self)

    def _withdraw(self, slot: Any) -> bool:
        with self._lock:
            return self._waiters.pop(slot, None) is not None

    async def _acquire_before_park(self, borrower: Hashable) -> None:
        """`acquire_on_behalf_of` for a caller that parks right after: no extra yield when a token
        is free, since the caller's own park lets the other tasks run."""
        task = current_task()
        task._raise_if_cancelled()
        with self._lock:
            if self._try_take_locked(borrower):
                return
            slot = _Slot(task)
            self._waiters[slot] = borrower
        await _wait(slot, None, math.inf, self)

    async def acquire(self) -> None:
        await self.acquire_on_behalf_of(current_task())

    def release_on_behalf_of(self, borrower: Hashable) -> None:
        """Returns `borrower`'s token; safe from any thread."""
        with self._lock:
            try:
                self._borrowers.remove(borrower)
            except KeyError:
                raise RuntimeError("this borrower holds no token of this limiter") from None
            slots = self._hand_out_locked()
        for slot in slots:
            slot.fire()

    def release(self) -> None:
        self.release_on_behalf_of(current_task())

    async def __aenter__(self) -> None:
        await self.acquire()

    async def __aexit__(self, *exc_info: Any) -> None:
        self.release()

    def statistics(self) -> dict[str, Any]:
        """Borrowed and total tokens, the borrowers and the number of waiters."""
        with self._lock:
            return {
                "borrowed_tokens": len(self._borrowers),
                "total_tokens": self._total,
                "borrowers": list(self._borrowers),
                "tasks_waiting": len(self._waiters),
            }
