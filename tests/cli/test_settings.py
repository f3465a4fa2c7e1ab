#!/usr/bin/python3
"""postencode-host set and show: the keys and the password options of set, and what show
prints (the sheet's fixed image in JSON, the password masked).
"""

import json
import os
import re
import shlex
import unittest

from hostcase import PASSPHRASE, VAULT_ORDER, NOBODY, BLOCK, HostCase, stored_text


class SetTest(HostCase):
    def test_bad_arguments_change_nothing(self):
        self.start_server()
        self.configure()
        # Arguments and environment values reach the program as bytes; surrogateescape
        # carries bytes that are not UTF-8.
        not_utf8 = os.fsdecode(b"\xff\xfe")
        cases = [
            ("port=70000", "port"), ("port=-1", "port"), ("port=abc", "port"), ("port=", "port"),
            ("port=0x15", "port"), ("port=+21", "port"), ("port= 21", "port"),
            ("port=99999999999999999999", "port"),
            ("retries=21", "retries"), ("retries=-1", "retries"), ("recycle=maybe", "recycle"),
            ("recycle=", "recycle"),
            ("colour=red", "colour"), ("server", "server"), ("=value", "unknown key"),
            ("password=hunter-two", "password"), ("pass=hunter-two", "pass"),
            ("dir=" + not_utf8, "dir"),
            # A control character would pass for a refused login or path at the next upload.
            ("server=host\r\nDELE x", "server"), ("dir=in\ncoming", "dir"), ("user=a\tb", "user"),
            ("user=\x1b[31m", "user"), ("dir=x\x7f", "dir"),
            # Nor may a text hold a C1 control or a character that reverses what follows it.
            ("user=a\u0085b", "user"), ("dir=in\u202ecoming", "dir"), ("server=host\u2066", "server"),
            ("user=\u009b31m", "user"),
            ("server=first", "server"),
        ]
        before_store = self.store_bytes()
        before_view = self.show()
        for argument, key in cases:
            with self.subTest(argument):
                # A valid change beside the bad one must not happen either; the last case
                # names the server twice.
                result = self.host("set", "server=changed.example", argument, expect=2)
                self.assertEqual(len(result.lines()), 1, result)
                self.assertIn(key, result.err)
                self.assertNotIn("hunter-two", result.err, "a value given as password is echoed")
                self.assertEqual(self.store_bytes(), before_store)
        usage = [
            (["set"], b""),
            (["set", "--password-env", "NO_SUCH_VARIABLE_HERE"], b""),
            (["set", "--password-env", "EMPTY_PASSWORD"], b""),
            (["set", "--password-env", "NOT_UTF8_PASSWORD"], b""),
            (["set", "--password-env", "CONTROL_PASSWORD"], b""),
            (["set", "--password-stdin"], b"pass\x07word\n"),
            (["set", "--password-stdin"], "pass\u202eword\n".encode()),
            (["set", "--password-stdin"], b""),
            (["set", "--password-stdin"], b"\n"),
            (["set", "--password-stdin"], b"\xff\xfe\n"),
            (["set", "--password-stdin"], b"x" * 5000 + b"\n"),
            (["set", "--password-stdin", "--clear-password"], b"x\n"),
            (["set", "--password-env", "HOME", "--password-stdin"], b"x\n"),
            (["set", "--password-env", "HOME", "--clear-password"], b""),
        ]
        environment = {"EMPTY_PASSWORD": "", "NOT_UTF8_PASSWORD": not_utf8, "CONTROL_PASSWORD": "pass\rword"}
        for arguments, stdin in usage:
            with self.subTest(" ".join(arguments), stdin=stdin[:8]):
                self.host(*arguments, stdin=stdin, env=environment, expect=2)
                self.assertEqual(self.store_bytes(), before_store)
        self.assertEqual(self.show(), before_view)

    def test_a_save_that_fails_is_a_failure(self):
        # A directory the user may read but not write: the settings load, the save fails.
        root, env = self.nobody_area()
        store = os.path.join(root, "store")
        preset = os.path.join(root, "good.preset")
        self.host("set", "port=2020", store=store, env=env, user=NOBODY, expect=0)
        self.host("preset", "save", preset, store=store, env=env, user=NOBODY, expect=0)
        self.host("set", "port=2121", store=store, env=env, user=NOBODY, expect=0)
        os.chmod(store, 0o500)
        before = self.store_bytes(store)
        for command in (["set", "port=2222"], ["preset", "load", preset]):
            with self.subTest(command[0]):
                result = self.host(*command, store=store, env=env, user=NOBODY, expect=1)
                self.assertEqual(len(result.lines()), 1, result)
                self.assertIn("settings not saved to " + os.path.join(store, BLOCK), result.err)
                self.assertEqual(self.store_bytes(store), before)
        # Reading needs no write: the read-only commands are not disturbed.
        shown = self.host("show", "--json", store=store, env=env, user=NOBODY, expect=0)
        self.assertEqual(shown.lines(), [])
        self.assertEqual({p["id"]: p.get("value") for p in json.loads(shown.out)["properties"]}[5501], 2121)

    def test_a_store_that_is_not_a_directory(self):
        # A store that cannot hold blocks at all is refused up front by every command: one
        # line that names it, nothing loaded, the file in its way left alone.
        blocked = self.scratch("a-file-not-a-directory")
        open(blocked, "w").close()
        stores = [("the store is a file", blocked), ("the store is under a file", os.path.join(blocked, "store"))]
        preset = self.write_preset()
        sample = self.sample("a.bin", 100)
        commands = [["show", "--json"], ["set", "port=2121"], ["preset", "load", preset], ["upload", sample],
                    ["test"], ["preset", "save", self.scratch("out.preset")]]
        for label, store in stores:
            for command in commands:
                with self.subTest(label, command=" ".join(command[:2])):
                    result = self.host(*command, store=store, expect=1)
                    self.assertEqual(len(result.lines()), 1, result)
                    self.assertIn(store, result.lines()[0])
                    self.assertEqual(result.out, "")
        self.assertTrue(os.path.isfile(blocked), "the file in the store's way is left alone")
        self.assertEqual(os.path.getsize(blocked), 0)
        self.assertFalse(os.path.exists(self.scratch("out.preset")))

    def write_preset(self):
        path = self.scratch("good.preset")
        self.host("preset", "save", path, expect=0)
        return path

    def test_password_sources(self):
        self.start_server()
        self.configure()
        # One line, its line end dropped ("\r\n" too); what follows is not read as password.
        self.host("set", "--password-stdin", stdin=(self.password + "\r\nnext line\n").encode(), expect=0)
        self.host("test", expect=0)

        self.host("set", "--clear-password", expect=0)
        self.assertEqual(self.values()[5504], "")
        self.host("test", expect=1)

        self.host("set", "--password-env", "FTP_TEST_PASSWORD", env={"FTP_TEST_PASSWORD": self.password}, expect=0)
        self.assertEqual(self.values()[5504], "********")
        self.host("test", expect=0)


