"""The wheel that `pip install .` builds: made by the in-tree build backend from the library just
built, installed offline into a folder of its own, and used from a fresh interpreter that sees
only that folder."""
import importlib.util
import os
import subprocess
import sys
import tarfile
import tempfile
import textwrap
import unittest
import zipfile

import vextil

SOURCE = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
MODULE_FILE = "quorvantelix_vextil" + __import__("sysconfig").get_config_var("EXT_SUFFIX")


def load_backend():
    module_spec = importlib.util.spec_from_file_location(
        "vextil_build", os.path.join(SOURCE, "python", "vextil_build.py"))
    backend = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(backend)
    return backend


class Wheel(unittest.TestCase):
    def test_wheel_installs_offline_and_works_on_its_own(self):
        if subprocess.run([sys.executable, "-m", "pip", "--version"],
                          capture_output=True).returncode != 0:
            self.skipTest("pip is not available to this interpreter")
        backend = load_backend()
        self.assertEqual(backend.get_requires_for_build_wheel(), [])
        with tempfile.TemporaryDirectory() as tmp:
            settings = {"library": vextil.LIBRARY_PATH}
            helper_file = None
            if vextil.SPEEDUPS:  # the wheel ships the helper this binding uses
                from vextil import _speedups
                settings["speedups"] = _speedups.__file__
                helper_file = "vextil/" + os.path.basename(_speedups.__file__)
            name = backend.build_wheel(tmp, settings)
            self.assertRegex(name, r"^quorvantelix_vextil-1\.2\.0-cp311-cp311-.+\.whl$")
            with zipfile.ZipFile(os.path.join(tmp, name)) as whl:
                names = set(whl.namelist())
                record = whl.read("quorvantelix_vextil-1.2.0.dist-info/RECORD").decode()
            self.assertTrue({MODULE_FILE, "vextil/__init__.py", "vextil/py.typed",
                             "quorvantelix_vextil-1.2.0.dist-info/METADATA"} <= names, names)
            self.assertEqual({line.split(",")[0] for line in record.splitlines()}, names)
            self.assertEqual(helper_file is not None and helper_file in names, vextil.SPEEDUPS)

            target = os.path.join(tmp, "site")
            pip = subprocess.run(
                [sys.executable, "-m", "pip", "install", "--no-index", "--no-deps",
                 "--disable-pip-version-check", "--target", target, os.path.join(tmp, name)],
                capture_output=True, text=True, timeout=300)
            self.assertEqual(pip.returncode, 0, pip.stdout + pip.stderr)

            code = textwrap.dedent("""
                import vextil, quorvantelix_vextil
                assert vextil.LIBRARY_PATH == quorvantelix_vextil.__file__
                with vextil.Compressor() as c:
                    line = c.compress(vextil.Fact("d", "ok", 1.5, [("t", "ok", 2.25, "C")]))
                frame = vextil.run_line(line, ctx_id=1)
                print(vextil.version(), vextil.decompress(frame, ctx_id=2)["s1_v"],
                      vextil.LIBRARY_PATH, vextil.SPEEDUPS)
                """)
            env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
            env["PYTHONPATH"] = target
            run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                 env=env, cwd=tmp, timeout=120)
            self.assertEqual(run.returncode, 0, run.stderr)
            version, value, path, speedups = run.stdout.split()
            self.assertEqual((version, value, speedups),
                             ("quorvantelix_vextil/1.2.0", "2.25", str(vextil.SPEEDUPS)))
            self.assertTrue(path.startswith(target), path)

    def test_source_archive_holds_the_sources_only(self):
        backend = load_backend()
        with tempfile.TemporaryDirectory() as tmp:
            name = backend.build_sdist(tmp)
            with tarfile.open(os.path.join(tmp, name)) as tar:
                names = tar.getnames()
        base = "quorvantelix_vextil-1.2.0/"
        for wanted in ["pyproject.toml", "CMakeLists.txt", "PKG-INFO", "include/quorvantelix_vextil.h",
                       "python/vextil/__init__.py", "python/vextil_build.py"]:
            self.assertIn(base + wanted, names)
        self.assertFalse([n for n in names if "/build/" in n or "__pycache__" in n
                          or n.endswith(".so")], names)


if __name__ == "__main__":
    unittest.main()
