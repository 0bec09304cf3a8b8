"""The argument rules the library and the command line share, so that both refuse the same
values with the same sentence, at the moment they are given rather than at the first call."""

from __future__ import annotations

import math
import operator
from typing import Any, Optional

# Longer waits gain nothing and overflow the system's timers.
MAX_SECONDS = 86400.0


def port_number(value: Any, what: str = "the port") -> int:
    """A TCP port, 1 to 65535. Anything that is not an integer is refused, a numeric string too:
    a port read from a file or an environment variable is the caller's to convert."""
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an integer from 1 to 65535, not {value!r}")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer from 1 to 65535, not {value!r}") from None
    if not 0 < number < 65536:
        raise ValueError(f"{what} must be an integer from 1 to 65535, not {number}")
    return number


def positive_integer(value: Any, what: str) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{what} must be a positive integer, not {value!r}")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be a positive integer, not {value!r}") from None
    if number < 1:
        raise ValueError(f"{what} must be a positive integer, not {number}")
    return number


def seconds(value: Any, what: str) -> float:
    """A positive, finite number of seconds, at most MAX_SECONDS."""
    # Any real number is welcome (Decimal, Fraction, NumPy scalars); text and booleans are not,
    # though float() would take them.
    if isinstance(value, (bool, str, bytes, bytearray)):
        number = None
    else:
        try:
            number = float(value)
        except OverflowError:
            number = math.inf
        except (TypeError, ValueError):
            number = None
    if number is None:
        raise TypeError(f"{what} must be a number of seconds above 0, not {value!r}")
    if not (math.isfinite(number) and 0 < number <= MAX_SECONDS):
        raise ValueError(
            f"{what} must be a number of seconds above 0 and at most {MAX_SECONDS:g}, "
            f"not {value!r}"
        )
    return number


def optional_seconds(value: Any, what: str) -> Optional[float]:
    return None if value is None else seconds(value, what)
