#!/usr/bin/python3
"""postencode-host preset save and preset load: the round trip, what a preset file holds,
and the presets that are refused before anything is changed.
"""

import json
import os
import stat
import unittest

from hostcase import (CONNECT_FAILURE, OLD_FORMAT_NOTICE, OTHER_PASSPHRASE, PASSPHRASE, SEALED_MEMBERS, HostCase,
                      old_format_preset, old_key_check, stored_text)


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
        self.assertEqual(document["format"], 2)
        self.assertEqual(set(document), SEALED_MEMBERS)
        # Nothing in the clear: neither a setting nor a number of the sheet.
        for clear in ("127.0.0.1", self.user, "incoming", "5501", "properties"):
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
        self.env["FTP_POSTENCODE_PASSPHRASE"] = PASSPHRASE
        self.start_server()
        self.configure()
        good = old_format_preset(PASSPHRASE, "127.0.0.1", "incoming", self.user, self.password, self.server.port)
        with open(self.write_preset_from_store()) as f:
            sealed = json.load(f)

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
            ("a member of no preset", json.dumps(dict(good, comment="mine"))),
            # Even an empty setting's copy holds a byte; these hold none.
            ("a copy of no bytes", variant(**{"5524": ""})),
            ("a copy of padding alone", variant(**{"5524": "===="})),
            ("sealed: a member of no preset", json.dumps(dict(sealed, comment="mine"))),
            ("sealed: properties in the clear beside it", json.dumps(dict(sealed, properties=good["properties"]))),
            ("sealed: no salt", json.dumps({k: v for k, v in sealed.items() if k != "salt"})),
            ("sealed: a nonce too short", json.dumps(dict(sealed, nonce=sealed["nonce"][2:]))),
            ("sealed: cut short", json.dumps(dict(sealed, sealed=sealed["sealed"][:-2]))),
            ("sealed: a byte more", json.dumps(dict(sealed, sealed=sealed["sealed"] + "00"))),
            ("sealed: nothing sealed", json.dumps(dict(sealed, sealed=""))),
            ("sealed: a text of the file cut", json.dumps(sealed)[:-40]),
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
        first, second = PASSPHRASE, OTHER_PASSPHRASE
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
        for clear in (first, first.lower(), first.replace("-", ""), old_key_check(first)):
            self.assertNotIn(clear, json.dumps(document), "the check gives the passphrase away")

        other = self.scratch("other-store")
        self.host("set", "server=kept.example", "port=2121", store=other, env=under_second, expect=0)
        old = self.scratch("old.preset")
        with open(old, "w") as f:
            json.dump(old_format_preset(first, "127.0.0.1", "incoming", self.user, self.password, server.port), f)
        for label, path in [("sealed", preset), ("of the older format", old)]:
            with self.subTest(label):
                before = self.store_bytes(other)
                refused = self.host("preset", "load", path, store=other, env=under_second, expect=2)
                self.assertEqual(len(refused.lines()), 1, refused)
                for words in ("another passphrase", "key file", "FTP_POSTENCODE_PASSPHRASE", path):
                    self.assertIn(words, refused.err)
                self.assertEqual(self.store_bytes(other), before)

        # Under its own passphrase it loads, and the password it restores logs in.
        self.host("preset", "load", preset, store=other, env=under_first, expect=0)
        self.assertEqual(self.values(store=other)[5500], "127.0.0.1")
        self.host("test", store=other, env=under_first, expect=0)

        # A copy that is not a stored text of this passphrase is refused.
        fresh = self.scratch("fresh-store")
        self.host("set", "port=2121", store=fresh, env=under_first, expect=0)
        broken = old_format_preset(first, "127.0.0.1", "incoming", self.user, self.password, server.port)
        broken["properties"]["5524"] = "bm90IGNpcGhlcg=="
        path = self.scratch("broken.preset")
        with open(path, "w") as f:
            json.dump(broken, f)
        before = self.store_bytes(fresh)
        result = self.host("preset", "load", path, store=fresh, env=under_first, expect=2)
        self.assertEqual(len(result.lines()), 1, result)
        self.assertIn("5524", result.err)
        self.assertEqual(self.store_bytes(fresh), before)

    def test_a_saved_preset_can_be_neither_read_nor_forged(self):
        # Whoever holds a preset knows the server's name. Were the copies in the file, XORing
        # the server's copy with that name would give the key stream of every copy: the
        # password's would come out, and a forged server name would load with the key check
        # still matching.
        self.env["FTP_POSTENCODE_PASSPHRASE"] = PASSPHRASE
        self.start_server()
        self.configure(server="127.0.0.1")
        preset = self.write_preset_from_store()
        with open(preset) as f:
            text = f.read()
        document = json.loads(text)
        import base64
        for clear in ("127.0.0.1", self.user, "incoming", self.password):
            copy = stored_text(clear, PASSPHRASE)
            for form in (copy, base64.b64decode(copy).hex(), base64.b64decode(copy)[12:].hex()):
                self.assertNotIn(form, text, "a copy of %r is in the preset" % clear)
        self.assertNotIn("VwBJAE4AMQAuADAA", text, "the copies' prefix is in the preset")
        # What the recovery needs, the server's copy, is nowhere; so is the password's.
        self.assertNotIn("properties", document)

        forger = "evil.example"
        copies = {"5522": stored_text(forger, PASSPHRASE)}
        sealed = bytes.fromhex(document["sealed"])
        flipped = bytearray(sealed)
        flipped[len(sealed) // 2] ^= 0x01
        forgeries = [
            # The forged name beside the seal, or in place of it.
            ("properties beside the seal", dict(document, properties=copies)),
            ("properties in place of the seal",
             {"format": 1, "keycheck": old_key_check(PASSPHRASE), "properties": copies,
              **{k: v for k, v in document.items() if k not in ("format", "keycheck")}}),
            # A sealed text changed in place, as one would to write another name through its key stream.
            ("one bit of the sealed text", dict(document, sealed=bytes(flipped).hex())),
            ("the tag of another preset", dict(document, sealed=(sealed[:-16] + bytes(16)).hex())),
            ("another nonce", dict(document, nonce="00" * 12)),
            ("another keycheck", dict(document, keycheck="00" * 16)),
        ]
        before = self.store_bytes()
        for label, forged in forgeries:
            with self.subTest(label):
                path = self.scratch("forged.preset")
                with open(path, "w") as f:
                    json.dump(forged, f)
                result = self.host("preset", "load", path, expect=2)
                self.assertEqual(len(result.lines()), 1, result)
                self.assertEqual(self.store_bytes(), before)
        self.assertEqual(self.values()[5500], "127.0.0.1")

    def test_an_older_preset_loads_with_a_notice_unless_it_has_no_key_check(self):
        self.env["FTP_POSTENCODE_PASSPHRASE"] = PASSPHRASE
        server = self.start_server()
        self.host("set", "port=2121", expect=0)
        old = old_format_preset(PASSPHRASE, "127.0.0.1", "incoming", self.user, self.password, server.port, 4)
        # A preset without the key check could be anyone's, under any passphrase: a foreign
        # one's copies would decipher into garbage that the store then kept.
        foreign = old_format_preset(OTHER_PASSPHRASE, "127.0.0.1", "incoming", self.user, "x", 21, check=False)
        stripped = dict(old)
        del stripped["keycheck"]
        for label, document in [("foreign, its check removed", foreign), ("its check removed", stripped)]:
            with self.subTest(label):
                path = self.scratch("unchecked.preset")
                with open(path, "w") as f:
                    json.dump(document, f)
                before = self.store_bytes()
                result = self.host("preset", "load", path, expect=2)
                self.assertEqual(len(result.lines()), 1, result)
                self.assertIn("without a key check", result.err)
                self.assertEqual(self.store_bytes(), before)

        path = self.scratch("old.preset")
        with open(path, "w") as f:
            json.dump(old, f)
        loaded = self.host("preset", "load", path, expect=0)
        self.assertEqual(loaded.lines(), [OLD_FORMAT_NOTICE % path])
        values = self.values()
        self.assertEqual((values[5500], values[5502], values[5503], values[5505]),
                         ("127.0.0.1", "incoming", self.user, 4))
        self.host("test", expect=0)
        # Saved again, it is sealed, and loads without a notice.
        self.host("preset", "save", path, expect=0)
        with open(path) as f:
            self.assertEqual(json.load(f)["format"], 2)
        self.assertEqual(self.host("preset", "load", path, store=self.scratch("other"), expect=0).err, "")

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
