"""tools/gwfwpack on its own: the image layout it writes, the programs it
will not pack, the reasons its verify gives, its usage and exit codes. (The
board's verdict on the same images is in test_tftp.py.)"""

import os
import struct
import subprocess
import sys

import pytest

REPO_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GWFWPACK = os.path.join(REPO_DIR, "tools", "gwfwpack")


def gwfwpack(*args):
    return subprocess.run([sys.executable, GWFWPACK] + [str(a) for a in args],
                          capture_output=True, text=True)


@pytest.fixture
def program(tmp_path):
    path = tmp_path / "program"
    path.write_bytes(bytes(range(256)) * 8 + b"\xff" * 100)
    return path


def test_packed_image_layout(tmp_path, program):
    out = tmp_path / "image.bin"
    r = gwfwpack("pack", program, "-m", "QAM330", "-V", "V2.3.4", "-o", out)
    assert r.returncode == 0 and not r.stderr, r.stderr
    payload = program.read_bytes()
    image = out.read_bytes()
    assert len(image) == 256 + len(payload) and image[256:] == payload
    assert image[:64] == b"QAM330".ljust(64, b"\0")
    assert image[64:84] == b"V2.3.4".ljust(20, b"\0")
    assert struct.unpack_from("<Ii", image, 84) == (sum(payload) & 0xFFFFFFFF, len(payload))
    assert image[92:256] == bytes(164)
    assert not os.path.exists(str(out) + ".part")
    v = gwfwpack("verify", out, "-m", "QAM330")
    assert v.returncode == 0 and "accepted" in v.stdout, v.stdout + v.stderr


@pytest.mark.parametrize("args,size,reason", [
    (["-m", "QA310"], 1023, "under 1024 bytes"),
    (["-m", "QA310"], 4 * 1024 * 1024 - 255, "at most 4194048 bytes"),
    (["-m", "Q" * 64], 2000, "at most 63 characters"),
    (["-m", "QA3\n10"], 2000, "printable ASCII only"),
    (["-m", ""], 2000, "model name is empty"),
    (["-m", "QA310", "-V", "1.0.14"], 2000, "V<major>.<minor>.<patch>"),
    (["-m", "QA310", "-V", "V1.0.1234567890123456"], 2000, "at most 19 characters"),
])
def test_programs_it_will_not_pack(tmp_path, args, size, reason):
    path = tmp_path / "program"
    path.write_bytes(b"\x01" * size)
    out = tmp_path / "image.bin"
    r = gwfwpack("pack", path, "-o", out, *args)
    assert r.returncode == 1 and reason in r.stderr, r.stderr
    assert not out.exists()


def test_largest_program_is_packed(tmp_path):
    path = tmp_path / "program"
    path.write_bytes(b"\x01" * (4 * 1024 * 1024 - 256))
    r = gwfwpack("pack", path, "-m", "QA310")
    assert r.returncode == 0, r.stderr
    assert os.path.getsize(str(path) + ".img") == 4 * 1024 * 1024


def test_unknown_model_is_packed_with_a_warning(tmp_path, program):
    r = gwfwpack("pack", program, "-m", "QX999", "-o", tmp_path / "i.bin")
    assert r.returncode == 0 and "warning" in r.stderr and "QX999" in r.stderr


def test_verify_gives_the_boards_reasons(tmp_path, program):
    good_path = tmp_path / "good.bin"
    assert gwfwpack("pack", program, "-m", "QA310", "-o", good_path).returncode == 0
    good = good_path.read_bytes()
    real = sum(good[256:]) & 0xFFFFFFFF

    def patched(fmt, offset, value):
        b = bytearray(good)
        struct.pack_into(fmt, b, offset, value)
        return bytes(b)

    cases = [
        (good[:256], None, "not even a header"),
        (good + bytes(4 * 1024 * 1024), None, "over the 4194304 bytes"),
        (patched("<i", 88, 1023), None, "payload length 1023 in the header: under the minimum"),
        (patched("<i", 88, -5), None, "payload length -5"),
        (good[:-1], None, "holds only %d bytes" % (len(good) - 257)),
        (patched("<I", 84, real ^ 1), None,
         "the payload sums to %08X, the header says %08X" % (real, real ^ 1)),
        (good, "QAM330", "built for model 'QA310', the board is 'QAM330'"),
    ]
    for image, model, reason in cases:
        path = tmp_path / "check.bin"
        path.write_bytes(image)
        r = gwfwpack("verify", path, *(["-m", model] if model else []))
        assert r.returncode == 1 and reason in r.stderr, (reason, r.stderr)
        assert r.stdout == ""


