"""Checks of the numbers that users pass: counts (sizes, tokens), lengths of time and deadlines."""

from __future__ import annotations

import math
from typing import Any


def _check_count(value: Any, what: str, minimum: int, allow_inf: bool) -> None:
    """TypeError unless `value` is an int (or math.inf where allowed), ValueError below `minimum`."""
    if not isinstance(value, int) and not (allow_inf and value == math.inf):
        raise TypeError(f"{what} must be an int{' or math.inf' if allow_inf else ''}, got {value!r}")
    if value < minimum:
        raise ValueError(f"{what} must be >= {minimum}, got {value!r}")


def _check_seconds(seconds: float, what: str) -> float:
    seconds = float(seconds)
    if math.isnan(seconds) or seconds < 0:
        raise ValueError(f"{what} must be a non-negative number, got {seconds!r}")
    return seconds


def _check_deadline(deadline: float) -> float:
    """`deadline` (a point on the runtime clock, `math.inf` for none) as a float; ValueError if NaN."""
    deadline = float(deadline)
    if math.isnan(deadline):
        raise ValueError("deadline must not be NaN")
    return deadline
