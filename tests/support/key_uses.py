"""How often a program uses a key to open a recipient entry, as OpenSSL sees it."""

import atexit
import functools
import shutil
import tempfile
from pathlib import Path

from .harness import tool

SOURCE = Path(__file__).with_name("key_uses.c")


@functools.cache
def _library():
    directory = Path(tempfile.mkdtemp(prefix="velmora-key-uses."))
    atexit.register(shutil.rmtree, directory)
    library = directory / "key_uses.so"
    tool("cc", "-shared", "-fPIC", "-o", library, SOURCE, "-ldl")
    return library


def costs(case, *args):
    """Runs velmora for `case`. Gives its output, and how often it used a key of each kind ("aes"
    unwraps, "rsa" decryptions, "ec" agreements) and how many "allocations" it made."""
    report = case.dir / "key-uses"
    report.unlink(missing_ok=True)
    env = {
        "LD_PRELOAD": str(_library()),
        "KEY_USES_REPORT": str(report),
        # The sanitizers' runtime would rather come first.
        "ASAN_OPTIONS": "exitcode=99:verify_asan_link_order=0",
    }
    output = case.invoke(*args, env=env)
    return output, {
        name: int(count) for name, count in map(str.split, report.read_text().splitlines())
    }


def counted(case, kind, *args):
    """Runs velmora for `case`. Gives its output, and how often it used a key of that kind: an AES
    unwrap, an RSA decryption or an EC agreement."""
    output, counts = costs(case, *args)
    return output, counts[kind]
