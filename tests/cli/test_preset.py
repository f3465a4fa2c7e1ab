#!/usr/bin/python3
"""postencode-host preset save and preset load: the round trip, what a preset file holds,
and the presets that are refused before anything is changed.
"""

import json
import os
import stat
import unittest

from hostcase import CONNECT_FAILURE, PRESET_KEYS, HostCase


class PresetTest(HostCase):
    def test_round_trip_through_an_empty_store(self):
        server = self.start_server()
        self.configure(port=server.port, retries=3, recycle="on")
        preset = self.scratch("ftp.preset")
        saved = self.host("preset", "save", preset, expect=0)
        self.assertEqual((saved.out, saved.err), ("", ""))
        self.assertEqual(stat.S_IMODE(os.stat(preset).st_mode), 0o600)

        with open(preset) as f:
            text = f.read()
        document = json.loads(text)
        self.assertEqual(document["format"], 1)
        self.assertEqual(set(document["properties"]), PRESET_KEYS)
        self.assertEqual(document["properties"]["5501"], server.port)
        self.assertEqual(document["properties"]["5505"], 3)
        self.assertIs(document["properties"]["5507"], True)
        for key in ("5522", "5524", "5525", "5526"):
            self.assertIsInstance(document["properties"][key], str)
        # Only stored texts: none of the clear settings is in the file.
        for clear in ("127.0.0.1", self.user, "incoming"):
            self.assertNotIn(clear, text)

        other = self.scratch("other-store")
        self.assertEqual(self.values(store=other)[5500], "", "the second store starts empty")
        self.assertEqual(self.host("preset", "load", preset, store=other, expect=0).out, "")
        restored = self.values(store=other)
        self.assertEqual(restored[5500], "127.0.0.1")
        self.assertEqual(restored[5502], "incoming")
        self.assertEqual(restored[5503], self.user)
        self.assertEqual(restored[5504], "********")
        self.assertEqual((restored[5501], restored[5505], restored[5507]), (server.port, 3, True))
        # The restored password logs in: the copy was deciphered into the settings.
        self.host("set", "recycle=off", store=other, expect=0)
        self.host("upload", self.sample("after-restore.bin", 3000), store=other, expect=0)

    def test_bad_presets_change_nothing(self):
        self.start_server()
        self.configure()
        with open(self.write_preset_from_store()) as f:
            good = json.load(f)

        def variant(**changes):
            document = json.loads(json.dumps(good))
            document["properties"].update(changes)
            return json.dumps(document)

        cases = [
            ("not JSON", '{"format": 1, "properties": {'),
            ("an empty file", ""),
            ("not an object", "[1, 2]"),
            ("no format", json.dumps({"properties": good["properties"]})),
            ("format 2", json.dumps({"format": 2, "properties": good["properties"]})),
            ("format as text", json.dumps({"format": "1", "properties": good["properties"]})),
            ("no properties", json.dumps({"format": 1})),
            ("properties not an object", json.dumps({"format": 1, "properties": [5501, 21]})),
            ("larger than any preset", variant(**{"5522": "A" * (1 << 20)})),
            ("port as text", variant(**{"5501": "2121"})),
            ("port with a fraction", variant(**{"5501": 21.5})),
            ("port out of range", variant(**{"5501": 65536})),
            ("port negative", variant(**{"5501": -1})),
            ("port beyond any integer", variant(**{"5501": 10 ** 20})),
            ("port beyond any number", '{"format": 1, "properties": {"5501": 1e999}}'),
            ("retries negative", variant(**{"5505": -1})),
            ("retries above the range", variant(**{"5505": 21})),
            ("flag as number", variant(**{"5507": 1})),
            ("flag as text", variant(**{"5507": "true"})),
            ("copy as number", variant(**{"5522": 7})),
            ("copy with a NUL", variant(**{"5524": "a\u0000b"})),
            # json.dumps writes the surrogate as the escape \ud800, which no text can hold.
            ("copy with a lone surrogate", variant(**{"5525": "\ud800"})),
            ("copy not UTF-8", variant(**{"5525": "@@"}).encode().replace(b"@@", b"\xff\xfe")),
            ("a visible field", variant(**{"5504": "clear"})),
            ("unknown identifier", variant(**{"9999": 1})),
            ("identifier with a leading zero", variant(**{"05501": 21})),
            ("identifier with a sign", variant(**{"+5501": 21})),
            # The JSON library would keep the last of two equal names; neither is taken.
            ("a property twice", '{"format": 1, "properties": {"5501": 99999, "5501": 2121}}'),
            ("a valid property twice", '{"format": 1, "properties": {"5501": 2121, "5505": 1, "5501": 2121}}'),
            ("format twice", '{"format": 1, "format": 1, "properties": {"5501": 2121}}'),
            ("a name twice in a nested object", '{"format": 1, "properties": {"5501": 2121}, "x": {"a": 1, "a": 2}}'),
            ("keycheck too short", json.dumps(dict(good, keycheck="0123456789abcdef"))),
            ("keycheck in capitals", json.dumps(dict(good, keycheck="0123456789ABCDEF0123456789ABCDEF"))),
            ("keycheck not hex", json.dumps(dict(good, keycheck="0123456789abcdef0123456789abcdeg"))),
            ("keycheck a number", json.dumps(dict(good, keycheck=12345))),
        ]
        before_store = self.store_bytes()
        before_view = self.show()
        for label, text in cases:
            with self.subTest(label):
                path = self.scratch("bad.preset")
                with open(path, "wb") as f:
                    f.write(text if isinstance(text, bytes) else text.encode())
                result = self.host("preset", "load", path, expect=2)
                self.assertEqual(len(result.lines()), 1, result)
                self.assertEqual(result.out, "")
                self.assertEqual(self.store_bytes(), before_store)
        missing = self.host("preset", "load", self.scratch("no-such.preset"), expect=2)
        self.assertEqual(len(missing.lines()), 1, missing)
        self.assertEqual(self.show(), before_view)

    def test_a_preset_saved_under_another_passphrase_is_refused(self):
        first, second = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "11111111-2222-3333-4444-555555555555"
        server = self.start_server()
        under_first, under_second = {"FTP_POSTENCODE_PASSPHRASE": first}, {"FTP_POSTENCODE_PASSPHRASE": second}
        self.host("set", "server=127.0.0.1", "port=%d" % server.port, "user=" + self.user, "dir=incoming",
                  "--password-env", "PW", env=dict(under_first, PW=self.password), expect=0)
        preset = self.scratch("first.preset")
        self.host("preset", "save", preset, env=under_first, expect=0)
        with open(preset) as f:
            document = json.load(f)
        self.skip_without_key_check(document)
        self.assertRegex(document.get("keycheck", ""), "^[0-9a-f]{32}$")
        for clear in (first, first.lower(), first.replace("-", "")):
            self.assertNotIn(clear, json.dumps(document), "the check gives the passphrase away")

        other = self.scratch("other-store")
        self.host("set", "server=kept.example", "port=2121", store=other, env=under_second, expect=0)
        before = self.store_bytes(other)
        refused = self.host("preset", "load", preset, store=other, env=under_second, expect=2)
        self.assertEqual(len(refused.lines()), 1, refused)
        for words in ("another passphrase", "key file", "FTP_POSTENCODE_PASSPHRASE", preset):
            self.assertIn(words, refused.err)
        self.assertEqual(self.store_bytes(other), before)

        # Under its own passphrase it loads, and the password it restores logs in.
        self.host("preset", "load", preset, store=other, env=under_first, expect=0)
        self.assertEqual(self.values(store=other)[5500], "127.0.0.1")
        self.host("test", store=other, env=under_first, expect=0)

        # A preset written before there was a check loads as it always did.
        unchecked = self.scratch("unchecked.preset")
        with open(unchecked, "w") as f:
            json.dump({"format": 1, "properties": document["properties"]}, f)
        fresh = self.scratch("fresh-store")
        self.host("preset", "load", unchecked, store=fresh, env=under_first, expect=0)
        self.assertEqual(self.values(store=fresh)[5503], self.user)

        # A copy that is not a stored text of this passphrase is refused, check or not.
        for label, keys in [("with the check", document), ("without a check", {"format": 1})]:
            with self.subTest(label):
                broken = dict(keys, properties=dict(document["properties"], **{"5524": "bm90IGNpcGhlcg=="}))
                path = self.scratch("broken.preset")
                with open(path, "w") as f:
                    json.dump(broken, f)
                before = self.store_bytes(fresh)
                result = self.host("preset", "load", path, store=fresh, env=under_first, expect=2)
                self.assertEqual(len(result.lines()), 1, result)
                self.assertIn("5524", result.err)
                self.assertEqual(self.store_bytes(fresh), before)

    def test_without_a_lasting_passphrase_nothing_enciphered_is_stored(self):
        self.start_server()
        self.configure()
        preset = self.write_preset_from_store()
        with open(preset) as f:
            self.skip_without_key_check(json.load(f))
        before = self.store_bytes()
        # A key file that may not be used (others may write it): the module falls back to a
        # passphrase that lives as long as the process.
        key = os.path.join(self.env["XDG_CONFIG_HOME"], "ftp-postencode", "passphrase")
        os.chmod(key, 0o666)
        for command, status in [(["set", "retries=4"], 1), (["preset", "load", preset], 1),
                                (["preset", "save", self.scratch("lost.preset")], 1),
                                (["show"], 0), (["test"], None)]:
            with self.subTest(" ".join(command[:2])):
                result = self.host(*command, expect=status)
                if status is None:
                    # It goes on, and fails as the module says: the stored password does not
                    # decipher under a passphrase made for this process alone.
                    self.assertIn(CONNECT_FAILURE, result.lines())
                self.assertEqual("no lasting passphrase" in result.err, status == 1, result)
                self.assertEqual(self.store_bytes(), before)
        self.assertFalse(os.path.exists(self.scratch("lost.preset")))

    def skip_without_key_check(self, document):
        # A module that does not answer the stored-text key interface writes presets without
        # a check; what is tested here is how the host uses the module's answer.
        if "keycheck" not in document:
            self.skipTest("the module does not answer the stored-text key interface")

    def write_preset_from_store(self):
        path = self.scratch("good.preset")
        self.host("preset", "save", path, expect=0)
        return path


if __name__ == "__main__":
    unittest.main(verbosity=2)
