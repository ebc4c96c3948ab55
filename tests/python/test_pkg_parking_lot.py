"""ParkingLot's surface for the primitives built on it: decisions made under the lot's lock,
hand-off to the oldest waiter, breaking, and moving waiters to another lot."""

import pytest

import quorlin
from quorlin.lowlevel import ParkingLot

pytestmark = [
    pytest.mark.quorlin,
    pytest.mark.skipif("not config.getoption('quorlin_threads', None)",
                       reason="needs a session of its own (test_pkg_sessions.py runs it)"),
]


async def parked(lot, count):
    """Returns once `count` tasks are parked in `lot` (the caller bounds the wait)."""
    while len(lot) < count:
        await quorlin.sleep(0.001)


async def park_and_log(lot, log, name):
    try:
        log.append((name, await lot.park()))
    except Exception as exc:  # noqa: BLE001 - the error is what the test looks at
        log.append((name, exc))


async def test_park_unless_passes_its_arguments_and_parks_only_when_not_ready():
    lot = ParkingLot()
    seen = []

    def ready(answer, tag):
        seen.append(tag)
        return answer

    with quorlin.fail_after(20):
        assert await lot._park_unless(ready, True, "ready") is False
        async with quorlin.TaskGroup() as tg:
            tg.start_soon(lot._park_unless, ready, False, "not ready")
            await parked(lot, 1)
            assert lot.unpark() != []
    assert seen == ["ready", "not ready"] and len(lot) == 0


async def test_what_a_decision_raises_propagates_and_leaves_the_lot_usable():
    lot = ParkingLot()

    def refuse(*_):
        raise LookupError("refused")

    with quorlin.fail_after(20):
        with pytest.raises(LookupError):
            await lot._park_unless(refuse)
        with pytest.raises(LookupError):
            lot._locked_call(refuse)
        with pytest.raises(LookupError):
            lot._break(refuse, RuntimeError)
        assert len(lot) == 0
        assert lot._locked_call(lambda a, b: a + b, 2, 3) == 5  # the lot's lock was let go


async def test_unpark_next_hands_over_to_the_oldest_and_wakes_nobody_if_the_hand_over_raises():
    lot = ParkingLot()
    log = []
    handed = []

    def hand_over(slot, tag):
        if tag == "refuse":
            raise ValueError("refused")
        handed.append(None if slot is None else slot.task.name)

    with quorlin.fail_after(20):
        assert lot._unpark_next(hand_over, "empty") is False
        async with quorlin.TaskGroup() as tg:
            for index, name in enumerate(("first", "second")):
                tg.start_soon(park_and_log, lot, log, name, name=name)
                await parked(lot, index + 1)
            with pytest.raises(ValueError):
                lot._unpark_next(hand_over, "refuse")
            assert len(lot) == 2  # nobody was taken
            assert lot._unpark_next(hand_over, "give") is True
            assert lot._unpark_next(hand_over, "give") is True
    assert handed == [None, "first", "second"]
    assert sorted(log) == [("first", None), ("second", None)]


async def test_break_fails_every_waiter_with_an_error_of_its_own_when_asked():
    lot = ParkingLot()
    log = []
    with quorlin.fail_after(20):
        async with quorlin.TaskGroup() as tg:
            for n in range(3):
                tg.start_soon(park_and_log, lot, log, n)
            await parked(lot, 3)
            assert lot._break(lambda flag: flag, RuntimeError, False) is False
            assert len(lot) == 3
            assert lot._break(lambda flag: flag, RuntimeError, True) is True
    errors = [outcome for _, outcome in log]
    assert len(errors) == 3 and all(type(error) is RuntimeError for error in errors)
    assert len({id(error) for error in errors}) == 3
    assert len(lot) == 0


def record_order(slot, order):
    if slot is not None:
        order.append(slot.task.name)


@pytest.mark.parametrize("count, moved", [(0, 0), (2, 2), (5, 3), (float("inf"), 3)])
async def test_repark_moves_the_oldest_waiters_in_order_without_waking_them(count, moved):
    source, target = ParkingLot(), ParkingLot()
    log = []
    order = []
    with quorlin.fail_after(20):
        async with quorlin.TaskGroup() as tg:
            tg.start_soon(park_and_log, target, log, "there", name="there")
            await parked(target, 1)
            for n in range(3):
                tg.start_soon(park_and_log, source, log, n, name=str(n))
                await parked(source, n + 1)
            assert source._repark(target, count) == moved
            await quorlin.sleep(0.01)
            assert log == [] and len(source) == 3 - moved and len(target) == 1 + moved
            while target._unpark_next(record_order, order):
                pass
            while source._unpark_next(record_order, order):
                pass
    assert order == ["there", *map(str, range(3))]
    assert len(log) == 4


async def test_repark_into_itself_is_refused():
    lot = ParkingLot()
    with pytest.raises(ValueError):
        lot._repark(lot, 1)
