"""The one way a task blocks: parking on a slot; and the checkpoints and sleeps built on it.

Parking protocol
----------------
A task that must wait creates a `_Slot` holding a fresh native `Event`, publishes it as its
current slot under its own lock, and awaits a native `Waiter` on that event.  Whoever completes
the wait (an unparking primitive, a thread call, a signal) calls `slot.fire(value, error)`, which
under the task's lock sets `fired` once and then sets the event.  Because the native event is
level-triggered, a fire that races ahead of the await is never lost, and because `fired` is
decided under the task lock, every hand-off (a lock, a permit, a channel item) reaches exactly one
task even when the waiter times out or is cancelled at the same moment.

A canceller sets flags in the scope tree and then *kicks* the parked tasks below it: it sets the
slot's event.  A task parked on a primitive that keeps its waiters (`withdraw_from`) is withdrawn
from it by the kick itself, under the task's lock, so that a hand-off the canceller makes next
passes it over; the slot then fires with `Cancelled`.  Any other kicked task wakes, swaps in a
fresh event, re-evaluates its scopes under its own lock and, if it is cancelled, asks the
primitive to withdraw it (`abort_fn`); deadlines are found the same way.  If the withdrawal
succeeds the task raises `Cancelled`; if it fails, a waker has already taken the slot and its
fire is imminent, so the task keeps waiting and receives what was handed to it.  Cancellation therefore always reaches a
task as a value sent into it, never as an exception thrown by the native core, and context
variables behave normally in `finally` blocks.

Lock order: task lock, then scope or primitive lock.  A task's lock is also the lock of its own
scope, and a task group's lock that of the group's scope, so that spawning and finishing a child
take the group's (shared) lock once; none of these is ever taken while another of the same task or
group is held.  Wakers pop slots under the primitive lock, release it, then fire (taking the task
lock).  No lock is ever held across an `await`.

Task, scope and parking-lot locks are `quorlin._fastpath.Lock`s: bare mutexes whose methods take
no arguments (threading.Lock parses its optional ones on every acquire, which costs more than the
lock).  On the paths that every spawn, park and wake-up takes, they are taken as
``lock.acquire()`` followed by ``try: ... finally: lock.release()`` rather than with
``with lock:``, which also calls `__exit__` with three arguments.
"""

from __future__ import annotations

import math
import threading
import types
from collections.abc import Callable
from typing import Any

from quorlin import _quorlin
from quorlin._cancel_scopes import _cancel_error
from quorlin._checks import _check_deadline, _check_seconds
from quorlin._state import _now, current_task

# The longest timeout, in microseconds, that a native `Waiter` takes; longer waits are chunked.
_MAX_WAIT_US = 4_294_967_295
_NativeEvent = _quorlin.Event
_INF = math.inf


class _Slot:
    """One park of one task.  `fired`, `value` and `error` are written once, under the task lock."""

    # `withdraw_from` is set when the slot is published (see `_wait`): the primitive a canceller
    # may withdraw it from, or None.
    __slots__ = ("task", "event", "fired", "value", "error", "abort_requested", "withdraw_from")

    def __init__(self, task: "Task[Any]", event: Any = None) -> None:
        self.task = task
        # A fresh event, or one that the caller reuses for every park of one kind (see `_io`).
        self.event = _NativeEvent() if event is None else event
        self.fired = False
        self.value: Any = None
        self.error: BaseException | None = None
        self.abort_requested = False

    def fire(self, value: Any = None, error: BaseException | None = None) -> bool:
        """Completes the park once; returns False if it was already completed."""
        self.task._lock.acquire()
        try:
            if self.fired:
                return False
            # The outcome before the flag: a task woken by a kick reads `fired` without the lock
            # (see `_wait`) and must then find the value or error that came with it.
            self.value = value
            self.error = error
            self.fired = True
            self.event.set()
            return True
        finally:
            self.task._lock.release()


class _ThreadSlot:
    """A park of a plain (non-task) thread, for the blocking variants of the primitives."""

    __slots__ = ("_guard", "_gate", "fired", "value", "error")

    def __init__(self) -> None:
        self._guard = threading.Lock()
        self._gate = threading.Lock()
        self._gate.acquire()
        self.fired = False
        self.value: Any = None
        self.error: BaseException | None = None

    def fire(self, value: Any = None, error: BaseException | None = None) -> bool:
        with self._guard:
            if self.fired:
                return False
            self.fired = True
            self.value = value
            self.error = error
        self._gate.release()
        return True

    def wait(self, timeout: float | None, withdraw: Callable[[], bool]) -> bool:
        """Waits for the fire; returns False if the timeout passed and `withdraw` removed us."""
        if self._gate.acquire(timeout=-1 if timeout is None else max(timeout, 0.0)):
            return True
        if withdraw():
            return False
        # A waker took the slot before we could withdraw it; its fire is imminent.
        self._gate.acquire()
        return True

    def result(self) -> Any:
        if self.error is not None:
            raise self.error
        return self.value


_TIMED_OUT = object()


def _always(_: object = None) -> bool:
    return True


