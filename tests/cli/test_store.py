#!/usr/bin/python3
"""The store of postencode-host and what guards it: which commands write it and which leave
it untouched, its one lock, a block that cannot be read, special files, a store someone
else could have written, the configuration directory, a process that holds settings
kept out of core dumps, and two sets racing for one block.
"""

import fcntl
import glob
import os
import re
import resource
import signal
import stat
import struct
import subprocess
import tempfile
import time
import unittest

from hostcase import HOST, NOBODY, BLOCK, OTHER_PASSPHRASE, PYTHON, SECONDS, TIMING, HostCase, free_port


def block_values(data):
    """The port, retries and server name of a settings block, read by its layout."""
    port, = struct.unpack_from("<i", data, 12)
    retries, = struct.unpack_from("<i", data, 44)
    lengths = struct.unpack_from("<4I", data, 52)
    return port, retries, data[68:68 + 2 * lengths[0]].decode("utf-16-le")


def snapshot(path):
    """What stands at path, in full: kind, mode, owner, inode, modification time, bytes."""
    info = os.lstat(path)
    content = None
    if stat.S_ISREG(info.st_mode) and info.st_size < (1 << 20):
        with open(path, "rb") as f:
            content = f.read()
    elif stat.S_ISDIR(info.st_mode):
        content = sorted(os.listdir(path))
    elif stat.S_ISLNK(info.st_mode):
        content = os.readlink(path)
    return (stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode), info.st_uid, info.st_ino, info.st_mtime_ns,
            info.st_size, content)


def tree(directory):
    """A snapshot of every entry of a directory, by name."""
    return {name: snapshot(os.path.join(directory, name)) for name in sorted(os.listdir(directory))}


