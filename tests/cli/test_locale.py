#!/usr/bin/python3
"""postencode-host in the user's language: its help, its errors and the module's texts in
French and German as the locale's variables ask (LC_ALL, LC_MESSAGES, LANG, then LANGUAGE,
as GNU programs read them), English in the C locale and in a language without a catalogue,
and the JSON for scripts the same bytes in every locale."""

import os
import re
import unittest

from hostcase import CONNECT_FAILURE, HostCase, free_port

FRENCH = {"LANG": "fr_FR.UTF-8"}
GERMAN = {"LANG": "de_DE.UTF-8"}
# Each locale the tests speak, with the words by which its help and show are known.
LOCALES = [
    ("C", {"LANG": "C"}, "Print this help message and exit", "[5500] Server Name (text"),
    ("fr_FR", FRENCH, "Affiche cette aide et quitte", "[5500] Nom du serveur (text"),
    ("de_DE", GERMAN, "Zeigt diese Hilfe an und beendet das Programm", "[5500] Servername (text"),
    ("a language without a catalogue", {"LANG": "sw_KE.UTF-8"}, "Print this help message and exit",
     "[5500] Server Name (text"),
]


class LocaleTest(HostCase):
    def test_help_show_and_errors_in_the_locales_language(self):
        for name, env, help_words, show_words in LOCALES:
            with self.subTest(name):
                self.assertIn(help_words, self.host("--help", env=env, expect=0).out)
                self.assertIn(show_words, self.host("show", "--sheet", env=env, expect=0).out)

    def test_the_variables_are_read_in_the_order_posix_gives_them(self):
        cases = [
            ({"LANG": "fr_FR.UTF-8", "LC_MESSAGES": "de_DE.UTF-8"}, "Zeigt diese Hilfe"),
            ({"LANG": "de_DE.UTF-8", "LC_ALL": "fr_FR.UTF-8"}, "Affiche cette aide"),
            ({"LANG": "fr_FR.UTF-8", "LC_ALL": "C"}, "Print this help"),
            # LANGUAGE orders the languages where the locale is not C, and only there.
            ({"LANG": "fr_FR.UTF-8", "LANGUAGE": "sw:de:fr"}, "Zeigt diese Hilfe"),
            ({"LANG": "C", "LANGUAGE": "de"}, "Print this help"),
            ({"LANG": "de_AT.UTF-8"}, "Zeigt diese Hilfe"),  # de_AT has none: de's
        ]
        for env, words in cases:
            with self.subTest(env):
                self.assertIn(words, self.host("--help", env=env, expect=0).out)

    def test_a_refused_command_line_is_told_in_the_locales_language(self):
        cases = [
            (FRENCH, ["show", "--bogus"], "argument inattendu\u00a0: --bogus\nLancez avec --help pour en savoir plus.\n"),
            (GERMAN, ["show", "--bogus"], "Unerwartetes Argument: --bogus\nMit --help erfahren Sie mehr.\n"),
            (GERMAN, [], "Ein Befehl (show, set, test, upload oder preset) ist erforderlich\n"),
            (FRENCH, ["preset"], "Une action de préréglage (save ou load) est obligatoire\n"),
            ({"LANG": "C"}, ["show", "--bogus"], "The following argument was not expected: --bogus\nRun with --help for more information.\n"),
        ]
        for env, arguments, text in cases:
            with self.subTest(env=env, arguments=arguments):
                self.assertIn(text, self.host(*arguments, env=env, expect=2).err)

    def test_the_modules_report_is_translated_and_its_code_kept(self):
        # Nothing listens on the port: the module reports that it cannot connect.
        self.host("set", "server=127.0.0.1", "port=%d" % free_port(), expect=0)
        cases = [
            ({"LANG": "C"}, CONNECT_FAILURE),
            (FRENCH, "erreur 0xC0160001\u00a0: Impossible de se connecter au serveur distant. Vérifiez les "
                     "paramètres."),
            (GERMAN, "Fehler 0xC0160001: Keine Verbindung zum entfernten Server möglich. Bitte prüfen Sie die "
                     "Einstellungen."),
        ]
        for env, line in cases:
            with self.subTest(env):
                result = self.host("test", env=env, expect=1)
                self.assertIn(line, result.lines(), result)

    def test_sets_refusals_in_the_locales_language(self):
        cases = [
            (["port=99999"], {"LANG": "C"}, "set: port: 99999 is out of range 0..65535"),
            (["port=99999"], FRENCH, "set: port\u00a0: 99999 est hors de l'intervalle 0..65535"),
            (["port=99999"], GERMAN, "set: port: 99999 liegt außerhalb des Bereichs 0..65535"),
            (["colour=red"], FRENCH, "set: colour\u00a0: clé inconnue (clés\u00a0: server port dir user retries recycle "
             "publish verify retry-wait existing connections rate-limit)"),
            (["recycle=yes"], GERMAN, "set: recycle: „yes“ ist weder on noch off"),
        ]
        for arguments, env, line in cases:
            with self.subTest(arguments=arguments, env=env):
                result = self.host("set", *arguments, env=env, expect=2)
                self.assertEqual(result.lines(), ["postencode-host: " + line], result)

    def test_shows_and_sets_own_lines_in_the_locales_language(self):
        cases = [
            ({"LANG": "C"}, "set: changed server '' -> 127.0.0.1, port 21 -> 0\n",
             ["  port=0                    Port (0: 21, or 990 for ftps://)",
              "  password: none            Password (--password-stdin, --password-env NAME or --clear-password)",
              "postencode-host set KEY=VALUE changes a setting; show --sheet shows the property sheet."],
             "command id 0x46747020 'Ftp ', state 2 (no connection made yet), 14 properties"),
            (FRENCH, "set: modifié\u00a0: server '' -> 127.0.0.1, port 21 -> 0\n",
             ["  port=0                    Port (0\u00a0: 21, ou 990 pour ftps://)",
              "  password\u00a0: aucun          Mot de passe (--password-stdin, --password-env NAME ou --clear-password)",
              "postencode-host set KEY=VALUE modifie un paramètre\u00a0; show --sheet affiche la feuille de propriétés."],
             "identifiant de commande 0x46747020 'Ftp ', état 2 (aucune connexion établie pour l'instant), 14 propriétés"),
            (GERMAN, "set: geändert: server '' -> 127.0.0.1, port 21 -> 0\n",
             ["  port=0                    Port (0: 21, bzw. 990 für ftps://)",
              "  password: keines          Passwort (--password-stdin, --password-env NAME oder --clear-password)",
              "postencode-host set KEY=VALUE ändert eine Einstellung; show --sheet zeigt das Eigenschaftenblatt."],
             "Befehlskennung 0x46747020 'Ftp ', Zustand 2 (noch keine Verbindung hergestellt), 14 Eigenschaften"),
        ]
        for number, (env, changed, shown, sheet) in enumerate(cases):
            with self.subTest(env):
                store = self.scratch("store-%d" % number)
                self.assertEqual(self.host("set", "server=127.0.0.1", "port=0", store=store, env=env, expect=0).out,
                                 changed)
                lines = self.host("show", store=store, env=env, expect=0).out.splitlines()
                for line in shown:
                    self.assertIn(line, lines)
                self.assertIn(sheet, self.host("show", "--sheet", store=store, env=env, expect=0).out.splitlines())

    def test_uploads_checks_and_the_password_sources_in_the_locales_language(self):
        missing = self.scratch("absent.mp4")
        cases = [
            ({"LANG": "C"}, "upload: %s: no such file" % missing,
             "set: password: the environment variable NO_SUCH_PASSWORD is not set"),
            (FRENCH, "upload: %s\u00a0: fichier inexistant" % missing,
             "set: password\u00a0: la variable d'environnement NO_SUCH_PASSWORD n'est pas définie"),
            (GERMAN, "upload: %s: Datei nicht vorhanden" % missing,
             "set: password: die Umgebungsvariable NO_SUCH_PASSWORD ist nicht gesetzt"),
        ]
        for env, refused, password in cases:
            with self.subTest(env):
                self.assertIn("postencode-host: " + refused, self.host("upload", missing, env=env, expect=2).lines())
                self.assertEqual(self.host("set", "--password-env", "NO_SUCH_PASSWORD", env=env, expect=2).lines(),
                                 ["postencode-host: " + password])

    def test_a_module_that_cannot_be_loaded_is_told_in_the_locales_language(self):
        missing = self.scratch("no-such-module.so")
        cases = [({"LANG": "C"}, "postencode-host: cannot load the module %s: " % missing),
                 (FRENCH, "postencode-host: impossible de charger le module %s\u00a0: " % missing),
                 (GERMAN, "postencode-host: das Modul %s kann nicht geladen werden: " % missing)]
        for env, start in cases:
            with self.subTest(env):
                lines = self.host("--module", missing, "show", env=env, expect=3).lines()
                self.assertTrue(lines and lines[0].startswith(start), lines)

    def test_a_failed_test_gives_its_cause_in_the_locales_language(self):
        port = free_port()
        self.host("set", "server=127.0.0.1", "port=%d" % port, expect=0)
        cases = [
            ({"LANG": "C"}, "connection refused by 127.0.0.1:%d, or the host cannot be reached (errorcode:" % port),
            (FRENCH, "connexion refusée par 127.0.0.1:%d, ou l'hôte est injoignable (code d'erreur:" % port),
            (GERMAN, "Verbindung von 127.0.0.1:%d abgelehnt, oder der Host ist nicht erreichbar (Fehlercode:" % port),
        ]
        for env, cause in cases:
            with self.subTest(env):
                result = self.host("test", env=env, expect=1)
                self.assertTrue(any(line.startswith("postencode-host: " + cause) for line in result.lines()), result)

    def test_uploads_summary_with_the_locales_words_and_numbers(self):
        self.start_server()
        self.configure()
        first, second = self.sample("épisode-1.mp4", 1536), self.sample("épisode-2.mp4", 2_500_000)
        cases = [
            ({"LANG": "C"}, r"2 files, 2\.4 MiB in \d+\.\d s to 127\.0\.0\.1:%d/incoming",
             r"épisode-1\.mp4 -> incoming/épisode-1\.mp4  1\.5 KiB  \d+\.\d s  [\d.]+ [KM]iB/s  size"),
            (FRENCH, r"2 fichiers, 2,4 Mio en \d+,\d s vers 127\.0\.0\.1:%d/incoming",
             r"épisode-1\.mp4 -> incoming/épisode-1\.mp4  1,5 Kio  \d+,\d s  [\d,]+ [KM]io/s  size"),
            (GERMAN, r"2 Dateien, 2,4 MiB in \d+,\d s nach 127\.0\.0\.1:%d/incoming",
             r"épisode-1\.mp4 -> incoming/épisode-1\.mp4  1,5 KiB  \d+,\d s  [\d,]+ [KM]iB/s  size"),
            # The messages in German, the numbers as the numeric locale writes them.
            ({"LANG": "C", "LC_MESSAGES": "de_DE.UTF-8", "LC_NUMERIC": "C"},
             r"2 Dateien, 2\.4 MiB in \d+\.\d s nach 127\.0\.0\.1:%d/incoming",
             r"épisode-1\.mp4 -> incoming/épisode-1\.mp4  1\.5 KiB  \d+\.\d s  [\d.]+ [KM]iB/s  size"),
        ]
        # The check each file passed is named as verify names it, in every language.
        for env, summary, result_line in cases:
            with self.subTest(env):
                result = self.host("upload", first, second, env=env, expect=0)
                lines = result.out.splitlines()
                self.assertEqual(len(lines), 3, result)
                self.assertRegex(lines[0], "^%s$" % result_line)
                self.assertRegex(lines[2], "^%s$" % (summary % self.server.port))

    def test_a_file_that_fails_is_named_with_its_attempts_in_the_locales_language(self):
        server = self.start_server()
        self.configure(retries=1)
        sample = self.sample("clip.mp4", 100)
        # The server's own words stay as it sent them; the code too.
        cases = [
            ({"LANG": "C"}, "clip.mp4 failed after 2 attempts: refused by the server with reply 553: "
                            "\"Could not create file.\" (errorcode:553)"),
            (FRENCH, "échec de clip.mp4 après 2 tentatives\u00a0: refusé par le serveur avec la réponse 553\u00a0: "
                     "\"Could not create file.\" (code d'erreur:553)"),
            (GERMAN, "clip.mp4 nach 2 Versuchen fehlgeschlagen: vom Server abgelehnt mit Antwort 553: "
                     "\"Could not create file.\" (Fehlercode:553)"),
        ]
        for number, (env, failure) in enumerate(cases):
            with self.subTest(env):
                server.switch(refuse_stor={"count": 2, "code": 553, "text": "Could not create file."}, case=number)
                result = self.host("upload", sample, env=env, expect=1)
                self.assertIn(failure, result.out, result)

    def test_the_watchers_lines_in_the_locales_language(self):
        # Nothing listens on the port: the watcher names its folder and server, then the
        # outage, in the locale's words, with the count of files that wait.
        port = free_port()
        self.host("set", "server=127.0.0.1", "port=%d" % port, expect=0)
        folder = self.scratch("watched")
        os.makedirs(folder)
        for name in ("a.mp4", "b.mp4"):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(b"x")
        cases = [
            ({"LANG": "C"}, "watch: watching %s for 127.0.0.1:%d; journal " % (folder, port),
             "watch: cannot deliver: connection refused by 127.0.0.1:%d, or the host cannot be reached" % port),
            (FRENCH, "watch\u00a0: surveillance de %s pour 127.0.0.1:%d\u00a0; journal " % (folder, port),
             "watch\u00a0: livraison impossible\u00a0: "),
            (GERMAN, "watch: überwache %s für 127.0.0.1:%d; Journal " % (folder, port), "watch: Auslieferung nicht möglich: "),
        ]
        for env, watching, outage in cases:
            with self.subTest(env):
                result = self.host("watch", folder, "--once", "--settle", "0", env=env, expect=1)
                self.assertIn(watching, result.err)
                self.assertIn(outage, result.err)

    def test_the_trash_flag_is_named_for_the_desktop_trash_in_every_language(self):
        cases = [({"LANG": "C"}, "Send local file to the trash"), (FRENCH, "Placer le fichier local dans la corbeille"),
                 (GERMAN, "Lokale Datei in den Papierkorb verschieben")]
        for env, name in cases:
            with self.subTest(env):
                self.assertIn("[5507] %s (boolean" % name, self.host("show", "--sheet", env=env, expect=0).out)

    def test_json_is_the_same_bytes_in_every_locale(self):
        self.host("set", "server=ftp.example.org", "dir=vidéos", expect=0)
        shown = [self.host("show", "--json", env=env, expect=0).out for _, env, _, _ in LOCALES]
        self.assertIn('"name": "Server Name"', shown[0])
        # The module's own words for the flag, not the desktop trash's that people are shown.
        self.assertIn('"name": "Send local file to Recycle Bin"', shown[0])
        for (name, _, _, _), text in zip(LOCALES, shown):
            self.assertEqual(text, shown[0], name)

    def test_json_events_are_the_same_in_every_locale(self):
        # A refused connection and an upload the server refuses: causes, the server's words
        # and the summary stay English; only the time taken may differ from run to run.
        port = free_port()
        self.host("set", "server=127.0.0.1", "port=%d" % port, expect=0)
        refused = [self.host("test", "--json", env=env, expect=1) for _, env, _, _ in LOCALES]
        server = self.start_server()
        self.configure(retries=0)
        sample = self.sample("clip.mp4", 100)
        failed = []
        for number, (_, env, _, _) in enumerate(LOCALES):
            server.switch(refuse_stor={"count": 1, "code": 553, "text": "Could not create file."}, case=number)
            failed.append(self.host("upload", "--json", sample, env=env, expect=1))
        for runs in (refused, failed):
            untimed = [re.sub(r'"seconds":[0-9.]+', '"seconds":_', run.out) for run in runs]
            self.assertIn('"cause":"', untimed[0])
            for (name, _, _, _), text, run in zip(LOCALES, untimed, runs):
                self.assertEqual(text, untimed[0], name)
                # The module's report on standard error is English too.
                self.assertEqual(run.err, runs[0].err, name)


if __name__ == "__main__":
    unittest.main()
