"""In-tree build backend (PEP 517) for ``pip install .``.

It builds the shared library with CMake and writes the wheel itself, so it needs nothing beyond
the standard library, CMake and a C++ toolchain: no setuptools, no wheel package, no download.
The wheel holds the library under its extension-module name (``quorvantelix_vextil``) and the
binding package ``vextil`` with its compiled helper module ``vextil._speedups``; it is tagged
for the interpreter that builds it, which must be CPython 3.11.

Config settings (``pip install . -C key=value``):

``build-dir``
    Build in this directory and keep it (default: a temporary directory, removed afterwards).
``library``
    Package this already built library file instead of building one.
``speedups``
    With ``library``: package this already built helper module file too (without it the
    wheel's binding runs on its pure-Python paths).
"""
from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import tomllib
import zipfile
from pathlib import Path
from typing import Mapping, Optional

ROOT = Path(__file__).resolve().parent.parent
PACKAGE_DIR = ROOT / "python" / "vextil"
MODULE = "quorvantelix_vextil"
HELPER = "_speedups"  # vextil._speedups
HELPER_TARGET = "vextil_speedups"
_EPOCH = (1980, 1, 1, 0, 0, 0)


def _project() -> dict:
    with open(ROOT / "pyproject.toml", "rb") as f:
        project = dict(tomllib.load(f)["project"])
    cmake = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", cmake)
    if not found:
        raise RuntimeError("no project VERSION in CMakeLists.txt")
    project["version"] = found.group(1)
    return project


def _dist_name(project: dict) -> str:
    return re.sub(r"[-_.]+", "_", project["name"]).lower()


def _metadata(project: dict) -> str:
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}",
             f"Version: {project['version']}"]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    for c in project.get("classifiers", []):
        lines.append(f"Classifier: {c}")
    return "\n".join(lines) + "\n"


def _tag() -> str:
    if sys.implementation.name != "cpython" or sys.version_info[:2] != (3, 11):
        raise RuntimeError(f"{MODULE} is an extension module for CPython 3.11; this is "
                           f"{sys.implementation.name} {sys.version.split()[0]}")
    py = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"{py}-{py}-{platform}"


def _settings(config_settings: Optional[Mapping[str, object]]) -> Mapping[str, object]:
    return config_settings or {}


def _build_library(build_dir: Path) -> tuple[Path, Path]:
    """Configures and builds the library and the binding's helper module in build_dir; returns
    the two built files."""
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("cmake was not found on PATH; it is needed to build the library")
    configure = [cmake, "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                 "-DQV_BUILD_TESTS=OFF", "-DQV_BUILD_FUZZERS=OFF", "-DQV_BUILD_BENCH=OFF",
                 f"-DPython3_EXECUTABLE={sys.executable}"]
    if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists():
        configure += ["-G", "Ninja"]
    # Progress goes to stderr, which pip shows with -v and on failure.
    subprocess.run(configure, check=True, stdout=sys.stderr)
    subprocess.run([cmake, "--build", str(build_dir), "--target", MODULE, HELPER_TARGET],
                   check=True, stdout=sys.stderr)
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    built = []
    for name in (MODULE, HELPER):
        found = sorted(build_dir.rglob(name + suffix))
        if not found:
            raise RuntimeError(f"the build left no {name}{suffix} in {build_dir}")
        built.append(found[0])
    return built[0], built[1]


def _record_hash(data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode("ascii")


def _write_wheel(path: Path, files: list[tuple[str, bytes, int]], dist_info: str) -> None:
    record = [f"{name},{_record_hash(data)},{len(data)}" for name, data, _ in files]
    record.append(f"{dist_info}/RECORD,,")
    files = files + [(f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode(), 0o644)]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data, mode in files:
            info = zipfile.ZipInfo(name, _EPOCH)
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, data)


