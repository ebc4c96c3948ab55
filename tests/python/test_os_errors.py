"""The native core's reports of operating-system failures become the OSError of their number."""

import errno
import os

import pytest

from quorlin._errors import RunFinishedError, as_os_error


def core_error(number):
    return RuntimeError(f"{os.strerror(number)} (os error {number})")


@pytest.mark.parametrize("number, kind", [
    (errno.EEXIST, FileExistsError),
    (errno.EPERM, PermissionError),
    (errno.ENOENT, FileNotFoundError),
    (errno.EAGAIN, BlockingIOError),
    (errno.ECONNRESET, ConnectionResetError),
    (errno.EBADF, OSError),
    (errno.ENOSPC, OSError),
])
def test_a_core_os_error_becomes_the_oserror_of_its_number(number, kind):
    error = core_error(number)
    try:
        raise error
    except RuntimeError:
        pass
    converted = as_os_error(error)
    assert type(converted) is kind
    assert (converted.errno, converted.strerror) == (number, os.strerror(number))
    assert converted.__traceback__ is error.__traceback__


@pytest.mark.parametrize("error", [
    RuntimeError("out of range integral type conversion attempted"),
    RuntimeError("Bad file descriptor (os error 9) and then some"),
    RuntimeError("Bad file descriptor (os error nine)"),
    RuntimeError("Bad file descriptor (os error ٩)"),  # a digit, but not one the core writes
    RuntimeError("(os error 9)"),  # no text before it
    RuntimeError(),
    RunFinishedError("Bad file descriptor (os error 9)"),  # not the core's general error path
    ValueError("Bad file descriptor (os error 9)"),
])
def test_anything_else_is_left_as_it_is(error):
    assert as_os_error(error) is error
