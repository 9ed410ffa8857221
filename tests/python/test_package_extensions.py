"""The package's own extension modules bind and convert their arguments as _varnett does: the
interpreter's binding messages, and a conversion failure noted with the argument it came from."""

import numpy as np
import pytest
from varnett import _lowfreq
from varnett.measures import _kernels

CRUST = np.array([[2.0, 4.5, 2.6, 2.4, 200.0, 100.0], [0.0, 6.0, 3.5, 2.7, 400.0, 200.0]])
STEPS = np.zeros((2, 8))
TABLE = {"max_distance_km": 5.0, "n_time": 64, "dt_s": 0.1, "fmax_hz": 1.0}


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (
            lambda: _kernels.response_peaks(np.zeros((1, 4)), STEPS, 3),
            "response_peaks() takes 2 positional arguments but 3 were given",
        ),
        (
            lambda: _kernels.response_peaks(np.zeros((1, 4))),
            "response_peaks() missing 1 required positional argument: 'steps'",
        ),
        (
            lambda: _lowfreq.build_tables(CRUST, [3.0], **TABLE, step_km=1.0),
            "build_tables() got an unexpected keyword argument 'step_km'",
        ),
        (
            lambda: _lowfreq.build_tables(CRUST, [3.0], max_distance_km=5.0),
            "build_tables() missing 3 required keyword arguments: 'n_time', 'dt_s', and 'fmax_hz'",
        ),
        (
            lambda: _lowfreq.table_info(CRUST, tables=CRUST),
            "table_info() got multiple values for argument 'tables'",
        ),
    ],
)
def test_binding_messages_are_the_interpreters(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    ("call", "kind", "argument"),
    [
        (lambda: _kernels.response_peaks("noise", STEPS), ValueError, "acceleration"),
        (lambda: _kernels.response_peaks(np.zeros(4), STEPS), ValueError, "acceleration"),
        (
            lambda: _kernels.rotated_response_peaks(*[np.zeros((1, 4))] * 2, None, "8"),
            TypeError,
            "n_angle",
        ),
        (
            lambda: _lowfreq.build_tables(CRUST, [3.0], **{**TABLE, "n_time": 2**40}),
            OverflowError,
            "n_time",
        ),
        (lambda: _lowfreq.build_tables(CRUST, [3.0], **TABLE, threads=-1), ValueError, "threads"),
        (lambda: _lowfreq.table_info(CRUST), ValueError, "tables"),
    ],
)
def test_a_conversion_failure_names_its_argument(call, kind, argument):
    with pytest.raises(kind) as info:
        call()
    assert info.value.__notes__ == [f"while processing '{argument}'"]


def test_optional_arguments_keep_their_defaults():
    tables = _lowfreq.build_tables(CRUST, [3.0], **TABLE)
    stations = {"station_north_km": [1.0], "station_east_km": [1.0]}
    source = {
        "depth_index": [0],
        "north_km": [0.0],
        "east_km": [0.0],
        "moment": np.eye(1, 6) * 1e20,
        "onset_s": [0.0],
        "rise_time_s": [1.0],
    }
    implicit = _lowfreq.synthesize(tables, **source, **stations)
    explicit = _lowfreq.synthesize(
        tables, **source, **stations, rate_samples=None, quantity="acceleration", threads=0
    )
    assert implicit.shape == (3, 1, 64)
    np.testing.assert_array_equal(implicit, explicit)
