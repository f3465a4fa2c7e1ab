// postencode-host: a host application in a terminal for the FTP post-encode module. It
// loads the module, shows and edits its property sheet, keeps its settings and presets,
// presses "Test", and hands it files to upload, as a media-encoding host does after an encode.
#include <CLI/CLI.hpp>

#include <iterator>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "Commands.h"
#include "Help.h"
#include "Watch.h"
#include "SetArguments.h"
#include "Terminal.h"
#include "Translate.h"

namespace {

using namespace Marigold::Cli;

constexpr const char* kExitStatuses = VMark(
    "Exit status: 0 success, 1 the module reported failure, 2 usage or input error (nothing changed), "
    "3 the module could not be loaded or offered no command.");

// CLI11's messages of a command line it refused, in the user's language: each that it
// words in one way is matched here, with its parts as values; another stays as it is.
std::string ParseErrorText(const std::string& what) {
    struct VPattern {
        const char* expression;
        const char* text;
        const char* first;
        const char* second;
    };
    // The English of each is CLI11's own, so that English stays as CLI11 says it.
    static const VPattern kPatterns[] = {
        {"The following argument was not expected: (.*)", VMark("The following argument was not expected: {arguments}"),
         "arguments", nullptr},
        {"The following arguments were not expected: (.*)",
         VMark("The following arguments were not expected: {arguments}"), "arguments", nullptr},
        {"(.*) is required", VMark("{option} is required"), "option", nullptr},
        {"(\\S+) excludes (.*)", VMark("{option} excludes {other}"), "option", "other"},
        {"(\\S+): (\\d+) required (\\S+) missing", VMark("{option}: {count} required {type} missing"), "option",
         "count"},
        {"(\\S+): an empty name", VMark("{option}: an empty name"), "option", nullptr},
    };
    for (const VPattern& pattern : kPatterns) {
        std::smatch match;
        if (!std::regex_match(what, match, std::regex(pattern.expression))) continue;
        std::string text = VTr(pattern.text);
        if (pattern.first != nullptr) text = VFill(text, {{pattern.first, match[1].str()}});
        if (pattern.second != nullptr) text = VFill(text, {{pattern.second, match[2].str()}});
        if (match.size() > 3) text = VFill(text, {{"type", match[3].str()}});
        return text;
    }
    return what;
}

}  // namespace