def test_verify_names_bytes_after_the_payload(tmp_path, program):
    path = tmp_path / "good.bin"
    gwfwpack("pack", program, "-m", "QA310", "-o", path)
    path.write_bytes(path.read_bytes() + b"\r\n--boundary--\r\n")
    r = gwfwpack("verify", path, "-m", "QA310")
    assert r.returncode == 0 and "16 bytes after the payload (ignored)" in r.stdout, r.stdout


@pytest.mark.parametrize("args", [[], ["pack"], ["verify"], ["frobnicate"], ["pack", "x"]])
def test_usage_errors_exit_2(args):
    r = gwfwpack(*args)
    assert r.returncode == 2 and "usage" in r.stderr, r.stderr


def test_missing_files_exit_2(tmp_path):
    for args in (["pack", tmp_path / "none", "-m", "QA310"], ["verify", tmp_path / "none"]):
        r = gwfwpack(*args)
        assert r.returncode == 2 and "No such file" in r.stderr, r.stderr


def test_help_exits_0():
    r = gwfwpack("--help")
    assert r.returncode == 0 and "verify" in r.stdout


def test_show_says_what_a_file_holds(tmp_path, program):
    good_path = tmp_path / "good.bin"
    assert gwfwpack("pack", program, "-m", "QAM330", "-V", "V1.2.3", "-o", good_path).returncode == 0
    good = good_path.read_bytes()
    elf = bytearray(good)
    elf[256:256 + 20] = b"\x7fELF\x01\x01\x01" + bytes(11) + struct.pack("<H", 0x28)
    struct.pack_into("<I", elf, 84, sum(elf[256:]) & 0xFFFFFFFF)
    damaged = bytearray(good)
    damaged[300] ^= 0xFF
    cases = [
        ("random bytes", os.urandom(5000), 1, ["not a firmware image"]),
        ("empty", b"", 1, ["not a firmware image: 0 bytes, shorter than an image header"]),
        ("a program", good, 0, ["a firmware image for QAM330 boards (Modbus gateway), "
                                "version V1.2.3", "not an ELF program", "not signed",
                                "a QAM330 board takes it"]),
        ("an ARM program", bytes(elf), 0, ["an ELF program for 32-bit ARM"]),
        ("damaged", bytes(damaged), 1, ["every board would refuse it: checksum"]),
    ]
    key = tmp_path / "fw.key"
    gwfwpack("keygen", key)
    signed = tmp_path / "signed.bin"
    assert gwfwpack("pack", program, "-m", "QAM330", "-o", signed, "--sign", key).returncode == 0
    cases.append(("signed", signed.read_bytes(), 0, ["signed (a board with a key installed"]))
    for name, data, status, words in cases:
        path = tmp_path / "file.bin"
        path.write_bytes(data)
        r = gwfwpack("show", path)
        assert r.returncode == status, (name, r.stdout, r.stderr)
        for w in words:
            assert w in r.stdout, (name, w, r.stdout)


# ---------------------------------------------------------------- signatures

def test_keygen_writes_an_owner_only_secret_and_never_overwrites_it(tmp_path):
    key = tmp_path / "fw.key"
    r = gwfwpack("keygen", key)
    assert r.returncode == 0, r.stderr
    assert os.stat(key).st_mode & 0o777 == 0o600
    secret, public = key.read_text().strip(), (tmp_path / "fw.key.pub").read_text().strip()
    assert len(secret) == 64 and len(public) == 64 and secret != public
    int(secret, 16), int(public, 16)
    r = gwfwpack("keygen", key)
    assert r.returncode == 2 and "exists" in r.stderr, r.stderr
    assert key.read_text().strip() == secret


