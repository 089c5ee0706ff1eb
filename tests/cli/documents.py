"""The shell examples of each document work, one after the other."""

import os
import re
import shutil
from pathlib import Path

from support.harness import Case, tool

ROOT = Path(__file__).resolve().parents[2]


class Documents(Case):
    def test_the_examples_run(self):
        env = {**os.environ, "PATH": f"{self.bin}:{os.environ['PATH']}"}
        for name in ["commands", "configuration", "formats", "hooks"]:
            with self.subTest(name):
                text = (ROOT / f"docs/{name}.md").read_text()
                examples = re.findall(r"^```sh\n(.*?)^```", text, re.M | re.S)
                self.assertTrue(examples)
                shutil.copytree(ROOT / "examples", name)
                tool("bash", "-euxo", "pipefail", "-c", "".join(examples), cwd=name, env=env)