def _never(_: object = None) -> bool:
    return False


@types.coroutine
def _yield_to_runtime():
    # A bare yield asks the native core to requeue the task behind the work already queued.
    yield


# How many operations a task may complete in a row without waiting (their resource was ready)
# before one of them lets the other tasks of its worker run first: see `_budget_spent`.
_BUDGET = 32


def _budget_spent(task: "Task[Any]") -> bool:
    """Counts one operation of `task` that may complete at once; True for every `_BUDGET`-th in
    a row, which must yield to the runtime first.  Cheaper than a yield per operation, and still
    a turn for every other task within a bounded time.  A wait for a descriptor refills the
    budget (the other waits leave it: they only make the next yield come sooner)."""
    budget = task._budget - 1
    if budget > 0:
        task._budget = budget
        return False
    task._budget = _BUDGET
    return True


def _refill_budget(task: "Task[Any]") -> None:
    """A wait that parked `task` was the other tasks' turn: its budget starts again."""
    task._budget = _BUDGET


async def _spend_budget(task: "Task[Any]") -> None:
    """`_budget_spent`, and the yield when it says so."""
    if _budget_spent(task):
        await _yield_to_runtime()


def _timeout_us(wake_at: float, now: float) -> int:
    """The timeout, in whole microseconds that a native `Waiter` takes, of a wait until `wake_at`
    (runtime seconds) from `now`; a longer wait is cut to the longest one, and wakes to look again."""
    return min(max(math.ceil((wake_at - now) * 1e6), 0), _MAX_WAIT_US)


async def _wait(
    slot: _Slot, abort_fn: Callable[[], bool] | None, deadline: float = math.inf, withdraw_from: Any = None
) -> Any:
    """Parks the slot's task until the slot fires, its deadline passes or it is cancelled.

    `abort_fn` is called under the task lock to withdraw the slot from whatever would fire it; it
    returns True if the slot was withdrawn (nobody will fire it any more).  A primitive that keeps
    its parked slots itself passes `withdraw_from` instead, whose ``_withdraw(slot)`` does the
    same: no closure is made for every park.  Returns the fired value, or `_TIMED_OUT` once
    `deadline` (runtime seconds) has passed.
    """
    task = slot.task
    lock = task._lock
    withdrawn_failed = False
    published = False
    while True:
        if published and slot.fired:
            # Set under the task lock after the value and error (see `_Slot.fire`), also when
            # a kick woke us while the fire was still under way; from here on nobody else
            # touches the slot, and clearing `_slot` races only with kicks, which skip a fired
            # slot.
            task._slot = None
            break
        lock.acquire()
        try:
            if slot.fired:
                if published:
                    task._slot = None
                break
            if not published:
                slot.withdraw_from = withdraw_from
                task._slot = slot
                published = True
            event = slot.event
            if event.is_set():  # a kick: wait on a fresh event from now on
                event = slot.event = _NativeEvent()
            timeout_us = None
            if not withdrawn_failed:
                cancelled, wake_at, now = task._evaluate(deadline)
                if cancelled or (now is not None and deadline <= now):
                    if abort_fn() if withdraw_from is None else withdraw_from._withdraw(slot):
                        slot.fired = True
                        if cancelled:
                            slot.error = _cancel_error(task)
                        else:
                            slot.value = _TIMED_OUT
                        task._slot = None
                        break
                    withdrawn_failed = True
                elif wake_at != math.inf:
                    timeout_us = _timeout_us(wake_at, now)
        finally:
            lock.release()
        await event.waiter(timeout_us)
    error = slot.error
    if error is not None:
        slot.error = None
        try:
            raise error
        finally:
            # The traceback holds this frame: a local naming the exception would make a cycle.
            error = None
    return slot.value


async def _wait_uncancellable(slot: _Slot) -> Any:
    return await _wait(slot, _never)


async def checkpoint() -> None:
    """Lets other tasks run, then raises `Cancelled` if the calling task is cancelled."""
    task = current_task()
    await _yield_to_runtime()
    task._raise_if_cancelled()


async def checkpoint_if_cancelled() -> None:
    """Raises `Cancelled` if the calling task is cancelled; otherwise returns at once."""
    current_task()._raise_if_cancelled()


async def cancel_shielded_checkpoint() -> None:
    """Lets other tasks run without checking for cancellation."""
    current_task()
    await _yield_to_runtime()


async def sleep_until(deadline: float) -> None:
    """Sleeps until the runtime clock reaches `deadline` (seconds, see `current_time`)."""
    deadline = _check_deadline(deadline)
    await _wait(_Slot(current_task()), _always, deadline)


async def sleep(seconds: float) -> None:
    """Sleeps for `seconds`; `sleep(0)` is a checkpoint.  Timers have millisecond granularity."""
    seconds = _check_seconds(seconds, "sleep length")
    if seconds == 0:
        await checkpoint()
        return
    deadline = _now() + seconds
    await _wait(_Slot(current_task()), _always, deadline)


async def sleep_forever() -> None:
    """Sleeps until cancelled."""
    task = current_task()
    await _wait(_Slot(task), _always, math.inf)
