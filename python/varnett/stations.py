"""Station tables: names, coordinates, seeds and the per-station site and path parameters."""

from __future__ import annotations

import hashlib
import math
from collections import Counter
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, replace
from functools import cached_property

import numpy as np
import numpy.typing as npt

from ._arrays import flat_buffer, frozen, same_bits

__all__ = [
    "DEFAULT_KAPPA_S",
    "DEFAULT_Q_FREQUENCY_EXPONENT",
    "Stations",
    "realization_name",
    "realization_seed",
    "seed_from_name",
]

#: Near-surface attenuation used when a station table gives no kappa: a common value for
#: rock sites in active crustal regions (Anderson & Hough, 1984), in seconds.
DEFAULT_KAPPA_S = 0.04
#: Frequency exponent of the path quality factor, Q(f) = Q0 f^eta, used when a station table
#: gives none: typical of tectonically active crust.
DEFAULT_Q_FREQUENCY_EXPONENT = 0.6

_U64_MAX = 2**64 - 1


def seed_from_name(name: str) -> int:
    """Derive a station's 64-bit seed from its name.

    The seed is the first eight bytes of the BLAKE2b digest (8-byte digest size) of the name
    encoded as UTF-8, read as a little-endian unsigned integer. The same name gives the same
    seed on every machine and in every Python version.

    Parameters
    ----------
    name : str
        Station name.

    Returns
    -------
    int
        A seed in ``[0, 2**64)``.
    """
    digest = hashlib.blake2b(name.encode("utf-8"), digest_size=8).digest()
    return int.from_bytes(digest, "little")


#: Key of the BLAKE2b digest that derives realisation seeds, so that they never coincide with
#: the digests of station names.
_REALIZATION_KEY = b"varnett realization"


def realization_seed(station_seed: int, realization: int) -> int:
    """The seed of one realisation of a station's record.

    Realisation 0 keeps the station's own seed, so a run of one realisation is the run of the
    station table as it is. Realisation ``r >= 1`` takes the first eight bytes, read as a
    little-endian unsigned integer, of the BLAKE2b digest (8-byte digest size, key
    ``b"varnett realization"``) of the station seed and ``r``, each written as eight
    little-endian bytes. The derivation depends on nothing else: the same on every machine, in
    every run, whatever the batching, the threads or the cluster.

    Parameters
    ----------
    station_seed : int
        The station's seed, in ``[0, 2**64)``.
    realization : int
        The realisation's number, from 0.

    Returns
    -------
    int
        A seed in ``[0, 2**64)``.
    """
    if realization < 0:
        raise ValueError(f"realisation numbers start at 0, got {realization}")
    if realization == 0:
        return int(station_seed)
    message = int(station_seed).to_bytes(8, "little") + int(realization).to_bytes(8, "little")
    digest = hashlib.blake2b(message, digest_size=8, key=_REALIZATION_KEY).digest()
    return int.from_bytes(digest, "little")


def realization_name(name: str, realization: int) -> str:
    """The name of a station's realisation in a table of several: ``NAME#r`` (``VN01#0``)."""
    return f"{name}#{realization}"


def _column(values: object, dtype: type[np.generic], n: int) -> np.ndarray:
    """One read-only column of ``n`` entries; a scalar is repeated for every station."""
    array = np.array(values, dtype=dtype)
    return frozen(np.full(n, array, dtype=dtype) if array.ndim == 0 else array, dtype)


