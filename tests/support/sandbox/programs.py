"""The program under test, the helper programs built beside it, and how the tests run them."""

import os
import subprocess

KEELPOST_BIN = os.environ.get("KEELPOST_BIN", "")
BUILD_DIR = os.environ.get("KEELPOST_BUILD_DIR", "")


def build_program(name):
    """Path of a test program built from tests/support/<name>.cpp."""
    return os.path.join(BUILD_DIR, "tests", name)


def clean_env(**extra):
    """os.environ without proxy variables, plus `extra`."""
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")
           and k != "REQUEST_METHOD"}
    env.update(extra)
    return env


def run(args, cwd=None, env=None, timeout=120):
    """Runs a program to its end; env defaults to clean_env()."""
    return subprocess.run([str(a) for a in args], cwd=cwd,
                          env=clean_env() if env is None else env,
                          capture_output=True, timeout=timeout)