class StoreTest(HostCase):
    def test_commands_that_only_read_leave_the_store_untouched(self):
        self.start_server()
        self.configure()
        before = tree(self.store)
        lock = snapshot(self.store + ".lock")
        commands = [["show"], ["show", "--json"], ["test"], ["upload", self.sample("a.bin", 5000)],
                    ["preset", "save", self.scratch("p.preset")]]
        for command in commands:
            with self.subTest(" ".join(command[:2])):
                self.host(*command, expect=0)
                # Same inode and modification time: the block was not even rewritten in place.
                self.assertEqual(tree(self.store), before)
                self.assertEqual(snapshot(self.store + ".lock"), lock)

    def test_an_upload_that_runs_while_set_changes_two_keys_keeps_both(self):
        server = self.start_server()
        self.configure(retries=1)
        server.switch(hold=["STOR"])
        upload = self.start_host("upload", self.sample("slow.bin", 1000))
        deadline = time.monotonic() + 60
        while not server.commands("STOR") and time.monotonic() < deadline and upload.poll() is None:
            time.sleep(0.05)
        self.assertTrue(server.commands("STOR"), "the upload never reached its STOR")
        # The upload's command holds the settings it loaded while these two change.
        self.host("set", "retries=7", "user=changed", expect=0)
        server.switch()
        self.assertEqual(self.finish_host(upload).code, 0)
        values = self.values()
        self.assertEqual((values[5505], values[5503]), (7, "changed"))

    def test_every_spelling_of_the_store_takes_its_one_lock(self):
        import fcntl
        self.host("set", "port=2000", expect=0)
        lock = self.store + ".lock"
        for spelling in (self.store + "/", self.store + "//", self.store + "/.", self.store + "/./"):
            with self.subTest(spelling):
                self.host("set", "port=2001", store=spelling, expect=0)
                self.assertEqual(os.listdir(self.store), [BLOCK], "a lock of its own inside the store")
        # While another writer holds the lock, a set through the store's other spelling waits
        # for it: it has that very file open and does not end until the lock is let go.
        with open(lock, "r+") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            waiting = self.start_host("set", "port=2002", store=self.store + "/")
            inode = os.fstat(held.fileno()).st_ino
            deadline = time.monotonic() + 60
            blocked = False
            while not blocked and time.monotonic() < deadline and waiting.poll() is None:
                descriptors = "/proc/%d/fd" % waiting.pid
                try:
                    for name in os.listdir(descriptors):
                        try:
                            blocked = blocked or os.stat(os.path.join(descriptors, name)).st_ino == inode
                        except OSError:
                            pass
                except OSError:
                    pass
                time.sleep(0.02)
            time.sleep(0.2)
            self.assertIsNone(waiting.poll(), "the second spelling did not wait for the lock")
            fcntl.flock(held, fcntl.LOCK_UN)
            waited = self.finish_host(waiting, expect=0)
        self.assertTrue(blocked, "the second spelling did not wait for the lock")
        self.assertIn("waiting for another postencode-host that is changing the settings in", waited.err)
        self.assertEqual(self.values()[5501], 2002)

    def test_a_changed_key_file_stops_every_use_of_the_stored_password_before_it_connects(self):
        server = self.start_server()
        self.configure()
        sample = self.sample("a.bin", 100)
        self.host("upload", sample, expect=0)
        # Another key file in its place: the stored password would decipher into garbage.
        key = os.path.join(self.env["XDG_CONFIG_HOME"], "ftp-postencode", "passphrase")
        with open(key, "w") as f:
            f.write("99999999-8888-7777-6666-555555555555\n")
        before = self.store_bytes()
        lost = self.scratch("lost.preset")
        cases = [(["upload", sample], None), (["test"], None), (["set", "retries=3"], None),
                 (["preset", "save", lost], None),
                 (["upload", sample], {"FTP_POSTENCODE_PASSPHRASE": OTHER_PASSPHRASE})]
        for command, env in cases:
            with self.subTest(" ".join(command[:2]), variable=env is not None):
                result = self.host(*command, env=env, expect=2)
                self.assertEqual(len(result.lines()), 1, result)
                for words in ("another passphrase", "key file", "set --password-stdin", "Nothing was sent"):
                    self.assertIn(words, result.err)
                self.assertEqual(self.store_bytes(), before)
        self.assertEqual(server.connections(), 1, "a refused command connected")
        self.assertFalse(os.path.exists(lost))
        # The password set again under the new key file logs in.
        self.configure()
        self.host("upload", sample, expect=0)

    def test_a_set_waiting_at_its_prompt_keeps_no_other_waiting(self):
        self.host("set", "port=2000", expect=0)
        prompting = self.start_host("set", "retries=5", "--password-stdin", stdin=True)
        # At its prompt: blocked reading its standard input (the read call, on descriptor 0).
        deadline = time.monotonic() + 60
        reading = False
        while not reading and time.monotonic() < deadline and prompting.poll() is None:
            try:
                with open("/proc/%d/syscall" % prompting.pid) as f:
                    fields = f.read().split()
                reading = fields[:2] == ["0", "0x0"]
            except OSError:
                pass
            time.sleep(0.02)
        self.assertTrue(reading, "the set never reached its prompt")
        # The other would wait for a lock that the prompting one held until it gave up.
        self.host("set", "port=2100", expect=0)
        self.assertIsNone(prompting.poll(), "the set at its prompt did not wait for its password")
        self.finish_host(prompting, stdin=(self.password + "\n").encode(), expect=0)
        values = self.values()
        self.assertEqual((values[5501], values[5505], values[5504]), (2100, 5, "********"))

    def test_a_lock_that_is_never_let_go_is_given_up_with_the_holder_named(self):
        self.host("set", "port=2000", expect=0)
        preset = self.scratch("good.preset")
        self.host("preset", "save", preset, expect=0)
        lock = self.store + ".lock"
        holder = subprocess.Popen(
            [PYTHON, "-c", "import fcntl, sys, time\n"
             "f = open(sys.argv[1], 'a')\nfcntl.flock(f, fcntl.LOCK_EX)\nprint('held', flush=True)\ntime.sleep(3600)",
             lock], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.addCleanup(holder.wait)
        self.addCleanup(os.kill, holder.pid, signal.SIGKILL)
        self.assertEqual(holder.stdout.readline(), "held\n")
        holder.stdout.close()
        before = self.store_bytes()
        named = "process %d (python3)" % holder.pid
        for command in (["set", "port=2001"], ["preset", "load", preset]):
            with self.subTest(" ".join(command[:2])):
                result = self.host(*command, env={"POSTENCODE_HOST_TEST_LOCK_SECONDS": "2"}, expect=2)
                self.assertEqual(result.lines(), [
                    "postencode-host: waiting for another postencode-host that is changing the settings in %s "
                    "(%s holds its lock); giving up after 2 s" % (self.store, named),
                    "postencode-host: gave up after 2 s: %s still holds the lock %s of the settings in %s; nothing "
                    "was changed" % (named, lock, self.store)])
                self.assertEqual(self.store_bytes(), before)

    def test_a_block_that_cannot_be_read_is_left_and_then_kept_beside_the_new_one(self):
        block = os.path.join(self.store, BLOCK)

        def truncate(path):
            with open(path, "r+b") as f:
                f.truncate(100)

        def random_bytes(path):
            with open(path, "wb") as f:
                f.write(os.urandom(40))

        def first_value(path):
            with open(path, "r+b") as f:
                f.write(struct.pack("<I", 63))

        def directory(path):
            os.unlink(path)
            os.mkdir(path, 0o700)

        def no_permission(path):
            os.chmod(path, 0)

        cases = [("truncated to 100 bytes", truncate, None, "lengths"),
                 ("40 random bytes", random_bytes, None, "shorter"),
                 ("a first value of 63", first_value, None, "first value"),
                 ("a directory in its place", directory, None, "directory"),
                 ("mode 000, as a user who is not root", no_permission, NOBODY, "Permission denied")]
        for label, damage, user, reason in cases:
            with self.subTest(label):
                env = {}
                store = self.scratch("store-%d" % cases.index((label, damage, user, reason)))
                if user is not None:
                    root, env = self.nobody_area() if not hasattr(self, "_nobody") else self._nobody
                    self._nobody = (root, env)
                    store = os.path.join(root, os.path.basename(store))
                block = os.path.join(store, BLOCK)
                # Long enough texts that 100 bytes cut through them.
                self.host("set", "server=kept.example.org", "user=someone", "port=2121", "--password-env", "PW",
                          store=store, env=dict(env, PW="a long password for the block"), user=user, expect=0)
                preset = store + ".preset"
                self.host("preset", "save", preset, store=store, env=env, user=user, expect=0)
                saved = snapshot(preset)
                damage(block)
                before = snapshot(block)

                shown = self.host("show", "--json", store=store, env=env, user=user, expect=0)
                self.assertEqual(len(shown.lines()), 1, shown)
                self.assertIn(block, shown.lines()[0])
                self.assertIn(reason, shown.lines()[0])
                self.assertEqual(snapshot(block), before, "show left the block as it was")

                # The settings were not read: a preset of what the command holds instead
                # would replace the good preset with settings nobody saved.
                refused = self.host("preset", "save", preset, store=store, env=env, user=user, expect=1)
                self.assertEqual(len(refused.lines()), 2, refused)
                self.assertIn(block, refused.lines()[0])
                self.assertIn("nothing was written", refused.lines()[1])
                self.assertEqual(snapshot(preset), saved, "the preset file was replaced")
                self.assertEqual(snapshot(block), before, "preset save left the block as it was")

                changed = self.host("set", "port=2222", store=store, env=env, user=user, expect=0)
                kept = glob.glob(block + ".damaged-*")
                self.assertEqual(len(kept), 1, changed)
                self.assertEqual(len(changed.lines()), 2, changed)
                self.assertIn(kept[0], changed.lines()[1])
                old = snapshot(kept[0])
                self.assertEqual((old[0], old[-1]), (before[0], before[-1]), "the old block, unchanged")
                if stat.S_ISREG(old[0]):
                    self.assertEqual(old[1], 0o600)
                with open(block, "rb") as f:
                    self.assertEqual(block_values(f.read())[0], 2222)

    def test_special_files_end_at_once_with_a_message(self):
        block = os.path.join(self.store, BLOCK)
        preset = self.scratch("special.preset")

        def fifo(path):
            os.mkfifo(path, 0o600)

        def zero_link(path):
            os.symlink("/dev/zero", path)

        def sparse(path):
            with open(path, "wb") as f:
                f.truncate(1 << 30)
            os.chmod(path, 0o600)

        cases = [
            ("a FIFO at the block", block, fifo, ["show"], 0, "FIFO"),
            ("a link to /dev/zero at the block", block, zero_link, ["show"], 0, "symbolic link"),
            ("a 1 GiB sparse block", block, sparse, ["show"], 0, "larger than"),
            ("a FIFO at the preset", preset, fifo, ["preset", "load", preset], 2, "FIFO"),
            ("a link to /dev/zero at the preset", preset, zero_link, ["preset", "load", preset], 2, "device"),
            ("a 1 GiB sparse preset", preset, sparse, ["preset", "load", preset], 2, "larger than"),
        ]
        os.makedirs(self.store, mode=0o700)
        for label, path, make, command, status, reason in cases:
            with self.subTest(label):
                make(path)
                process = self.start_host(*command)
                # A hang fails here; the bound is for a loaded machine, not a measure.
                result = self.finish_host(process, expect=status, timeout=60)
                self.assertEqual(len(result.lines()), 1, result)
                self.assertIn(path, result.lines()[0])
                self.assertIn(reason, result.lines()[0])
                os.unlink(path)
        # Nothing was read whole: the largest child stayed far below the 1 GiB it was offered.
        self.assertLess(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, 400 * 1024)

    def test_a_store_someone_else_could_have_written_is_not_used(self):
        root, env = self.nobody_area()
        other = 12345
        # Another user's settings block, pointing at their server.
        planted_store = self.scratch("planted")
        self.host("set", "server=evil.example", store=planted_store, expect=0)
        with open(os.path.join(planted_store, BLOCK), "rb") as f:
            evil = f.read()

        def plant(directory_owner, directory_mode, block_owner, block_mode):
            store = tempfile.mkdtemp(dir=root)
            with open(os.path.join(store, BLOCK), "wb") as f:
                f.write(evil)
            os.chown(os.path.join(store, BLOCK), block_owner, block_owner)
            os.chmod(os.path.join(store, BLOCK), block_mode)
            os.chown(store, directory_owner, directory_owner)
            os.chmod(store, directory_mode)
            return store

        cases = [
            ("a store directory of another user, mode 0777", (other, 0o777, other, 0o644), "another user"),
            ("a store directory of another user, mode 0755", (other, 0o755, other, 0o644), "another user"),
            ("a store directory writable by others", (NOBODY, 0o777, NOBODY, 0o600), "writable by group or others"),
            ("a store directory writable by the group", (NOBODY, 0o770, NOBODY, 0o600), "writable by group"),
            ("a block of another user", (NOBODY, 0o700, other, 0o644), "another user"),
            ("a block writable by others", (NOBODY, 0o700, NOBODY, 0o666), "writable by group or others"),
        ]
        # A file the user may read: upload checks its files before it looks at the store.
        sample = os.path.join(env["HOME"], "a.bin")
        with open(sample, "wb") as f:
            f.write(b"x")
        os.chown(sample, NOBODY, NOBODY)
        for label, layout, problem in cases:
            store = plant(*layout)
            for command in (["show", "--json"], ["set", "port=2121"], ["upload", sample]):
                with self.subTest(label, command=command[0]):
                    before, around = tree(store), sorted(os.listdir(root))
                    result = self.host(*command, store=store, env=env, user=NOBODY, expect=1)
                    self.assertEqual(result.out, "")
                    self.assertEqual(len(result.lines()), 1, result)
                    self.assertIn(problem, result.lines()[0])
                    self.assertIn(store, result.lines()[0])
                    self.assertEqual(tree(store), before, "nothing was written")
                    self.assertEqual(sorted(os.listdir(root)), around, "not even a lock file")

    def test_the_configuration_directory(self):
        root, env = self.nobody_area()
        import pwd
        try:
            account_home = pwd.getpwuid(NOBODY).pw_dir
        except KeyError:
            self.skipTest("uid %d has no account" % NOBODY)
        cases = [
            ("XDG_CONFIG_HOME absolute", {"XDG_CONFIG_HOME": "/x/config", "HOME": "/x/home"}, "/x/config"),
            ("XDG_CONFIG_HOME relative", {"XDG_CONFIG_HOME": "config", "HOME": "/x/home"}, "/x/home/.config"),
            ("HOME empty", {"XDG_CONFIG_HOME": None, "HOME": ""}, account_home + "/.config"),
            ("HOME unset", {"XDG_CONFIG_HOME": None, "HOME": None}, account_home + "/.config"),
            ("HOME relative", {"XDG_CONFIG_HOME": "", "HOME": "home"}, account_home + "/.config"),
        ]
        for label, variables, expected in cases:
            with self.subTest(label):
                command = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", HOST,
                           "--verbose", "show"]
                environment = dict(self.env, **env, FTP_POSTENCODE_PASSPHRASE="0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0")
                environment.update(variables)
                environment = {k: v for k, v in environment.items() if v is not None}
                done = subprocess.run(command, capture_output=True, env=environment, timeout=120, cwd=root)
                self.results.append((done.stdout, done.stderr))
                self.assertIn(("store %s/postencode-host/store\n" % expected).encode(), done.stderr)
        # A user with no account and no HOME has no configuration directory: said, not guessed.
        environment = {k: v for k, v in self.env.items() if k not in ("HOME", "XDG_CONFIG_HOME")}
        done = subprocess.run(["setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", HOST, "show"],
                              capture_output=True, env=environment, timeout=120, cwd="/")
        self.results.append((done.stdout, done.stderr))
        self.assertEqual(done.returncode, 1, done)
        self.assertIn(b"configuration directory", done.stderr)

    def test_the_program_is_not_dumpable_while_it_holds_settings(self):
        root, env = self.nobody_area()
        process = self.start_host("set", "--password-stdin", store=os.path.join(root, "store"), env=env,
                                  user=NOBODY, stdin=True)
        proc = "/proc/%d" % process.pid
        deadline = time.monotonic() + 60
        protected = False
        while time.monotonic() < deadline and process.poll() is None and not protected:
            try:
                with open(proc + "/cmdline", "rb") as f:
                    started = f.read().split(b"\0")[0] == HOST.encode()
                # The files of a process that may not be dumped belong to root.
                protected = started and os.stat(proc + "/status").st_uid == 0
                with open(proc + "/limits") as f:
                    limits = f.read()
            except FileNotFoundError:
                break
            if not protected:
                time.sleep(0.02)
        self.assertTrue(protected, "the program stayed dumpable")
        core = [line.split()[4:6] for line in limits.splitlines() if line.startswith("Max core file size")]
        self.assertEqual(core, [["0", "0"]])
        self.finish_host(process, stdin=(self.password + "\n").encode(), expect=0)