def _dist_info_files(project: dict, tag: str) -> list[tuple[str, bytes]]:
    wheel = ("Wheel-Version: 1.0\nGenerator: vextil_build\nRoot-Is-Purelib: false\n"
             f"Tag: {tag}\n")
    return [("METADATA", _metadata(project).encode()), ("WHEEL", wheel.encode()),
            ("top_level.txt", f"{MODULE}\nvextil\n".encode())]


# --- PEP 517 hooks -------------------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None) -> list[str]:
    return []


def get_requires_for_build_sdist(config_settings=None) -> list[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str, config_settings=None) -> str:
    project = _project()
    dist_info = f"{_dist_name(project)}-{project['version']}.dist-info"
    target = Path(metadata_directory) / dist_info
    target.mkdir(parents=True, exist_ok=True)
    for name, data in _dist_info_files(project, _tag()):
        (target / name).write_bytes(data)
    return dist_info


def build_wheel(wheel_directory: str, config_settings=None, metadata_directory=None) -> str:
    settings = _settings(config_settings)
    project = _project()
    tag = _tag()
    dist = _dist_name(project)
    dist_info = f"{dist}-{project['version']}.dist-info"
    suffix = sysconfig.get_config_var("EXT_SUFFIX")

    with tempfile.TemporaryDirectory(prefix="vextil-build-") as tmp:
        if settings.get("library"):
            library = Path(str(settings["library"])).resolve()
            helper = Path(str(settings["speedups"])).resolve() if settings.get("speedups") else None
        else:
            build_dir = Path(str(settings.get("build-dir") or Path(tmp) / "build")).resolve()
            library, helper = _build_library(build_dir)
        files = [(MODULE + suffix, library.read_bytes(), 0o755)]
        if helper is not None:
            files.append((f"vextil/{HELPER}{suffix}", helper.read_bytes(), 0o755))
    for source in sorted(PACKAGE_DIR.rglob("*")):
        if source.is_file() and "__pycache__" not in source.parts and source.suffix != ".pyc":
            name = "vextil/" + source.relative_to(PACKAGE_DIR).as_posix()
            files.append((name, source.read_bytes(), 0o644))
    files += [(f"{dist_info}/{name}", data, 0o644)
              for name, data in _dist_info_files(project, tag)]

    filename = f"{dist}-{project['version']}-{tag}.whl"
    Path(wheel_directory).mkdir(parents=True, exist_ok=True)
    _write_wheel(Path(wheel_directory) / filename, files, dist_info)
    return filename


_SDIST_SKIP_DIRS = re.compile(r"^(build.*|out|dist|\.git|__pycache__)$")
_SDIST_SKIP_FILES = re.compile(r"^(\.git|.*\.pyc)$")


def _source_files() -> list[Path]:
    """The checkout's files: those git tracks or would track, else all but build outputs."""
    try:
        listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z", "--cached", "--others",
                                 "--exclude-standard"], check=True, capture_output=True).stdout
        files = {ROOT / name for name in listed.decode().split("\0") if name}
        return sorted(f for f in files if f.is_file())
    except (OSError, subprocess.CalledProcessError):
        pass
    files = []
    for dirpath, dirnames, filenames in os.walk(ROOT):
        dirnames[:] = [d for d in dirnames if not _SDIST_SKIP_DIRS.match(d)]
        files += [Path(dirpath) / n for n in filenames if not _SDIST_SKIP_FILES.match(n)]
    return sorted(files)


def build_sdist(sdist_directory: str, config_settings=None) -> str:
    project = _project()
    base = f"{_dist_name(project)}-{project['version']}"
    filename = base + ".tar.gz"
    Path(sdist_directory).mkdir(parents=True, exist_ok=True)
    with tarfile.open(Path(sdist_directory) / filename, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for path in _source_files():
            tar.add(path, arcname=f"{base}/{path.relative_to(ROOT).as_posix()}", recursive=False)
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata(project).encode()
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return filename
