"""The wheel of `make wheel` installed by a user without root, on the libraries it carries.

A user is made if missing; the wheel goes into a fresh venv of the system's Python, as that user,
with NumPy and SciPy from the package index. The test proves that the extensions load FFTW, SLEEF
and GeographicLib from the wheel's own `varnett.libs/`, and that the command line simulates the
template scenario to the same records and measures as the development install.
"""

import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest

USER = "varnett-user"
WHEEL = os.environ.get("VARNETT_WHEEL")
SYSTEM_PATH = "/usr/local/bin:/usr/bin:/bin"
# The wheel is built for this interpreter's version; the user needs one they can run.
PYTHON_NAME = f"python{sys.version_info.major}.{sys.version_info.minor}"
SYSTEM_PYTHON = shutil.which(PYTHON_NAME, path=SYSTEM_PATH)
# Libraries the extensions link that a machine without the Debian packages lacks.
BUNDLED = {"libfftw3f", "libfftw3f_threads", "libfftw3", "libsleef", "libGeographicLib"}
# auditwheel renames a library it bundles with a hash: libfftw3f-e7fe66ab.so.3.6.10.
LIBRARY_NAME = re.compile(r"^(lib[A-Za-z0-9_]+?)(-[0-9a-f]{8})?\.so")
# The shared libraries mapped into a process that has loaded the three extensions, one a line.
MAPPED_LIBRARIES = """
import _varnett, varnett._lowfreq, varnett.measures._kernels
for path in sorted({line.split()[-1] for line in open("/proc/self/maps") if ".so" in line}):
    print(path)
"""
# The broadband run exercises all three extensions: the stochastic high band (_varnett), the
# wavenumber integration (_lowfreq) and the intensity measures (_kernels).
RUN_ARGS = ["--band", "broad", "--quiet"]
SLOW_STEP_S = 900

pytestmark = [
    pytest.mark.skipif(
        WHEEL is None, reason="VARNETT_WHEEL names no wheel (`make test` builds one and sets it)"
    ),
    pytest.mark.skipif(os.geteuid() != 0, reason="making a user without root needs root"),
    pytest.mark.skipif(
        SYSTEM_PYTHON is None,
        reason=f"no {PYTHON_NAME} on {SYSTEM_PATH} for a user without root",
    ),
]


def as_user(*command, cwd):
    """Run `command` as USER with a login-like environment, and return its standard output."""
    home = pwd.getpwnam(USER).pw_dir
    env = {"HOME": home, "PATH": SYSTEM_PATH, "LANG": "C.UTF-8", "USER": USER}
    # Proxies, pip's index set-up and OpenBLAS's processor override of this machine carry over.
    env |= {k: v for k, v in os.environ.items() if re.match(r"(?i)^(.*_proxy|PIP_|OPENBLAS_)", k)}
    result = subprocess.run(
        ["runuser", "-u", USER, "--", "env", "-i", *(f"{k}={v}" for k, v in env.items()), *command],
        check=False,
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=SLOW_STEP_S,
    )
    assert result.returncode == 0, f"{' '.join(map(str, command))}:\n{result.stderr[-3000:]}"
    return result.stdout


@pytest.fixture(scope="module")
def user_folder():
    """A folder of USER's own, outside root's temporary folders (which others cannot enter)."""
    try:
        pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(["useradd", "--create-home", "--shell", "/bin/bash", USER], check=True)
    folder = Path(tempfile.mkdtemp(prefix="varnett-install-"))
    shutil.chown(folder, USER, USER)
    yield folder
    shutil.rmtree(folder)


@pytest.fixture(scope="module")
def user_venv(user_folder):
    """USER's fresh venv with the wheel installed; its folder is returned."""
    wheel = user_folder / Path(WHEEL).name
    shutil.copyfile(WHEEL, wheel)
    shutil.chown(wheel, USER, USER)
    venv = user_folder / "venv"
    as_user(SYSTEM_PYTHON, "-m", "venv", venv, cwd=user_folder)
    as_user(venv / "bin/python", "-m", "pip", "install", "-q", wheel, cwd=user_folder)
    return venv


def test_extensions_load_the_libraries_inside_the_wheel(user_venv, user_folder):
    mapped = as_user(user_venv / "bin/python", "-c", MAPPED_LIBRARIES, cwd=user_folder)
    places = {}
    for path in map(Path, mapped.split()):
        match = LIBRARY_NAME.match(path.name)
        if match and match[1] in BUNDLED:
            places.setdefault(match[1], set()).add(path.parent)
    bundle = user_venv / "lib" / PYTHON_NAME / "site-packages" / "varnett.libs"
    assert places == {name: {bundle} for name in BUNDLED}


def test_command_line_simulates_as_the_development_install(user_venv, user_folder):
    case = user_folder / "case"
    as_user(user_venv / "bin/varnett", "init", "--out", case, cwd=user_folder)
    inputs = [case / "scenario.toml", "--stations", case / "stations.csv"]
    user_run = [user_venv / "bin/varnett", "run", *inputs, *RUN_ARGS]
    as_user(*user_run, "--out", case / "user.npz", "--intensity", case / "user.csv", cwd=case)
    developer_run = [sys.executable, "-m", "varnett", "run", *inputs, *RUN_ARGS]
    subprocess.run(
        [*developer_run, "--out", case / "dev.npz", "--intensity", case / "dev.csv"], check=True
    )

    with np.load(case / "user.npz") as user, np.load(case / "dev.npz") as dev:
        assert sorted(user.files) == sorted(dev.files)
        for key in dev.files:
            np.testing.assert_array_equal(user[key], dev[key], err_msg=key)
    assert (case / "user.csv").read_text() == (case / "dev.csv").read_text()
