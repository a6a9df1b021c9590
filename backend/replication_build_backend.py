"""The build backend: scikit-build-core's, with one refusal of its own.

scikit-build-core takes wheel.py-api=cp3X as a wish: on an interpreter older than 3.X, or on
a free-threaded one (which has no abi3 to build for), it logs that it ignores it and makes an
ordinary version-specific wheel, and CMake is told nothing of the request. A build asked for
an abi3 wheel stops here instead, before anything is built, and says why.
"""
import os
import sys
import sysconfig

from scikit_build_core import build as _backend
from scikit_build_core.build import *  # noqa: F401,F403  (every other hook, unchanged)

ABI3_REFUSED = 7  # scikit-build-core's own exit status for a refused build


def requested_py_api(config_settings, environ=os.environ):
    """The wheel.py-api that the build asks for (-C wheel.py-api=..., its skbuild.-prefixed
    or underscored spellings, or SKBUILD_WHEEL_PY_API), or ""."""
    for key, value in (config_settings or {}).items():
        name = key[len("skbuild."):] if key.startswith("skbuild.") else key
        if name.replace("_", "-") == "wheel.py-api":
            return value if isinstance(value, str) else (value or [""])[-1]
    return environ.get("SKBUILD_WHEEL_PY_API", "")


def abi3_refusal(py_api, version=sys.version_info, free_threaded=None,
                 implementation=sys.implementation.name):
    """Why this interpreter cannot build the stable-ABI wheel that `py_api` asks for (cp312,
    or cp315t for the free-threaded one), or None where it can or nothing is asked for."""
    def minors(suffix):
        return [int(part[3:len(part) - len(suffix)]) for part in py_api.split(".")
                if part.startswith("cp3") and part.endswith(suffix)
                and part[3:len(part) - len(suffix)].isdigit()]

    classic, threaded = minors(""), minors("t")
    if not classic and not threaded:
        return None
    if free_threaded is None:
        free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    name = "CPython" if implementation == "cpython" else implementation
    this = "%s %d.%d%s" % (name, version[0], version[1], "t" if free_threaded else "")
    wanted = threaded if free_threaded else classic
    if implementation != "cpython":
        why = "only CPython has a stable ABI to build for"
    elif not wanted and free_threaded:
        why = "a free-threaded CPython has no abi3 to build for; its own wheel is cp3%dt" \
              % version[1]
    elif not wanted:
        why = "only a free-threaded CPython builds for the free-threaded stable ABI"
    elif version[:2] < (3, wanted[0]):
        why = "the limited API of 3.%d needs CPython 3.%d or later" % (wanted[0], wanted[0])
    else:
        return None
    able = ("CPython 3.%d or later, not a free-threaded one" % classic[0] if classic
            else "a free-threaded CPython 3.%d or later" % threaded[0])
    return ("quorvel-replication: wheel.py-api=%s asks for a stable-ABI wheel, and %s cannot "
            "build it: %s. Build that wheel with %s, or leave wheel.py-api out for this "
            "interpreter's own wheel." % (py_api, this, why, able))


def _refuse_an_abi3_build_that_cannot_be_one(config_settings):
    refusal = abi3_refusal(requested_py_api(config_settings))
    if refusal:
        sys.stdout.flush()
        sys.stderr.write(refusal + "\n")
        sys.stderr.flush()
        raise SystemExit(ABI3_REFUSED)


def get_requires_for_build_wheel(config_settings=None):
    _refuse_an_abi3_build_that_cannot_be_one(config_settings)
    return _backend.get_requires_for_build_wheel(config_settings)


# scikit-build-core offers this hook only where its metadata is known before the build.
if hasattr(_backend, "prepare_metadata_for_build_wheel"):
    def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
        _refuse_an_abi3_build_that_cannot_be_one(config_settings)
        return _backend.prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    _refuse_an_abi3_build_that_cannot_be_one(config_settings)
    return _backend.build_wheel(wheel_directory, config_settings, metadata_directory)