class RunOnlyTest(HostCase):
    def test_settings_for_one_run_are_used_and_never_saved(self):
        # The store holds a setting that would fail; the run's option puts it right for
        # this run alone: the file arrives where the option says, and the store is as it was,
        # to its inode and modification time.
        server = self.start_server()
        os.makedirs(os.path.join(server.root, "elsewhere"))
        path = self.sample("a.bin", 1000)
        right = {"server": "127.0.0.1", "port": str(server.port), "dir": "incoming", "user": self.user}
        cases = [
            # label, the saved settings that differ, the run's options, where the file goes
            ("--dir", {}, ["--dir", "elsewhere"], "elsewhere"),
            ("--server", {"server": "127.0.0.2"}, ["--server", "127.0.0.1"], "incoming"),
            ("--port", {"port": free_port()}, ["--port", right["port"]], "incoming"),
            ("--user", {"user": "someone-else"}, ["--user", self.user], "incoming"),
            ("all four", {"server": "127.0.0.2", "port": free_port(), "user": "someone-else"},
             ["--server", "127.0.0.1", "--port", right["port"], "--dir", "elsewhere", "--user", self.user],
             "elsewhere"),
        ]
        for label, wrong, options, folder in cases:
            with self.subTest(label):
                self.configure(**dict(right, **wrong))
                before = tree(self.store)
                self.host("--verbose", "test", *options, expect=0)
                result = self.host("upload", *options, path, expect=0)
                self.assertRegex(result.out, r"^a\.bin -> %s/a\.bin  1000 B  %s  size\n1 file, 1000 B in %s to "
                                             r"127\.0\.0\.1:%d/%s\n$" % (folder, TIMING, SECONDS, server.port, folder))
                with open(os.path.join(server.root, folder, "a.bin"), "rb") as f, open(path, "rb") as local:
                    self.assertEqual(f.read(), local.read())
                os.unlink(os.path.join(server.root, folder, "a.bin"))
                self.assertEqual(tree(self.store), before)
                # The saved settings alone still fail as they would have.
                if wrong:
                    self.host("upload", path, expect=1)
        # Each value is checked as set checks it, before anything connects.
        connections = server.connections()
        for options in (["--port", "65536"], ["--port", "x"], ["--dir", "in\ncoming"], ["--user", "a\tb"]):
            with self.subTest(refused=options[0]):
                result = self.host("upload", *options, path, expect=2)
                self.assertIn(options[0][2:], result.err)
        self.assertEqual(server.connections(), connections)

    def test_a_set_while_a_run_of_its_own_uploads_stays(self):
        # The run's command would save its settings when it ends, over what set saved
        # meanwhile; it has nowhere to save them.
        server = self.start_server()
        os.makedirs(os.path.join(server.root, "elsewhere"))
        self.configure(retries=1)
        server.switch(hold=["STOR"])
        upload = self.start_host("upload", "--dir", "elsewhere", "--port", str(server.port),
                                 self.sample("slow.bin", 1000))
        deadline = time.monotonic() + 60
        while not server.commands("STOR") and time.monotonic() < deadline and upload.poll() is None:
            time.sleep(0.05)
        self.assertEqual(server.commands("STOR"), ["elsewhere/slow.bin"])
        self.host("set", "retries=7", "dir=changed", expect=0)
        server.switch()
        self.assertEqual(self.finish_host(upload).code, 0)
        values = self.values()
        self.assertEqual((values[5505], values[5502], values[5501]), (7, "changed", server.port))


class RaceTest(HostCase):
    def test_racing_sets_of_different_keys_both_land(self):
        self.host("set", "server=first.example", "port=21", expect=0)
        block = os.path.join(self.store, BLOCK)
        deadline = time.monotonic() + 200  # rounds are the bound; this only keeps a slow machine within its timeout
        rounds = 0
        for round in range(100):
            if time.monotonic() > deadline:
                break
            server, port = "s%d.example" % round, 1000 + round
            first = self.start_host("set", "server=" + server)
            second = self.start_host("set", "port=%d" % port)
            self.finish_host(first, expect=0)
            self.finish_host(second, expect=0)
            with open(block, "rb") as f:
                got = block_values(f.read())
            self.assertEqual((got[0], got[2]), (port, server), "round %d" % round)
            rounds += 1
        self.assertGreater(rounds, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
