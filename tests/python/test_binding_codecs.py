"""The vextil binding's loading, its declarations of the C interface, and the stateless codecs."""
import hashlib
import os
import re
import unittest

import quorvantelix_vextil
import vextil
from vextil._native import SIGNATURES

HEADER = os.path.join(os.path.dirname(__file__), "..", "..", "include", "quorvantelix_vextil.h")


class Loading(unittest.TestCase):
    def test_binding_loads_the_extension_module_file(self):
        self.assertEqual(os.path.realpath(vextil.LIBRARY_PATH),
                         os.path.realpath(quorvantelix_vextil.__file__))
        self.assertEqual(vextil.version(), "quorvantelix_vextil/1.2.0")

    def test_every_function_of_the_public_header_is_declared(self):
        with open(HEADER, encoding="utf-8") as f:
            declared = set(re.findall(r"QV_API\s+[\w\s\*]+?\b(qv_\w+)\s*\(", f.read()))
        self.assertEqual(len(declared), 33)
        self.assertEqual(declared, set(SIGNATURES))


class Codecs(unittest.TestCase):
    def test_base62_round_trips_and_refusals(self):
        for value, text in [(0, "0"), (61, "Z"), (62, "10"), (-1, "-1"),
                            (2**63 - 1, "aZl8N0y58M7"), (-(2**63), "-aZl8N0y58M8")]:
            with self.subTest(value=value):
                self.assertEqual(vextil.b62_encode(value), text)
                self.assertEqual(vextil.b62_decode(text), value)
        for text in ["", "-", "1.5", "a b", "1\0", "é", "--1"]:
            with self.subTest(text=text), self.assertRaises(vextil.InvalidInputError):
                vextil.b62_decode(text)
        for value, error in [(2**63, ValueError), (-(2**63) - 1, ValueError), (1.0, TypeError)]:
            with self.subTest(value=value), self.assertRaises(error):
                vextil.b62_encode(value)

    def test_checksums(self):
        self.assertEqual(vextil.crc16(b"123456789"), 0x29B1)
        self.assertEqual(vextil.crc8(b"AB"), 0x87)
        self.assertEqual(vextil.crc8(bytearray(b"AB")), 0x87)
        self.assertEqual((vextil.crc8(b"", 7, 0x5A), vextil.crc16(b"", init=0x1234)),
                         (0x5A, 0x1234))
        for call in [lambda: vextil.crc8(b"x", poly=256), lambda: vextil.crc16(b"x", init=-1),
                     lambda: vextil.crc16("text")]:
            with self.assertRaises((ValueError, TypeError)):
                call()

    def test_command_bytes(self):
        data = {63: 64, 127: 128, 170: 171}
        for cmd in range(256):
            with self.subTest(cmd=cmd):
                plain = {v: k for k, v in data.items()}.get(cmd, cmd)
                self.assertEqual(vextil.cmd_is_data(cmd), cmd in data or cmd in data.values())
                self.assertEqual(vextil.cmd_normalize(cmd), plain)
                self.assertEqual(vextil.cmd_secure_variant(cmd), data.get(cmd, cmd))
        with self.assertRaises(ValueError):
            vextil.cmd_is_data(256)

    def test_frames_built_and_parsed(self):
        empty = vextil.build_frame(63, 42, 24, 0)
        self.assertEqual(empty.hex(), "3f010000002a18000000000000004756")
        self.assertEqual(tuple(vextil.parse_header(empty)), (63, 63, False, 1, 6, 42, 24, 0, True))
        diff = vextil.build_frame(170, 42, 24, vextil.token_timestamp("AAAAAABk"), b"AB")
        self.assertEqual(diff.hex(), "aa010000002a180000000000644142879e9a")
        self.assertEqual(vextil.frame_body(diff), b"AB")
        secure = b"\x40" + empty[1:]
        h = vextil.parse_header(secure)
        self.assertEqual((h.command, h.base_command, h.secure, h.crc_ok), (64, 63, True, False))
        self.assertEqual(vextil.parse_header(bytes(12)).source_aid, 0)
        for frame in [b"", b"\x3f\x01\x00\x00", empty[:15]]:
            with self.subTest(frame=frame), self.assertRaises(vextil.InvalidInputError):
                vextil.parse_header(frame)
        with self.assertRaises(ValueError):
            vextil.build_frame(63, 1, 256, 0)

    def test_timestamp_tokens(self):
        for ts, token in [(0, "AAAAAAAA"), (100, "AAAAAABk"), (1700000000500, "AYvP5Wn0"),
                          (2**48 - 1, "________")]:
            with self.subTest(ts=ts):
                self.assertEqual(vextil.timestamp_token(ts), token)
                self.assertEqual(vextil.token_timestamp(token), ts)
        for token in ["AAAAAAA", "AAAAAA==", "AAAA+AAA", "AAAAAAAAAAAA", "AAAAAAAé"]:
            with self.subTest(token=token), self.assertRaises(vextil.InvalidInputError):
                vextil.token_timestamp(token)

    def test_xor_and_session_key(self):
        self.assertEqual(vextil.xor_payload(bytes(4), b"\x01\x02\x03", 1),
                         bytes([2 ^ 1, 3 ^ 1, 1 ^ 1, 2 ^ 1]))
        self.assertEqual(vextil.xor_payload(bytes(4), b"\x01\x02\x03", 33),
                         vextil.xor_payload(bytes(4), b"\x01\x02\x03", 1))
        data = bytes(range(200))
        masked = vextil.xor_payload(data, b"key", 7)
        self.assertNotEqual(masked, data)
        self.assertEqual(vextil.xor_payload(masked, b"key", 7), data)
        self.assertEqual(vextil.xor_payload(data, b""), data)
        self.assertEqual(vextil.xor_payload(b"", b"key"), b"")
        for a, b, digits in [(3, 5, b"15"), (2**32, 2**32, b"0"), (2**64 - 1, 2**64 - 1, b"1")]:
            with self.subTest(a=a, b=b):
                self.assertEqual(vextil.derive_session_key(a, b), hashlib.sha256(digits).digest())
        with self.assertRaises(ValueError):
            vextil.derive_session_key(2**64, 1)


if __name__ == "__main__":
    unittest.main()
