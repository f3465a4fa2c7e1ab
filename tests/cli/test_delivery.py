#!/usr/bin/python3
"""The delivery settings through postencode-host: set and show them as a section of their
own, refused values that change nothing, a server down for a few seconds that a run waits
for, Ctrl-C in the middle of a file stored under its temporary name, a folder uploaded
again with skip-same, and the check each result line names."""

import glob
import json
import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostcase import (BLOCK, PASSPHRASE, SEALED_MEMBERS, SECONDS, TIMING, FtpServer, HostCase,  # noqa: E402
                      old_format_preset)

DELIVERY_BLOCK = "46747044.block"
DEFAULTS = {"publish": "direct", "verify": "size", "retry-wait": 2, "existing": "replace", "connections": 1,
            "rate-limit": 0}


class DeliverySettingsTest(HostCase):
    def delivery(self):
        return self.show()["delivery"]

    def test_set_and_show_the_delivery_settings_in_a_block_of_their_own(self):
        self.assertEqual(self.delivery(), DEFAULTS, "a new store shows today's behaviour")
        self.host("set", "server=srv", "port=2121", expect=0)
        sheet_block = self.store_bytes()[BLOCK]
        self.assertNotIn(DELIVERY_BLOCK, self.store_bytes(), "nothing of them is saved until one is set")

        result = self.host("set", "publish=rename", "verify=digest", "retry-wait=0", "existing=skip-same",
                           "connections=4", "rate-limit=2048", expect=0)
        self.assertEqual(result.out, "set: changed publish direct -> rename, verify size -> digest, retry-wait 2 -> 0, "
                                     "existing replace -> skip-same, connections 1 -> 4, rate-limit 0 -> 2048\n")
        self.assertEqual(self.host("set", "publish=rename", "port=2121", expect=0).out,
                         "set: nothing changed (port=2121, publish=rename as before)\n")
        self.assertEqual(self.delivery(),
                         {"publish": "rename", "verify": "digest", "retry-wait": 0, "existing": "skip-same",
                          "connections": 4, "rate-limit": 2048})
        self.assertEqual(self.store_bytes()[BLOCK], sheet_block, "the sheet's block stays byte for byte")
        self.assertEqual(self.store_bytes()[DELIVERY_BLOCK],
                         b"ftp-postencode delivery 1\npublish=rename\nverify=digest\nretry-wait=0\n"
                         b"existing=skip-same\nconnections=4\nrate-limit=2048\n")

        # The human view: a section of its own after the sheet, each key with its value as set
        # takes it, and what it takes.
        text = self.host("show", expect=0).out
        section = text[text.index("\nDelivery:\n"):]
        for key, value, takes in (("publish", "rename", "one of direct|rename, default direct"),
                                  ("verify", "digest", "one of size|digest|off, default size"),
                                  ("retry-wait", "0", "a whole number 0..60 (s), default 2"),
                                  ("existing", "skip-same", "one of replace|skip-same, default replace"),
                                  ("connections", "4", "a whole number 1..16, default 1"),
                                  ("rate-limit", "2048", "a whole number 0..16777216 (KiB/s), default 0")):
            self.assertRegex(section, r"\n  %s=%s +[^\n]*\(%s\)\n" % (re.escape(key), re.escape(value), re.escape(takes)))

    def test_a_damaged_delivery_block_is_left_until_a_setting_replaces_it_and_then_kept_aside(self):
        self.host("set", "port=2121", "publish=rename", expect=0)
        block = os.path.join(self.store, DELIVERY_BLOCK)
        sheet_block = self.store_bytes()[BLOCK]
        damaged = b"ftp-postencode delivery 9\nverify=digest\n"  # a header no module wrote
        with open(block, "wb") as f:
            f.write(damaged)
        # Read as nothing: the defaults are in force, each command says so once, and nothing
        # is written, not even by a set that changes nothing.
        shown = self.host("show", "--json", expect=0)
        self.assertEqual(json.loads(shown.out)["delivery"]["publish"], "direct")
        self.assertEqual(len(shown.lines()), 1, shown)
        self.assertIn(block + " is damaged", shown.err)
        self.host("set", "publish=direct", expect=0)
        self.assertEqual(self.store_bytes()[DELIVERY_BLOCK], damaged)
        # A set that changes one writes the block again, and keeps the damaged one aside.
        changed = self.host("set", "verify=off", expect=0)
        kept = glob.glob(block + ".damaged-*")
        self.assertEqual(len(kept), 1, changed)
        self.assertIn(kept[0], changed.err)
        with open(kept[0], "rb") as f:
            self.assertEqual(f.read(), damaged)
        self.assertEqual(self.store_bytes()[DELIVERY_BLOCK], b"ftp-postencode delivery 1\npublish=direct\nverify=off\n"
                                                            b"retry-wait=2\nexisting=replace\nconnections=1\nrate-limit=0\n")
        self.assertEqual(self.store_bytes()[BLOCK], sheet_block, "the sheet's block stays as it was")

    def test_a_bad_value_is_refused_and_nothing_changes(self):
        self.host("set", "publish=rename", "server=srv", expect=0)
        before = self.store_bytes()
        cases = [
            (["verify=sha-256"], "verify: 'sha-256' is not one of size|digest|off"),
            (["retry-wait=61"], "retry-wait: '61' is not a whole number 0..60 (s)"),
            (["retry-wait=-1"], "retry-wait: '-1' is not a whole number 0..60"),
            (["retry-wait=2s"], "retry-wait: '2s' is not"),
            (["publish=Rename"], "publish: 'Rename' is not one of direct|rename"),
            (["publish="], "publish: '' is not a value it takes"),
            (["publish=direct rename"], "publish: 'direct rename' is not a value it takes"),
            (["existing=skip\tsame"], "existing: 'skip?same' is not a value it takes"),
            (["port=21", "existing=never"], "existing: 'never' is not one of replace|skip-same"),
            (["publish=direct", "publish=rename"], "publish: given more than once"),
            (["connections=0"], "connections: '0' is not a whole number 1..16"),
            (["connections=17"], "connections: '17' is not a whole number 1..16"),
            (["rate-limit=-1"], "rate-limit: '-1' is not a whole number 0..16777216 (KiB/s)"),
            (["delay=3"], "delay: unknown key (keys: server port dir user retries recycle publish verify "
                          "retry-wait existing connections rate-limit)"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments):
                result = self.host("set", *arguments, expect=2)
                self.assertIn(message, result.err)
                self.assertEqual(self.store_bytes(), before, "nothing changed")

    def test_the_help_lists_the_keys_with_their_words(self):
        keys = self.host("set", "--help", expect=0).out
        for entry in ("publish=direct|rename", "verify=size|digest|off", "retry-wait=SECONDS",
                      "existing=replace|skip-same"):
            self.assertRegex(keys, r"(?m)^  %s(  |$)" % re.escape(entry))


class DeliveryPresetTest(HostCase):
    def test_the_delivery_settings_travel_in_a_preset(self):
        self.env["FTP_POSTENCODE_PASSPHRASE"] = PASSPHRASE
        self.host("set", "server=srv", "publish=rename", "retry-wait=7", expect=0)
        preset = self.scratch("p.json")
        self.host("preset", "save", preset, expect=0)
        with open(preset) as f:
            text = f.read()
        # They travel sealed with the sheet's values: nothing of them stands in the clear.
        self.assertEqual(sorted(json.loads(text)), sorted(SEALED_MEMBERS))
        self.assertNotIn("rename", text)
        other = self.scratch("other-store")
        self.host("preset", "load", preset, store=other, expect=0)
        self.assertEqual(self.show(store=other)["delivery"],
                         dict(DEFAULTS, publish="rename", **{"retry-wait": 7}))

        # A preset without them leaves them as they are; one with a value the module does not
        # take, or a key it does not know, changes nothing at all. (Written in the older, open
        # format, whose properties a sealed preset holds as they are.)
        old = old_format_preset(PASSPHRASE, "srv", "incoming", "encoder", "secret", 990)
        cases = [("without", old, 0)]
        for label, delivery in (("a bad value", {"verify": "sha-3"}), ("an unknown key", {"delay": "3"}),
                                ("a number", {"retry-wait": 7}), ("not an object", ["publish"])):
            cases.append((label, dict(old, properties=dict(old["properties"], delivery=delivery)), 2))
        for label, document, status in cases:
            with self.subTest(label):
                with open(preset, "w") as f:
                    json.dump(document, f)
                before = self.store_bytes(other)
                self.host("preset", "load", preset, store=other, expect=status)
                if status != 0:
                    self.assertEqual(self.store_bytes(other), before)
        self.assertEqual(self.show(store=other)["delivery"]["publish"], "rename", "a preset without them left them")
        # One that holds a value the module takes sets it.
        good = dict(old, properties=dict(old["properties"], delivery={"verify": "digest"}))
        with open(preset, "w") as f:
            json.dump(good, f)
        self.host("preset", "load", preset, store=other, expect=0)
        self.assertEqual(self.show(store=other)["delivery"],
                         dict(DEFAULTS, publish="rename", verify="digest", **{"retry-wait": 7}))


class DeliveryTransferTest(HostCase):
    def test_a_server_down_for_a_few_seconds_is_waited_for_and_the_run_succeeds(self):
        server = self.start_server()
        self.configure(retries=6, **{"retry-wait": 1})
        sample = self.sample("episode.mp4", 3 << 20)
        server.switch(die={"after": 1 << 20})  # the server's process ends in the middle of the file
        began = time.monotonic()
        process = self.start_host("upload", sample)
        server.process.wait(timeout=60)
        # Down for a few seconds: the attempts meanwhile find nothing listening.
        time.sleep(2.5)
        again = FtpServer(self.work, self.user, self.password, port=server.port)
        self.addCleanup(again.stop)
        result = self.finish_host(process, expect=0)
        took = time.monotonic() - began
        self.assertIn("postencode-host: waiting 1 s before attempt 2 of episode.mp4: ", result.err)
        self.assertRegex(result.err, r"waiting 2 s before attempt 3 of episode\.mp4: connection refused by "
                                     r"127\.0\.0\.1:%d, or the host cannot be reached \(errorcode:12029\)" % server.port)
        self.assertGreaterEqual(took, 3, "it waited at least the waits it said")
        with open(sample, "rb") as local, open(os.path.join(server.root, "incoming", "episode.mp4"), "rb") as remote:
            self.assertEqual(local.read(), remote.read())
        self.assertRegex(result.out.splitlines()[0], r"^episode\.mp4 -> incoming/episode\.mp4  3\.0 MiB  %s  size$" % TIMING)

    def test_ctrl_c_during_a_wait_ends_the_run_at_once(self):
        server = self.start_server()
        self.configure(retries=3, **{"retry-wait": 60})
        server.switch(refuse_stor={"count": 10, "code": 451})
        process = self.start_host("upload", self.sample("a.bin", 1000))
        # Read standard error until the wait is told: then the run waits a minute.
        told = b""
        deadline = time.monotonic() + 60
        while b"waiting 60 s before attempt 2" not in told and time.monotonic() < deadline:
            line = process.stderr.readline()
            if not line:
                break
            told += line
        self.assertIn(b"waiting 60 s before attempt 2", told)
        os.kill(process.pid, signal.SIGINT)
        result = self.finish_host(process, expect=130)
        self.assertRegex(result.out, r"^interrupted: 0 of 1 file, ")
        self.assertEqual(len(server.commands("STOR")), 1, "no attempt after the wait")

    def test_retry_wait_zero_tries_again_at_once(self):
        server = self.start_server()
        self.configure(retries=1, **{"retry-wait": 0})
        server.switch(drop_data={"count": 1, "after": 65536})
        result = self.host("upload", self.sample("a.bin", 300000), expect=0)
        self.assertNotIn("waiting", result.err)

    def test_ctrl_c_removes_the_temporary_and_leaves_nothing_under_the_final_name(self):
        server = self.start_server()
        self.configure(retries=3, publish="rename")
        sample = self.sample("big.bin", 30 << 20)
        server.switch(throttle=2 << 20)  # fifteen seconds for the file
        process = self.start_host("upload", sample)
        temporary = os.path.join(server.root, "incoming", ".big.bin.part")
        deadline = time.monotonic() + 60
        while not os.path.exists(temporary) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(temporary), "the file goes under its temporary name")
        os.kill(process.pid, signal.SIGINT)
        result = self.finish_host(process, expect=130)
        self.assertRegex(result.out, r"^interrupted: 0 of 1 file, 0 B in %s to 127\.0\.0\.1:%d/incoming; "
                                     r"big\.bin was being sent\n$" % (SECONDS, server.port))
        self.assertEqual(os.listdir(os.path.join(server.root, "incoming")), [],
                         "no temporary left, nothing under the final name")
        self.assertIn("incoming/.big.bin.part", server.commands("DELE"))

    def test_a_folder_uploaded_again_with_skip_same_sends_nothing(self):
        server = self.start_server()
        self.configure(existing="skip-same", verify="digest")
        server.switch(digests=["XSHA256"])
        folder = self.scratch("season")
        os.makedirs(os.path.join(folder, "extras"))
        for name, size in (("e01.mp4", 70000), (os.path.join("extras", "e01.srt"), 900)):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(os.urandom(size))
        first = self.host("upload", folder, expect=0)
        self.assertEqual(len(server.commands("STOR")), 2)
        self.assertTrue(all(line.endswith("  sha-256") for line in first.out.splitlines()[:-1]), first.out)
        second = self.host("upload", folder, expect=0)
        self.assertEqual(len(server.commands("STOR")), 2, "the second run sends no STOR")
        self.assertEqual(sorted(second.out.splitlines()[:-1]), [
            "e01.mp4 -> incoming/season/e01.mp4  68.4 KiB  already there (sha-256)",
            "e01.srt -> incoming/season/extras/e01.srt  900 B  already there (sha-256)"])
        self.assertRegex(second.out.splitlines()[-1], r"^2 files, 0 B in %s to 127\.0\.0\.1:%d/incoming$"
                         % (SECONDS, server.port))


if __name__ == "__main__":
    unittest.main(verbosity=2)
