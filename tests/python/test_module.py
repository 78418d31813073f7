"""The interpreter module: what importing it gives, and the rules of importing it.

Cases that change interpreter-wide state (a second import, sub-interpreters) each run in a
fresh interpreter process.
"""
import inspect
import subprocess
import sys
import textwrap
import unittest

import quorvantelix_vextil

MODULE = "quorvantelix_vextil"
PREFIX = "quorvantelix_vextil c-api+"


def run_fresh(code: str) -> subprocess.CompletedProcess:
    """Runs code in a new interpreter process (same executable and environment)."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120)


class ModuleContents(unittest.TestCase):
    def test_abi_info_names_the_library_and_its_binding_layer(self):
        text = quorvantelix_vextil.abi_info_py()
        self.assertIs(type(text), str)
        self.assertEqual(len(text), 30)
        self.assertTrue(text.startswith(PREFIX), text)
        tag = text[len(PREFIX):]
        self.assertEqual(len(tag), 4)
        self.assertTrue(tag.isascii() and tag.isprintable() and " " not in tag, tag)
        self.assertEqual(quorvantelix_vextil.abi_info_py(), text)

    def test_abi_info_takes_no_arguments(self):
        for args, kwargs in [((1,), {}), ((None,), {}), (("x", "y"), {}), ((), {"x": 1})]:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(TypeError):
                    quorvantelix_vextil.abi_info_py(*args, **kwargs)

    def test_abi_info_is_a_builtin_with_an_empty_signature(self):
        f = quorvantelix_vextil.abi_info_py
        self.assertTrue(inspect.isbuiltin(f))
        self.assertEqual(f.__name__, "abi_info_py")
        self.assertEqual(f.__module__, MODULE)
        self.assertEqual(f.__text_signature__, "()")
        self.assertEqual(str(inspect.signature(f)), "()")
        self.assertIsNone(f.__doc__)  # the docstring holds the signature and nothing else
        self.assertIs(f.__self__, quorvantelix_vextil)

    def test_module_holds_abi_info_and_all_only(self):
        self.assertEqual(quorvantelix_vextil.__all__, ["abi_info_py"])
        self.assertIs(type(quorvantelix_vextil.__all__), list)
        self.assertEqual(quorvantelix_vextil.__doc__, "")
        public = [n for n in dir(quorvantelix_vextil) if not n.startswith("__")]
        self.assertEqual(public, ["abi_info_py"])
        namespace = {}
        exec(f"from {MODULE} import *", namespace)
        self.assertEqual(sorted(k for k in namespace if k != "__builtins__"), ["abi_info_py"])


class ImportRules(unittest.TestCase):
    def test_second_import_returns_the_same_module_object(self):
        r = run_fresh(f"""
            import importlib, sys
            import {MODULE} as first
            del sys.modules["{MODULE}"]
            import {MODULE} as second
            assert first is second, (first, second)
            assert importlib.import_module("{MODULE}") is first
            assert second.__all__ == ["abi_info_py"], second.__all__
            print("same")
            """)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), "same")

    def test_import_from_a_second_interpreter_raises_import_error(self):
        # The first interpreter to import the module keeps it; any other one is refused,
        # whether the main interpreter or a sub-interpreter came first.
        cases = {
            "main first": f"""
                import {MODULE}
                print(run_in_sub("import {MODULE}"))
                """,
            "sub-interpreter first": f"""
                print(run_in_sub("import {MODULE}"))
                try:
                    import {MODULE}
                except ImportError as e:
                    print("main: ImportError:", e)
                """,
        }
        helper = """
            def run_in_sub(code):
                try:
                    import _xxsubinterpreters as subs
                except ImportError:
                    import _testcapi
                    return "ok" if _testcapi.run_in_subinterp(code) == 0 else "failed"
                interp = subs.create()
                try:
                    subs.run_string(interp, code)
                    return "ok"
                except subs.RunFailedError as e:
                    return f"sub: {e}"
                finally:
                    subs.destroy(interp)
            """
        expected = {"main first": ["sub: <class 'ImportError'>:"],
                    "sub-interpreter first": ["ok", "main: ImportError:"]}
        for name, body in cases.items():
            with self.subTest(name):
                r = run_fresh(textwrap.dedent(helper) + textwrap.dedent(body))
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = r.stdout.strip().splitlines()
                self.assertEqual(len(lines), len(expected[name]), r.stdout)
                for line, start in zip(lines, expected[name]):
                    self.assertTrue(line.startswith(start), line)
                    if start != "ok":
                        self.assertIn("sub-interpreters", line)

    def test_module_file_is_the_shared_library(self):
        # The extension module and the C library are one file.
        self.assertTrue(quorvantelix_vextil.__file__.endswith(".so"))
        r = run_fresh(f"""
            import ctypes, {MODULE}
            lib = ctypes.CDLL({MODULE}.__file__)
            buf = ctypes.create_string_buffer(32)
            assert lib.qv_vextil_version(buf, ctypes.c_size_t(32)) == 1
            print(buf.value.decode())
            """)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), "quorvantelix_vextil/1.2.0")


if __name__ == "__main__":
    unittest.main()
