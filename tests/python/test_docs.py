"""The Python examples of the README and docs/python.md run as they stand, and give what their
comments say (registry roots are moved into a temporary folder)."""
import io
import os
import re
import tempfile
import unittest
from contextlib import redirect_stdout

import vextil

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")


def python_blocks(name):
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        return re.findall(r"```python\n(.*?)```", f.read(), re.S)


class DocExamples(unittest.TestCase):
    def test_the_readme_example(self):
        code = python_blocks("README.md")[0]
        out = io.StringIO()
        with redirect_stdout(out):
            exec(compile(code, "README.md", "exec"), {})
        self.assertEqual(out.getvalue(), "23.5\n")

    def test_the_first_example_of_the_python_guide(self):
        code = python_blocks("docs/python.md")[0]
        with tempfile.TemporaryDirectory() as work:
            names = {}
            exec(compile(code.replace("/var/lib/gw", work), "docs/python.md", "exec"), names)
        readings, frames = names["readings"], names["frames"]
        self.assertEqual(readings["s1_v"], 23.5)
        self.assertEqual(readings["__packet_meta__"]["cmd"], 127)
        self.assertEqual([f[0] for f in frames], [vextil.CMD_DATA_FULL, vextil.CMD_DATA_HEART])
        self.assertEqual(names["frame"][0], vextil.CMD_DATA_HEART)

    def test_the_link_example_names_what_exists(self):
        # It needs a carrier of the reader's own; its calls are those of vextil.link.
        code = python_blocks("docs/python.md")[2]
        for name in re.findall(r"vextil\.(\w+)", code):
            self.assertTrue(hasattr(vextil, name), name)
        for method in re.findall(r"(?:link|rx)\.(\w+)\(", code):
            self.assertTrue(hasattr(vextil.LinkSender, method) or
                            hasattr(vextil.LinkReceiver, method), method)


if __name__ == "__main__":
    unittest.main()