@dataclass(frozen=True, eq=False)
class Stations:
    """A table of stations, in the order their records are produced.

    Parameters
    ----------
    name : sequence of str
        Unique station names.
    latitude_deg, longitude_deg : array_like
        Geographic coordinates in degrees (kept in single precision, as the simulation uses
        them).
    seed : array_like of uint64, optional
        Seeds of the stations' random draws. Missing seeds are derived from the names with
        :func:`seed_from_name`.
    kappa_s : array_like or float, optional
        Near-surface attenuation kappa in seconds, finite and non-negative.
    q_frequency_exponent : array_like or float, optional
        Frequency exponent of the path quality factor, finite.
    vs30_m_s : array_like or float, optional
        Time-averaged shear velocity of the top 30 m at the station, m/s, positive and finite;
        NaN (the default) is unknown. Used only by the site terms of records
        (:meth:`varnett.Records.with_site_terms`), never by the simulation.

    A ``kappa_s`` or ``q_frequency_exponent`` left out, or NaN, is unset: simulating a scenario
    takes it from the scenario's ``[station_defaults]`` (see :meth:`with_defaults`), and a bare
    ``Simulator`` run from :data:`DEFAULT_KAPPA_S` and :data:`DEFAULT_Q_FREQUENCY_EXPONENT`.

    Raises
    ------
    ValueError
        If the columns differ in length, the names are not unique, not printable or start like
        a spreadsheet formula (``=``, ``+``, ``-``, ``@``), or a value is impossible (latitude
        outside +-90, a coordinate that is not finite, a negative or infinite kappa, a Vs30 that is
        not positive).
    """

    name: tuple[str, ...]
    latitude_deg: npt.NDArray[np.float32]
    longitude_deg: npt.NDArray[np.float32]
    # The defaults are no arrays: __post_init__ derives the seeds from the names and repeats a
    # scalar for every station, so that every column is an array once the table exists.
    seed: npt.NDArray[np.uint64] = None  # type: ignore[assignment]
    kappa_s: npt.NDArray[np.float32] = math.nan  # type: ignore[assignment]
    q_frequency_exponent: npt.NDArray[np.float32] = math.nan  # type: ignore[assignment]
    vs30_m_s: npt.NDArray[np.float32] = math.nan  # type: ignore[assignment]

    def __post_init__(self) -> None:
        names = tuple(str(n) for n in self.name)
        n = len(names)
        seed = self.seed if self.seed is not None else [seed_from_name(s) for s in names]
        arrays = {
            "latitude_deg": _column(self.latitude_deg, np.float32, n),
            "longitude_deg": _column(self.longitude_deg, np.float32, n),
            "seed": _column(np.asarray(seed, dtype=np.uint64) if n else [], np.uint64, n),
            "kappa_s": _column(self.kappa_s, np.float32, n),
            "q_frequency_exponent": _column(self.q_frequency_exponent, np.float32, n),
            "vs30_m_s": _column(self.vs30_m_s, np.float32, n),
        }
        columns: dict[str, tuple[str, ...] | np.ndarray] = {"name": names, **arrays}
        lengths = [len(c) for c in columns.values()]
        if len(set(lengths)) != 1 or any(np.ndim(c) != 1 for c in columns.values()):
            raise ValueError(
                "every station column must have one entry per station. Got lengths "
                f"{lengths} for ({', '.join(columns)})"
            )
        for station in names:
            _check_name(station)
        if len(set(names)) != n:
            repeated = sorted({s for s, count in Counter(names).items() if count > 1})
            raise ValueError(f"station names must be unique; repeated: {', '.join(repeated)}")
        _check_values(*(arrays[c] for c in _CHECKED_COLUMNS))
        for key, value in columns.items():
            object.__setattr__(self, key, value)

    @staticmethod
    def check_row(
        name: str,
        latitude_deg: float,
        longitude_deg: float,
        kappa_s: float,
        q_frequency_exponent: float,
        vs30_m_s: float = math.nan,
    ) -> None:
        """Check one station's values as the table's constructor does.

        Raises
        ------
        ValueError
            Naming the value that is not possible.
        """
        _check_name(name)
        _check_values(
            *(
                np.array([v], dtype=np.float32)
                for v in (latitude_deg, longitude_deg, kappa_s, q_frequency_exponent, vs30_m_s)
            )
        )

    def __len__(self) -> int:
        return len(self.name)

    def __getitem__(
        self, index: slice | Sequence[int] | npt.NDArray[np.integer] | npt.NDArray[np.bool_]
    ) -> Stations:
        """The stations selected by a slice, an array of indices or a boolean mask, as a new
        table."""
        picks = self.positions(index)
        return Stations(
            name=tuple(self.name[i] for i in picks),
            **{key: getattr(self, key)[picks] for key in _ARRAY_COLUMNS},
        )

    def positions(
        self,
        index: str
        | int
        | slice
        | Sequence[str]
        | Sequence[int]
        | npt.NDArray[np.integer]
        | npt.NDArray[np.bool_],
    ) -> np.ndarray:
        """Positions in the table of the stations a selection picks, in its order.

        Parameters
        ----------
        index : str, int, slice, sequence of str or int, or boolean mask
            A name or a sequence of names, an index, a slice, an array of indices (negative
            ones count from the end) or a boolean mask of one entry per station.

        Raises
        ------
        KeyError
            If a name is not in the table.
        IndexError
            If an index is out of range or a mask has the wrong length.
        """
        if isinstance(index, str):
            return np.array([self.index(index)])
        if isinstance(index, (int, np.integer)):
            return np.arange(len(self))[[index]]
        if not isinstance(index, slice):
            values = list(index) if not isinstance(index, np.ndarray) else index
            if len(values) and all(isinstance(v, str) for v in values):
                return np.array([self.index(str(v)) for v in values], dtype=np.intp)
            index = np.asarray(values)
            if index.size == 0:
                index = index.astype(np.intp)
            elif index.dtype == np.bool_ and index.shape != (len(self),):
                raise IndexError(
                    f"a mask of {index.size} entries does not select among {len(self)} stations"
                )
        return np.arange(len(self))[index]

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Stations):
            return NotImplemented
        return self.name == other.name and all(
            same_bits(getattr(self, key), getattr(other, key)) for key in _ARRAY_COLUMNS
        )

    __hash__ = None  # type: ignore[assignment]  # unhashable: equality compares arrays

    def index(self, name: str) -> int:
        """Position of the station called ``name``.

        Raises
        ------
        KeyError
            If there is no such station.
        """
        try:
            return self._positions[name]
        except KeyError:
            raise KeyError(f"no station named {name!r}") from None

    @cached_property
    def _positions(self) -> dict[str, int]:
        return {station: k for k, station in enumerate(self.name)}

    def select(self, names: Iterable[str]) -> Stations:
        """The named stations, in the order given."""
        return self[[self.index(n) for n in names]]

    def with_realizations(self, count: int) -> Stations:
        """The table with ``count`` realisations of every station, station by station.

        With ``count`` 1 the table itself. Otherwise the rows of a station follow each other,
        realisation 0 first, named by :func:`realization_name` and seeded by
        :func:`realization_seed`, with the station's coordinates, kappa, Q exponent and Vs30.

        Raises
        ------
        ValueError
            If ``count`` is not a positive integer.
        """
        if isinstance(count, bool) or not isinstance(count, int) or count < 1:
            raise ValueError(f"realizations must be a positive integer, got {count!r}")
        if count == 1:
            return self
        picks = np.repeat(np.arange(len(self)), count)
        numbers = np.tile(np.arange(count), len(self))
        return Stations(
            name=tuple(realization_name(self.name[k], int(r)) for k, r in zip(picks, numbers)),
            latitude_deg=self.latitude_deg[picks],
            longitude_deg=self.longitude_deg[picks],
            seed=np.array(
                [realization_seed(int(self.seed[k]), int(r)) for k, r in zip(picks, numbers)],
                dtype=np.uint64,
            ),
            kappa_s=self.kappa_s[picks],
            q_frequency_exponent=self.q_frequency_exponent[picks],
            vs30_m_s=self.vs30_m_s[picks],
        )

    def with_defaults(
        self,
        kappa_s: float = DEFAULT_KAPPA_S,
        q_frequency_exponent: float = DEFAULT_Q_FREQUENCY_EXPONENT,
    ) -> Stations:
        """The table with every unset ``kappa_s`` and ``q_frequency_exponent`` given a value.

        A scenario's ``[station_defaults]`` supply these when a scenario is simulated.
        """
        if not (np.isnan(self.kappa_s).any() or np.isnan(self.q_frequency_exponent).any()):
            return self
        return replace(
            self,
            kappa_s=np.where(np.isnan(self.kappa_s), np.float32(kappa_s), self.kappa_s),
            q_frequency_exponent=np.where(
                np.isnan(self.q_frequency_exponent),
                np.float32(q_frequency_exponent),
                self.q_frequency_exponent,
            ),
        )

    def run_arguments(self) -> dict[str, np.ndarray]:
        """The keyword arguments of ``_varnett.Simulator.run_stations`` for these stations.

        Unset values take the package defaults (:data:`DEFAULT_KAPPA_S`,
        :data:`DEFAULT_Q_FREQUENCY_EXPONENT`); see :meth:`with_defaults`.
        """
        resolved = self.with_defaults()
        return {
            "latitude_deg": flat_buffer(resolved.latitude_deg),
            "longitude_deg": flat_buffer(resolved.longitude_deg),
            "station_seed": flat_buffer(resolved.seed),
            "kappa_s": flat_buffer(resolved.kappa_s),
            "q_frequency_exponent": flat_buffer(resolved.q_frequency_exponent),
        }


