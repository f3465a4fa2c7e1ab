#include "Commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "FTP/host/StringUtils.h"
#include "ModuleHost.h"
#include "Output.h"
#include "Preset.h"
#include "SetArguments.h"
#include "Sheet.h"
#include "Show.h"

namespace Marigold::Cli {

namespace {

// A password longer than this is not a line someone meant to type.
constexpr std::size_t kPasswordMaximum = 4096;
// Presets are small; the parser refuses anything larger than this anyway.
constexpr std::size_t kPresetFileMaximum = (1 << 20) + 1;

// Loads the module and runs work on its command, then releases the command so that the
// module saves its settings. changesSettings: a save that did not reach the store fails
// the command (a read-only command does not care).
int WithCommand(const VGlobalOptions& options, bool changesSettings, const std::function<int(VModuleHost&)>& work) {
    VOutput::Divert(options.verbose);
    const std::string modulePath = options.modulePath.empty() ? VDefaultModulePath() : options.modulePath;
    if (modulePath.empty()) {
        VComplain("cannot find the module beside the executable (/proc/self/exe is not readable); use --module");
        VOutput::Finish();
        return kExitNoModule;
    }
    const std::string store =
        options.storeDirectory.empty() ? Host::VDiskBlockStore::DefaultDirectory() : options.storeDirectory;
    if (options.verbose) VComplain("module " + modulePath + ", store " + store);

    int status = kExitSuccess;
    {
        std::string error;
        std::unique_ptr<VModuleHost> host = VModuleHost::Open(modulePath, store, error);
        if (!host) {
            VComplain(error);
            VOutput::Finish();
            return kExitNoModule;
        }
        status = work(*host);
        // The store has said on standard error why it could not keep the settings.
        if (!host->ReleaseCommand() && changesSettings && status == kExitSuccess) status = kExitFailure;
    }
    if (!VOutput::Finish()) {
        VComplain(std::string("cannot write the output: ") + std::strerror(errno));
        if (status == kExitSuccess) status = kExitFailure;
    }
    return status;
}

// Turns off the terminal's echo while a password is typed, and puts it back.
class VEchoOff {
public:
    VEchoOff() {
        if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~VEchoOff() {
        if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
    VEchoOff(const VEchoOff&) = delete;
    VEchoOff& operator=(const VEchoOff&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

// One line from standard input without its line end ("\n" or "\r\n").
bool ReadPasswordLine(std::string& password, std::string& error) {
    const bool terminal = isatty(STDIN_FILENO) != 0;
    if (terminal) std::fputs("Password: ", stderr);
    std::string line;
    {
        VEchoOff echo;
        for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
            if (line.size() >= kPasswordMaximum) {
                error = "the password on standard input is longer than " + std::to_string(kPasswordMaximum) + " bytes";
                return false;
            }
            line.push_back(static_cast<char>(c));
        }
    }
    if (terminal) std::fputs("\n", stderr);
    if (std::ferror(stdin)) {
        error = "cannot read the password from standard input";
        return false;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    password = std::move(line);
    return true;
}

// The password change that set's options ask for, or an error.
bool PasswordChange(VPasswordSource source, const std::string& environmentName, std::vector<VValueChange>& changes,
                    std::string& error) {
    std::string password;
    switch (source) {
    case VPasswordSource::None:
        return true;
    case VPasswordSource::Clear:
        changes.push_back({kPasswordID, UTF16String()});
        return true;
    case VPasswordSource::StandardInput:
        if (!ReadPasswordLine(password, error)) return false;
        if (password.empty()) {
            error = "password: standard input held no password (--clear-password empties it)";
            return false;
        }
        break;
    case VPasswordSource::Environment: {
        const char* value = std::getenv(environmentName.c_str());
        if (value == nullptr) {
            error = "password: the environment variable " + environmentName + " is not set";
            return false;
        }
        if (value[0] == '\0') {
            error = "password: the environment variable " + environmentName + " is empty (--clear-password empties it)";
            return false;
        }
        password = value;
        break;
    }
    }
    UTF16String units;
    if (!StringUtils::VUTF8ToUTF16(password, units)) {
        error = "password: not well-formed UTF-8";
        return false;
    }
    changes.push_back({kPasswordID, std::move(units)});
    return true;
}

bool ReadFileText(const std::string& path, std::size_t limit, std::string& text, std::string& error) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    text.clear();
    char chunk[4096];
    bool ok = true;
    for (;;) {
        const ssize_t got = read(descriptor, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (got == 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
        if (text.size() > limit) break;  // the parser refuses it as too large
    }
    close(descriptor);
    return ok;
}

// Writes the file whole or not at all: a temporary file beside it, then a rename. Mode 0600,
// since a preset carries the enciphered password.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error) {
    std::string temporary = path + ".XXXXXX";
    const int descriptor = mkstemp(temporary.data());
    if (descriptor < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = fchmod(descriptor, 0600) == 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t written = write(descriptor, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) ok = false;
        else done += static_cast<std::size_t>(written);
    }
    ok = ok && fsync(descriptor) == 0;
    ok = close(descriptor) == 0 && ok;
    ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        unlink(temporary.c_str());
    }
    return ok;
}

}  // namespace

int VRunShow(const VGlobalOptions& options, bool json) {
    return WithCommand(options, false, [&](VModuleHost& host) {
        const VCommandView view = VReadCommand(host.Command(), host.Vault());
        const std::string text = json ? VFormatViewJson(view) : VFormatViewText(view);
        std::fputs(text.c_str(), VOutput::Stream());
        return kExitSuccess;
    });
}

int VRunSet(const VGlobalOptions& options, const std::vector<std::string>& assignments, VPasswordSource source,
            const std::string& environmentName) {
    VSetParse parsed = VParseSetArguments(assignments);
    if (!parsed.ok()) {
        VComplain("set: " + parsed.error);
        return kExitUsage;
    }
    std::string error;
    if (!PasswordChange(source, environmentName, parsed.changes, error)) {
        VComplain("set: " + error);
        return kExitUsage;
    }
    if (parsed.changes.empty()) {
        VComplain("set: nothing to change (give KEY=VALUE or a password option; see set --help)");
        return kExitUsage;
    }
    return WithCommand(options, true, [&](VModuleHost& host) {
        std::string failed;
        if (!VApplyValues(host.Vault(), parsed.changes, failed)) {
            VComplain("set: " + failed);
            return kExitFailure;
        }
        return kExitSuccess;
    });
}

int VRunTest(const VGlobalOptions& options) {
    return WithCommand(options, false, [&](VModuleHost& host) {
        VRef<IVProperty> property;
        VPropertyKind kind = VPropertyKind::Group;
        if (host.Vault().GetPropertyByID(kTestButtonID, property.Put()) != V_OK || !property ||
            property->GetKind(&kind) != V_OK || kind != VPropertyKind::Button) {
            VComplain("test: the command's sheet has no Test button (" + std::to_string(kTestButtonID) + ")");
            return kExitFailure;
        }
        // The library offers no identifier for the button's interface; a property of the
        // button kind is one, as the host's own sheet knows.
        auto* button = static_cast<IVCmdButtonProperty*>(property.Get());
        std::uint32_t answer = 0;
        const VResult result = button->Press(&answer);
        if (result != V_OK) {
            VComplain("test: pressing the Test button failed: " + VHexCode(result));
            return kExitFailure;
        }
        if (options.verbose) VComplain("test: the button answered " + VHexCode(answer));
        return answer == kButtonVerified ? kExitSuccess : kExitFailure;
    });
}

int VRunUpload(const VGlobalOptions& options, const std::vector<std::string>& files) {
    std::vector<UTF16String> paths;
    for (const std::string& file : files) {
        UTF16String path;
        if (!StringUtils::VUTF8ToUTF16(file, path)) {
            VComplain("upload: a file name is not well-formed UTF-8");
            return kExitUsage;
        }
        paths.push_back(std::move(path));
    }
    return WithCommand(options, false, [&](VModuleHost& host) {
        // Every path goes to the module as given, missing files too: the module reports them.
        for (const UTF16String& path : paths) {
            const VResult added = host.Command().AddFile(kPostEncodeFileKindOutput, path.c_str());
            if (added != V_OK) {
                VComplain("upload: the command did not take a file: " + VHexCode(added));
                return kExitFailure;
            }
        }
        const VResult result = host.Command().Execute();
        if (options.verbose) VComplain("upload: the run returned " + VHexCode(result));
        return result == V_OK ? kExitSuccess : kExitFailure;
    });
}

int VRunPresetSave(const VGlobalOptions& options, const std::string& file) {
    return WithCommand(options, false, [&](VModuleHost& host) {
        const std::optional<VPreset> preset = VReadPreset(host.Vault());
        const std::string text = preset ? VFormatPreset(*preset) : std::string();
        if (text.empty()) {
            VComplain("preset save: the command's sheet does not hold the preset's properties");
            return kExitFailure;
        }
        std::string error;
        if (!WriteFileAtomically(file, text, error)) {
            VComplain("preset save: " + error);
            return kExitFailure;
        }
        return kExitSuccess;
    });
}

int VRunPresetLoad(const VGlobalOptions& options, const std::string& file) {
    std::string text, error;
    if (!ReadFileText(file, kPresetFileMaximum, text, error)) {
        VComplain("preset load: " + error);
        return kExitUsage;
    }
    const VPresetParse parsed = VParsePreset(text);
    if (!parsed.preset) {
        VComplain("preset load: " + file + ": " + parsed.error);
        return kExitUsage;
    }
    return WithCommand(options, true, [&](VModuleHost& host) {
        std::string failed;
        if (!VApplyValues(host.Vault(), parsed.preset->values, failed)) {
            VComplain("preset load: " + failed);
            return kExitFailure;
        }
        return kExitSuccess;
    });
}

}  // namespace Marigold::Cli