def test_signed_image_is_the_plain_image_and_its_trailer(tmp_path, program):
    import nacl.signing
    key = tmp_path / "fw.key"
    gwfwpack("keygen", key)
    plain, signed = tmp_path / "plain.bin", tmp_path / "signed.bin"
    assert gwfwpack("pack", program, "-m", "QA310", "-o", plain).returncode == 0
    r = gwfwpack("pack", program, "-m", "QA310", "-o", signed, "--sign", key)
    assert r.returncode == 0 and "signed" in r.stdout, r.stderr
    image, base = signed.read_bytes(), plain.read_bytes()
    assert image[:len(base)] == base and len(image) == len(base) + 72
    assert image[len(base):len(base) + 8] == b"FWSIGv1\0"
    public = bytes.fromhex((tmp_path / "fw.key.pub").read_text())
    nacl.signing.VerifyKey(public).verify(base, image[len(base) + 8:])
    # A board without a key checks it as a plain image.
    v = gwfwpack("verify", signed, "-m", "QA310")
    assert v.returncode == 0 and "signed (signature not checked)" in v.stdout, v.stdout
    v = gwfwpack("verify", signed, "-m", "QA310", "--key", str(key) + ".pub")
    assert v.returncode == 0 and "signature valid" in v.stdout, v.stdout


def test_verify_with_a_key_refuses_unsigned_altered_and_foreign_images(tmp_path, program):
    key, other = tmp_path / "a.key", tmp_path / "b.key"
    gwfwpack("keygen", key)
    gwfwpack("keygen", other)
    pub = str(key) + ".pub"
    out = {}
    for name, extra in (("plain", []), ("good", ["--sign", key]), ("other", ["--sign", other])):
        out[name] = tmp_path / (name + ".bin")
        assert gwfwpack("pack", program, "-m", "QA310", "-o", out[name], *extra).returncode == 0
    good = out["good"].read_bytes()

    def flipped(at):
        b = bytearray(good)
        b[at] ^= 1
        path = tmp_path / "flip.bin"
        path.write_bytes(bytes(b))
        return path

    not_valid = "signature not valid for this key"
    for path, reason in ((out["plain"], "not signed"), (out["other"], not_valid),
                         (flipped(len(good) - 1), not_valid), (flipped(100), not_valid)):
        r = gwfwpack("verify", path, "--key", pub)
        assert r.returncode == 1 and reason in r.stderr, (path, r.stderr)
    assert gwfwpack("verify", out["good"], "--key", pub).returncode == 0
    r = gwfwpack("verify", out["good"], "--key", str(key))  # the secret is no public key
    assert r.returncode == 1 and not_valid in r.stderr, r.stderr


def test_largest_signed_program_still_fits(tmp_path):
    key = tmp_path / "fw.key"
    gwfwpack("keygen", key)
    path = tmp_path / "program"
    path.write_bytes(b"\x01" * (4 * 1024 * 1024 - 256 - 72))
    assert gwfwpack("pack", path, "-m", "QA310", "--sign", key).returncode == 0
    assert os.path.getsize(str(path) + ".img") == 4 * 1024 * 1024
    path.write_bytes(b"\x01" * (4 * 1024 * 1024 - 256 - 71))
    r = gwfwpack("pack", path, "-m", "QA310", "--sign", key)
    assert r.returncode == 1 and "at most 4193976 bytes" in r.stderr, r.stderr


def test_bad_key_files_exit_2(tmp_path, program):
    bad = tmp_path / "bad.key"
    bad.write_text("xyz\n")
    for args in (["pack", program, "-m", "QA310", "--sign", bad],
                 ["pack", program, "-m", "QA310", "--sign", tmp_path / "none"],
                 ["verify", program, "--key", bad]):
        r = gwfwpack(*args)
        assert r.returncode == 2, (args, r.stderr)
