"""Memory a run or a reader is about to take, checked before it takes it.

The figure compared with is the smallest of: the memory the system reports available, the room
left under the process's address-space limit (``ulimit -v``), and a limit the user set
(``varnett --max-memory``, :func:`set_limit`). A request above it is refused with one line that
names the input, the figure and what to change, instead of a ``MemoryError`` part-way or the
out-of-memory killer.
"""

from __future__ import annotations

import os
import resource

from .errors import InputError

__all__ = ["available_bytes", "parse_size", "require", "set_limit"]

_GIB = 2**30
_UNITS = {"": 1, "k": 2**10, "m": 2**20, "g": _GIB, "t": 2**40}
_limit_bytes: int | None = None


def set_limit(limit_bytes: int | None) -> None:
    """Never take more than ``limit_bytes`` at once (None: what the machine has)."""
    global _limit_bytes
    _limit_bytes = limit_bytes


def parse_size(text: str) -> int:
    """Bytes of a size such as ``8G``, ``512M`` or ``1000000`` (powers of 1024).

    Raises
    ------
    ValueError
        For text that is not a positive size.
    """
    number, unit = text.strip().lower().rstrip("ib"), ""
    if number and number[-1] in _UNITS:
        number, unit = number[:-1], number[-1]
    try:
        value = float(number) * _UNITS[unit]
    except ValueError:
        value = 0.0
    if not 0 < value < 2**63:
        raise ValueError(f"{text!r} is not a size; expected e.g. 8G, 512M or a number of bytes")
    return int(value)


def available_bytes() -> int:
    """The memory a request may take now (see the module's description)."""
    figures = [_system_available()]
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    if soft != resource.RLIM_INFINITY:
        figures.append(max(0, soft - _address_space_used()))
    if _limit_bytes is not None:
        figures.append(_limit_bytes)
    return min(figures)


def require(needed_bytes: float, what: str, change: str) -> None:
    """Refuse a request of ``needed_bytes`` above :func:`available_bytes`.

    Raises
    ------
    InputError
        ``<what> needs about N GiB, more than the M GiB available; <change>``.
    """
    available = available_bytes()
    if needed_bytes > available:
        raise InputError(
            f"{what} needs about {needed_bytes / _GIB:.3g} GiB, more than the "
            f"{available / _GIB:.3g} GiB available; {change}"
        )


def _system_available() -> int:
    try:
        with open("/proc/meminfo", encoding="ascii") as stream:
            for line in stream:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def _address_space_used() -> int:
    try:
        with open("/proc/self/status", encoding="ascii") as stream:
            for line in stream:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0
