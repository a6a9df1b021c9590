"""tools/run_tests.py's own logic that no interpreter entry exercises by running: how an
extracted root gets its alternatives, and the order in which entries take the workers."""
import concurrent.futures
import importlib
import io
import os
import threading

import pytest

from conftest import load_tool


@pytest.fixture(scope="module")
def driver():
    """tools/run_tests.py as a module; it puts tools/ on sys.path for the units it imports."""
    return load_tool("run_tests")


@pytest.fixture(scope="module")
def roots(driver):
    return importlib.import_module("debian_roots")


# postinst scripts as Debian's packages write them.
GCC = """set -e

update-alternatives --quiet \\
    --install /usr/bin/cc cc /usr/bin/gcc 20 \\
    #--slave /usr/share/man/man1/cc.1.gz cc.1.gz /usr/share/man/man1/gcc.1.gz

update-alternatives --quiet \\
    --install /usr/bin/c89 c89 /usr/bin/c89-gcc 20 \\
    --slave /usr/share/man/man1/c89.1.gz c89.1.gz /usr/share/man/man1/c89-gcc.1.gz
"""
MAWK = """if [ "$1" = "configure" ]; then
        update-alternatives --install /usr/bin/awk awk /usr/bin/mawk 5 \\
            --slave /usr/bin/nawk nawk /usr/bin/mawk
fi
"""
COMPUTED = """multiarch=aarch64-linux-gnu
update-alternatives --install /usr/lib/$multiarch/libblas.so.3 \\
    libblas.so.3-$multiarch /usr/lib/$multiarch/blas/libblas.so.3 10
"""
LITERAL_BLAS = """update-alternatives --install /usr/lib/aarch64-linux-gnu/libblas.so.3 \\
                    libblas.so.3-aarch64-linux-gnu /usr/lib/aarch64-linux-gnu/blas/libblas.so.3 10
"""
OPENBLAS = """update-alternatives --install /usr/lib/aarch64-linux-gnu/libblas.so.3 \\
    libblas.so.3-aarch64-linux-gnu /usr/lib/aarch64-linux-gnu/openblas/libblas.so.3 100
"""


@pytest.mark.parametrize("script, expected", [
    # A continuation into a comment ends the command: the commented slave is no slave.
    (GCC, [("/usr/bin/cc", "cc", "/usr/bin/gcc", 20, []),
           ("/usr/bin/c89", "c89", "/usr/bin/c89-gcc", 20,
            [("/usr/share/man/man1/c89.1.gz", "c89.1.gz", "/usr/share/man/man1/c89-gcc.1.gz")])]),
    (MAWK, [("/usr/bin/awk", "awk", "/usr/bin/mawk", 5,
             [("/usr/bin/nawk", "nawk", "/usr/bin/mawk")])]),
    (COMPUTED, []),
    ("#!/bin/sh\nset -e\npy3compile -p python3-numpy\n", []),
], ids=["continued into a comment", "with a slave", "computed paths", "none"])
def test_alternatives_are_read_from_maintainer_scripts(roots, script, expected):
    assert roots.alternatives_in(script) == expected


def test_alternatives_link_the_best_candidate_present(roots, tmp_path):
    root = str(tmp_path)
    for path in ("usr/bin/gcc", "usr/bin/mawk", "usr/lib/aarch64-linux-gnu/blas/libblas.so.3"):
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        open(os.path.join(root, path), "w").close()
    # /usr/bin/nawk is shipped as a link into /etc/alternatives and must stay one.
    os.symlink("/etc/alternatives/nawk", os.path.join(root, "usr/bin/nawk"))
    # OPENBLAS ranks higher but its library is not in the root.
    roots.set_alternatives(root, [GCC, MAWK, LITERAL_BLAS, OPENBLAS], io.StringIO())

    def resolved(link):
        chosen = os.readlink(root + link)
        assert chosen.startswith("/etc/alternatives/")
        return os.readlink(root + chosen)

    assert resolved("/usr/bin/cc") == "/usr/bin/gcc"
    assert resolved("/usr/bin/awk") == resolved("/usr/bin/nawk") == "/usr/bin/mawk"
    assert resolved("/usr/lib/aarch64-linux-gnu/libblas.so.3") == \
        "/usr/lib/aarch64-linux-gnu/blas/libblas.so.3"
    # c89-gcc is not there, so neither is c89.
    assert not os.path.lexists(os.path.join(root, "usr/bin/c89"))


def test_binfmt_bytes_escape_every_byte(roots):
    assert roots.binfmt_bytes("7f454c46") == "\\x7f\\x45\\x4c\\x46"


class FakeEntry(object):
    def __init__(self, tag, root=None, debug=False):
        self.tag, self.root, self.debug = tag, root, debug


def test_an_entry_waiting_for_its_root_holds_no_worker(driver, monkeypatch):
    """One worker: the emulated entry comes first, but its root is made only once the native
    entry has run, so the native one must run meanwhile, not wait behind it."""
    emulated_root = driver.ROOTS["sid-arm64"]
    native, emulated = FakeEntry("3.11"), FakeEntry("aarch64-sid-3.14", emulated_root)
    root_made = concurrent.futures.Future()
    order = []

    def run_interpreter(entry, context):
        order.append(entry.tag)
        if entry is native:
            threading.Timer(0.05, root_made.set_result, ["made"]).start()
        return entry.tag + " result"

    monkeypatch.setattr(driver, "run_interpreter", run_interpreter)
    context = driver.Context()
    context.roots = {"sid-arm64": root_made}
    results = driver.run_entries([native, emulated], context, 1)
    assert order == ["3.11", "aarch64-sid-3.14"]
    assert results == ["3.11 result", "aarch64-sid-3.14 result"]  # in the order given


def test_the_longest_entries_start_first(driver, monkeypatch):
    entries = [FakeEntry("3.6"), FakeEntry("debian-3.11d", debug=True), FakeEntry("3.7"),
               FakeEntry("aarch64-sid-3.14", driver.ROOTS["sid-arm64"])]
    order = []
    monkeypatch.setattr(driver, "run_interpreter", lambda entry, context: order.append(entry.tag))
    context = driver.Context()
    context.roots = {"sid-arm64": concurrent.futures.Future()}
    context.roots["sid-arm64"].set_result("cached")
    driver.run_entries(entries, context, 1)
    assert order == ["aarch64-sid-3.14", "debian-3.11d", "3.6", "3.7"]