class ShowTest(HostCase):
    def test_json_is_the_fixed_image_of_the_sheet(self):
        # The sheet as the host has always seen it, byte for byte; only the hidden copies'
        # stored texts differ from run to run, and stand as a placeholder in the image.
        self.host("set", "server=srv", "port=990", "dir=in", "user=u", "retries=5", "recycle=on",
                  "--password-env", "SHOW_PASSWORD", env={"SHOW_PASSWORD": "pw"}, expect=0)
        shown = self.host("show", "--json", expect=0).out
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures",
                               "show-sheet.json"), encoding="utf-8") as f:
            image = f.read()
        # One member more, the delivery settings, last: everything before it is the image.
        sheet, delivery = re.fullmatch(r'(?s)(.*\n  \]),\n  "delivery": (\{.*\})\n\}\n', shown).groups()
        self.assertEqual(re.sub(r'"value": "VwBJ[^"]*"', '"value": "<stored text>"', sheet) + "\n}\n", image)
        self.assertEqual(list(json.loads(shown)), list(json.loads(image)) + ["delivery"])
        # Their keys and values as set takes them, a number as a JSON number.
        self.assertEqual(json.loads(delivery),
                         {"publish": "direct", "verify": "size", "retry-wait": 2, "existing": "replace", "connections": 1,
                          "rate-limit": 0})

    def test_json_describes_the_sheet_with_the_password_masked(self):
        fresh = self.show()
        self.assertEqual([p["id"] for p in fresh["properties"]], VAULT_ORDER)
        self.assertEqual(fresh["properties"][9]["value"], "")

        self.env["FTP_POSTENCODE_PASSPHRASE"] = PASSPHRASE
        self.start_server()
        self.configure(port=990, retries=5)
        stored_password = stored_text(self.password, PASSPHRASE)
        for verbose in ([], ["--verbose"]):
            with self.subTest(verbose=bool(verbose)):
                result = self.host(*verbose, "show", "--json", expect=0)
                view = json.loads(result.out)  # the module's own lines never reach stdout
                self.assertEqual(view["name"], "FTP")
                self.assertEqual(view["command_id"], 0x46747020)
                self.assertIsInstance(view["state"], int)
                self.assertIsInstance(view["description"], str)
                by_id = {p["id"]: p for p in view["properties"]}
                self.assertEqual([p["id"] for p in view["properties"]], VAULT_ORDER)

                for group in (34, 5518):
                    self.assertEqual(by_id[group]["kind"], "group")
                    self.assertNotIn("value", by_id[group])
                self.assertEqual(by_id[5518]["parent"], 34)
                self.assertEqual(by_id[5506]["kind"], "button")
                self.assertFalse({"value", "default", "min", "max"} & set(by_id[5506]))

                password = by_id[5504]
                self.assertEqual((password["kind"], password["value"], password["default"], password["attribute"]),
                                 ("text", "********", "", 24))
                self.assertEqual((by_id[5501]["value"], by_id[5501]["default"], by_id[5501]["min"],
                                  by_id[5501]["max"]), (990, 21, 0, 65535))
                self.assertNotIn("attribute", by_id[5501])
                self.assertEqual((by_id[5505]["value"], by_id[5505]["max"], by_id[5505]["attribute"]), (5, 20, 16))
                self.assertIs(by_id[5507]["value"], False)
                self.assertIs(by_id[5507]["default"], False)
                for copy in (5522, 5524, 5525, 5526):
                    self.assertEqual(by_id[copy]["mark"], 4)
                    self.assertNotIn("attribute", by_id[copy])
                    self.assertNotEqual(by_id[copy]["value"], "")
                # The password's stored text is masked too: all copies share one key stream,
                # so it and the server name's copy beside the clear server name would give
                # the password away.
                self.assertEqual(by_id[5526]["value"], "********")
                self.assertNotIn(stored_password, result.out)
                self.assertEqual(by_id[5500]["value"], "127.0.0.1")
                if verbose:
                    self.assertNotEqual(result.err, "", "--verbose shows the module's lines on stderr")

        text = self.host("show", "--sheet", expect=0)
        self.assertEqual(text.out.count('value "********"'), 2)
        self.assertNotIn(stored_password, text.out)
        self.assertIn('value "127.0.0.1"', text.out)
        # The numbers a host acts on, said in words too.
        for words in ("state 2 (no connection made yet)", "attribute 16 (a field to show)",
                      "attribute 24 (a password field, shown masked)", "mark 4 (the field's enciphered copy"):
            self.assertIn(words, text.out)

    def test_the_settings_as_a_user_knows_them(self):
        # Each setting by the key set takes, as set takes it back, and the sheet's name for
        # it; the password only set or not. On Linux the flag is named for the desktop trash.
        fresh = self.host("show", expect=0).out.splitlines()
        self.assertEqual(fresh[0], "FTP: Uploads a file/folder to a remote server using FTP.")
        self.assertEqual([line.split()[0] for line in fresh[1:-1]],
                         ["server=''", "port=21", "dir=''", "user=''", "password:", "retries=1", "recycle=off",
                          "Delivery:", "publish=direct", "verify=size", "retry-wait=2", "existing=replace",
                          "connections=1", "rate-limit=0"])
        self.assertIn("(none: test and upload need one)", fresh[1])
        self.assertIn("password: none", fresh[5])

        said = self.host("set", "server=ftpes://srv.example", "port=0", "dir=Épisode 2/it's", "user=encodér",
                         "retries=5", "recycle=on", "--password-env", "SHOW_PASSWORD", env={"SHOW_PASSWORD": "pw"},
                         expect=0)
        self.assertEqual(said.out, "set: changed server '' -> ftpes://srv.example, port 21 -> 0, dir '' -> "
                                   "'Épisode 2/it'\\''s', user '' -> encodér, retries 1 -> 5, recycle off -> on, "
                                   "password set\n")
        shown = self.host("show", expect=0).out.splitlines()
        self.assertEqual([re.sub(r"  +", " | ", line.strip()) for line in shown[1:8]], [
            "server=ftpes://srv.example | Server Name",
            "port=0 | Port (0: 21, or 990 for ftps://)",
            "dir='Épisode 2/it'\\''s' | Remote Directory",
            "user=encodér | User Login",
            "password: set | Password (--password-stdin, --password-env NAME or --clear-password)",
            "retries=5 | Retries",
            "recycle=on | Send local file to the trash",
        ])
        self.assertNotIn("pw", said.out + "".join(shown))
        # A shell takes back what show shows, and set then changes nothing.
        self.assertEqual(self.host("set", shlex.split(shown[3])[0], "retries=5", expect=0).out,
                         "set: nothing changed (dir='Épisode 2/it'\\''s', retries=5 as before)\n")
        for options, line in ((["--clear-password"], "set: changed password cleared\n"),
                              (["--clear-password"], "set: changed no password, as before\n")):
            self.assertEqual(self.host("set", *options, expect=0).out, line)
        # --quiet says nothing.
        self.assertEqual(self.host("--quiet", "set", "retries=2", expect=0).out, "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