_ARRAY_COLUMNS = (
    "latitude_deg",
    "longitude_deg",
    "seed",
    "kappa_s",
    "q_frequency_exponent",
    "vs30_m_s",
)
_CHECKED_COLUMNS = ("latitude_deg", "longitude_deg", "kappa_s", "q_frequency_exponent", "vs30_m_s")

#: First characters that make a spreadsheet run a cell as a formula.
_FORMULA_STARTS = ("=", "+", "-", "@")


def _check_name(station: str) -> None:
    if not station or station != station.strip() or not station.isprintable():
        raise ValueError(
            f"station name {station!r} must be printable text, non-empty, without leading or "
            "trailing blanks"
        )
    if station.startswith(_FORMULA_STARTS):
        raise ValueError(
            f"station name {station!r} starts with {station[0]!r}, which a spreadsheet would run "
            "as a formula; rename the station"
        )


def _check_values(
    latitude_deg: np.ndarray,
    longitude_deg: np.ndarray,
    kappa_s: np.ndarray,
    q_frequency_exponent: np.ndarray,
    vs30_m_s: np.ndarray,
) -> None:
    """Refuse values no station can have; NaN in the last three columns means unset."""
    checks = (
        ("latitude_deg", latitude_deg, ~(np.abs(latitude_deg) <= 90), "is not within -90 to 90"),
        ("longitude_deg", longitude_deg, ~np.isfinite(longitude_deg), "is not a finite number"),
        ("kappa_s", kappa_s, np.isinf(kappa_s) | (kappa_s < 0), "is not finite and >= 0"),
        (
            "q_frequency_exponent",
            q_frequency_exponent,
            np.isinf(q_frequency_exponent),
            "is not finite",
        ),
        ("vs30_m_s", vs30_m_s, np.isinf(vs30_m_s) | (vs30_m_s <= 0), "is not finite and > 0"),
    )
    for column, values, bad, reason in checks:
        if bad.any():
            first = int(np.flatnonzero(bad)[0])
            raise ValueError(f"{column} {values[first]!s} of station {first + 1} {reason}")
