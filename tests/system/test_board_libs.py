"""The board's shared libraries: found as the board's loader finds them
(RPATH, RUNPATH with $ORIGIN, the loader the binary names), for this
machine's architecture and for the board's own (armhf)."""

import os
import shutil
import subprocess

import pytest

import elflibs

PROBE_LIB = "int gw_probe(void) { return 7; }\n"
PROBE_MAIN = ('#include <stdio.h>\nint gw_probe(void);\n'
              'int main(void) { printf("probe %d\\n", gw_probe()); return 0; }\n')


def build_probe(directory, tags):
    """A program needing libgwprobe.so from lib/ beside it, found through
    $ORIGIN in its RUNPATH or RPATH (`tags`: the linker's choice)."""
    lib_dir = os.path.join(directory, "lib")
    os.makedirs(lib_dir)
    for name, text in (("p.c", PROBE_LIB), ("m.c", PROBE_MAIN)):
        with open(os.path.join(directory, name), "w") as f:
            f.write(text)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", os.path.join(lib_dir, "libgwprobe.so"),
                    os.path.join(directory, "p.c")], check=True)
    prog = os.path.join(directory, "probe")
    subprocess.run(["cc", "-o", prog, os.path.join(directory, "m.c"), "-L" + lib_dir,
                    "-lgwprobe", "-Wl,%s,-rpath,$ORIGIN/lib" % tags], check=True)
    return prog


@pytest.mark.parametrize("tags, entry", [("--enable-new-dtags", "runpath"),
                                         ("--disable-new-dtags", "rpath")])
def test_origin_relative_library_is_bound_where_the_board_loader_looks(
        board_factory, tmp_path, tags, entry):
    prog = build_probe(str(tmp_path), tags)
    assert getattr(elflibs.Elf(prog), entry) == ["$ORIGIN/lib"]
    libs = dict(elflibs.lib_closure([(prog, "/usr/bin/gateway")]))
    # $ORIGIN is /usr/bin inside the board, the build directory here.
    assert libs["/usr/bin/lib/libgwprobe.so"] == os.path.join(str(tmp_path), "lib/libgwprobe.so")
    assert elflibs.Elf(prog).interp in libs
    # The board runs it as its gateway: the loader finds the library.
    b = board_factory(mode=0, binary=prog, devices=False)
    assert b.wait_exit(10) == 0
    assert "probe 7" in b.console_text()


ARM_MAIN = ('#include <string>\n#include <cstdio>\n'
            'int main(int argc, char **) { std::string s(argc, \'x\'); std::puts(s.c_str()); }\n')


@pytest.mark.skipif(shutil.which("arm-linux-gnueabihf-g++") is None, reason="no armhf compiler")
def test_armhf_binary_gets_its_loader_and_libraries_from_its_own_tree(tmp_path):
    src = tmp_path / "m.cpp"
    src.write_text(ARM_MAIN)
    prog = str(tmp_path / "gateway")
    subprocess.run(["arm-linux-gnueabihf-g++", "-o", prog, str(src)], check=True)
    elf = elflibs.Elf(prog)
    assert (elf.bits, elf.triplet()) == (32, "arm-linux-gnueabihf")
    libs = dict(elflibs.lib_closure([(prog, "/usr/bin/gateway")]))
    assert elf.interp in libs
    for name in ("libc.so.6", "libstdc++.so.6"):
        assert any(p.endswith("/" + name) for p in libs), (name, libs)
    for board_path, host_path in libs.items():
        assert host_path.startswith("/usr/arm-linux-gnueabihf/"), host_path
        assert os.path.exists(host_path) and "x86_64" not in board_path
    root = tmp_path / "root"
    root.mkdir()
    binds = elflibs.lay_out_libs(str(root), [(prog, "/usr/bin/gateway")])
    # Each library is there at its board path (a link where the tree has
    # one), each bind from a file of the armhf tree.
    assert all(os.path.lexists(str(root) + p) for p in libs)
    assert all(b[0].startswith("/usr/arm-linux-gnueabihf/") and os.path.isfile(b[0])
               for b in binds)
