# Type stubs of the compiled module varnett.measures._kernels (bindings/measures_kernels.cpp).
import numpy as np
import numpy.typing as npt

def response_peaks(
    acceleration: npt.ArrayLike, steps: npt.ArrayLike
) -> npt.NDArray[np.float64]: ...
def rotated_response_peaks(
    east: npt.ArrayLike, north: npt.ArrayLike, steps: npt.ArrayLike | None, n_angle: int
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]: ...