int main(int argc, char** argv) {
    VStartInterruptWatch();
    // The texts below are the user's language's from here on.
    VUseTranslations(true);
    CLI::App app{VTr("Loads the FTP post-encode module and drives its command: shows and edits its settings, "
                     "tests the connection, uploads files, saves and loads presets."),
                 "postencode-host"};
    // Before the commands are added: each takes its parent's formatter, option group and
    // help flag.
    const auto formatter = std::make_shared<VHelpFormatter>(VHelpWidth());
    app.formatter(formatter);
    app.option_defaults()->group(VTr("Options"));
    app.set_help_flag("-h,--help", VTr("Print this help message and exit"));
    app.failure_message([](const CLI::App*, const CLI::Error& error) {
        return ParseErrorText(error.what()) + "\n" + VTr("Run with --help for more information.") + "\n";
    });
    // Options are written with "-" and "--" on every platform, so that an argument that begins
    // with "/" is a path on Windows too ("/videos/a.mp4"), never taken for an option.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", "postencode-host " POSTENCODE_HOST_VERSION,
                         VTr("Display program version information and exit"));
    app.footer(VTr(kExitStatuses));
    // At most one command, and no word required by the parser itself: what is missing is said
    // after the parse (below), so that an unknown option or command is named before it.
    app.require_subcommand(0, 1);
    app.fallthrough();

    VGlobalOptions options;
    app.add_option(
           "--module", options.modulePath,
           VFill(VTr("The module to load (default: {installed} from this program's folder, else {built}, the "
                     "one built beside it)"),
                 {{"installed", POSTENCODE_MODULE_FROM_BINDIR}, {"built", POSTENCODE_MODULE_BUILT_FROM_BINDIR}}))
        ->type_name("PATH");
    app.add_option("--store", options.storeDirectory,
                   VTr("Directory of the block store that keeps the settings (default: "
                       "$XDG_CONFIG_HOME/postencode-host/store)"))
        ->type_name("DIR")
        // An empty name (an unset variable in a script) must not stand for the user's own store.
        ->check(
            [](const std::string& value) { return value.empty() ? std::string(VTr("an empty name")) : std::string(); });
    int verbosity = 0;
    CLI::Option* verbose = app.add_flag("--verbose", verbosity,
                                        VTr("Show the host's steps and the protocol trace on standard error; given "
                                            "twice, the module's diagnostic lines too (not with --quiet)"));
    app.add_flag("--quiet", options.quiet,
                 VTr("Show only the module's reports: no progress, result, summary or cause lines, nor set's line "
                     "of what it changed (not with --verbose)"))
        ->excludes(verbose);

    bool json = false, sheet = false;
    CLI::App* show = app.add_subcommand("show", VTr("Show the settings, each with the key that set takes"));
    CLI::Option* sheetOption =
        show->add_flag("--sheet", sheet,
                       VTr("The property sheet as a host sees it instead: every property with its identifier, "
                           "kind, value and default, attribute and mark, the hidden copies too"));
    show->add_flag("--json", json,
                   VTr("The property sheet as one JSON object, whose members scripts may rely on (see the "
                       "manual page); not with --sheet"))
        ->excludes(sheetOption);

    std::vector<std::string> assignments;
    std::string environmentName;
    bool fromStandardInput = false;
    bool clearPassword = false;
    CLI::App* set = app.add_subcommand("set", VTr("Change settings through the property sheet and save them"));
    set->add_option("KEY=VALUE", assignments, VTr("Settings to change (keys below)"))->type_name("");
    CLI::Option* stdinOption =
        set->add_flag("--password-stdin", fromStandardInput, VTr("Read the password as one line from standard input"));
    CLI::Option* envOption =
        set->add_option("--password-env", environmentName, VTr("Take the password from the environment variable NAME"))
            ->type_name("NAME");
    CLI::Option* clearOption = set->add_flag("--clear-password", clearPassword, VTr("Empty the password"));
    stdinOption->excludes(envOption)->excludes(clearOption);
    envOption->excludes(clearOption);
    set->footer(VSetKeysHelp(formatter->Width(), formatter->Column()) + "\n" +
                VTr("The password is never taken as an argument; the three password options exclude one another. "
                    "A value out of range, a malformed number, an unknown key or a control character in a text "
                    "changes nothing and exits with status 2."));

    // What test and upload show of their transfer.
    const auto transferOptions = [&options](CLI::App* command) {
        command->add_flag("--json", options.json,
                          VTr("One JSON object per event on standard output (a file begins, progress, a file "
                              "done or failed, the summary) and nothing else there; see the manual page"));
        command
            ->add_option("--progress-interval", options.progressSeconds,
                         VTr("Where standard error is not a terminal (a log, a pipe), a progress line for each "
                             "file every SECONDS while it is sent, the first after SECONDS; with --json a progress "
                             "event as often (default 30; 0: none)"))
            ->type_name("SECONDS")
            ->check(CLI::Range(0, 86400).description(""));
        // Settings for this run alone, checked as set checks them; nothing of them is saved.
        for (const auto& [name, key, value, text] :
             {std::tuple{"--dir", "dir", "DIR", VMark("The remote folder for this run only (nothing is saved)")},
              std::tuple{"--server", "server", "HOST", VMark("The server for this run only (nothing is saved)")},
              std::tuple{"--port", "port", "N", VMark("The port for this run only (nothing is saved)")},
              std::tuple{"--user", "user", "NAME", VMark("The user for this run only, with the saved password")}}) {
            const std::string prefix = std::string(key) + "=";
            command
                ->add_option_function<std::string>(
                    name, [&options, prefix](const std::string& given) { options.runOnly.push_back(prefix + given); },
                    VTr(text))
                ->type_name(value);
        }
    };

    CLI::App* test =
        app.add_subcommand("test", VTr("Press the Test button: upload and delete a small file on the server"))
            ->footer(VTr("Exit status 0 when the connection was verified, 1 when not."));
    transferOptions(test);

    CLI::App* upload =
        app.add_subcommand("upload", VTr("Hand the files to the command and run it, as after an encode"));
    // The files stay where the parser put them (one copy of each, however many there are):
    // the upload reads them from there.
    CLI::Option* files = upload->add_option("FILE")
                             ->description(VTr("Files or folders to upload, in this order"))
                             ->expected(1, -1)
                             ->allow_extra_args()
                             ->type_name("");
    transferOptions(upload);

    VWatchOptions watchOptions;
    CLI::App* watch = app.add_subcommand(
        "watch", VTr("Deliver each finished file that appears in DIR once, through the command, as upload would"));
    watch->add_option("DIR", watchOptions.folder, VTr("The folder to watch"))->required()->type_name("");
    watch->add_flag("--recursive", watchOptions.recursive,
                    VTr("Its sub-folders too, each file under its relative path on the server"));
    watch
        ->add_option("--settle", watchOptions.settleSeconds,
                     VTr("Seconds a file's size and time must stand still before it is taken (default 5)"))
        ->type_name("SECONDS");
    watch
        ->add_option("--ignore", watchOptions.ignore,
                     VTr("Never take a file whose name (or, with a '/', relative path) matches GLOB; repeatable"))
        ->type_name("GLOB")
        ->allow_extra_args(false);
    watch->add_flag("--once", watchOptions.once, VTr("Deliver what is there, then end, with upload's exit statuses"));
    watch->add_flag("--json", options.json,
                    VTr("One JSON object per event of each file on standard output, as upload --json writes them"));
    watch
        ->add_option("--progress-interval", options.progressSeconds,
                     VTr("Where standard error is not a terminal, a progress line for each file every SECONDS while "
                         "it is sent (default 30; 0: none)"))
        ->type_name("SECONDS")
        ->check(CLI::Range(0, 86400).description(""));
    watch
        ->add_option("--finish-within", watchOptions.finishSeconds,
                     VTr("On SIGTERM or Ctrl-C, seconds the file being sent may take to finish before it is left "
                         "for the next start (default 10)"))
        ->type_name("SECONDS");
    watch->footer(
        VTr("Names that writers use while they write (a leading dot, .part, .tmp, ~) are never taken. A journal in "
            "$XDG_STATE_HOME/postencode-host/watch/ keeps what was delivered, so a restart sends nothing twice. "
            "SIGTERM and Ctrl-C end it with status 0."));

    std::string presetFile;
    CLI::App* preset = app.add_subcommand("preset", VTr("Save or load the settings a preset keeps"));
    preset->require_subcommand(0, 1);
    preset->footer(
        VTr("A preset holds the port, the retries, the trash setting and the enciphered copies "
            "of the four texts (never the clear password), as JSON."));
    // The commands under their heading in the user's language.
    for (CLI::App* parent : {&app, preset})
        for (CLI::App* command : parent->get_subcommands({})) command->group(VTr("Subcommands"));
    CLI::App* save = preset->add_subcommand("save", VTr("Write the command's preset values to FILE"));
    save->add_option("FILE", presetFile, VTr("Preset file to write"))->required()->type_name("");
    CLI::App* load = preset->add_subcommand("load", VTr("Set the values of the preset in FILE and save the settings"));
    load->add_option("FILE", presetFile, VTr("Preset file to read"))->required()->type_name("");

    // Every text of the program is UTF-8, its arguments too (on Windows they come from the
    // wide command line, see VProgramArguments).
    // The parser takes them after the program's name, last first, and moves each into the
    // option it fills, so that none is held twice.
    std::vector<std::string> arguments = VProgramArguments(argc, argv);
    std::vector<std::string> reversed(std::make_move_iterator(arguments.rbegin()),
                                      std::make_move_iterator(arguments.rend() - (arguments.empty() ? 0 : 1)));
    std::vector<std::string>().swap(arguments);
    try {
        app.parse(std::move(reversed));
        // Only now, once every word was taken: "upload -rf" names -rf, and "frob" frob, as
        // arguments that were not expected, rather than a FILE or a command that is missing.
        if (app.get_subcommands().empty())
            throw CLI::RequiredError(VTr("A command (show, set, test, upload or preset)"));
        if (*preset && preset->get_subcommands().empty())
            throw CLI::RequiredError(VTr("A preset action (save or load)"));
        if (*upload && files->count() == 0) throw CLI::RequiredError("FILE");
    } catch (const CLI::ParseError& error) {
        // Help and version exit 0; every other parse error is a usage error.
        const int code = app.exit(error);
        return error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success) ? code : kExitUsage;
    }
    // What a script reads is never translated: with --json every line is English.
    if (json || options.json) VUseTranslations(false);
    options.verbose = verbosity > 0;
    options.moduleLines = verbosity > 1;

    if (*show) return VRunShow(options, json ? VShowForm::Json : sheet ? VShowForm::Sheet : VShowForm::Settings);
    if (*set) {
        VPasswordSource source = VPasswordSource::None;
        if (fromStandardInput) source = VPasswordSource::StandardInput;
        if (*envOption) source = VPasswordSource::Environment;
        if (clearPassword) source = VPasswordSource::Clear;
        return VRunSet(options, assignments, source, environmentName);
    }
    if (*test) return VRunTest(options);
    if (*upload) return VRunUpload(options, files->results());
    if (*watch) return VRunWatch(options, watchOptions);
    if (*save) return VRunPresetSave(options, presetFile);
    if (*load) return VRunPresetLoad(options, presetFile);
    return kExitUsage;
}
