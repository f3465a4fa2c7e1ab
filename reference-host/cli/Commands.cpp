#include "Commands.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <variant>

#include "FTP/host/IVTransferCancel.h"
#include "FTP/host/StringUtils.h"
#include "FTP/host/VPrivateFiles.h"
#include "Terminal.h"
#include "ModuleHost.h"
#include "Delivery.h"
#include "Output.h"
#include "Preset.h"
#include "PresetKey.h"
#include "Secrets.h"
#include "SetArguments.h"
#include "Sheet.h"
#include "Show.h"
#include "TransferView.h"
#include "Translate.h"
#include "UploadFiles.h"

namespace Marigold::Cli {

namespace {

// Presets are a few hundred bytes; a file larger than this is not one and is not read.
constexpr std::size_t kPresetFileMaximum = 1 << 20;

// The lock that the commands which change settings take, beside the store directory: one
// for every spelling of that directory.
std::string VStoreLockPath(const std::string& store) { return Host::VDiskBlockStore::PlainDirectory(store) + ".lock"; }

// How long a command that changes settings waits for another one's store lock: a minute,
// which no change of settings takes; the tests make it shorter through a variable of their
// own (POSTENCODE_HOST_TEST_LOCK_SECONDS, 1..3600), which no one else should set.
std::chrono::seconds LockWaitLimit() {
    VSecretText value;
    if (VEnvironmentValue("POSTENCODE_HOST_TEST_LOCK_SECONDS", value)) {
        int seconds = 0;
        const auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        if (failure == std::errc() && end == value.data() + value.size() && seconds >= 1 && seconds <= 3600)
            return std::chrono::seconds(seconds);
    }
    return std::chrono::seconds(60);
}

// Loads the module and runs work on its command, then releases the command so that the
// module saves its settings if they were changed. changesSettings: the command reads,
// changes and saves the settings, so it holds the store's lock from before the command is
// created until it is released (two such commands never undo each other's change), and a
// save that did not reach the store fails it.
// saved, when given, runs once the settings were kept, while the lock is still held.
int WithCommand(const VGlobalOptions& options, bool changesSettings, const std::function<int(VModuleHost&)>& work,
                const std::function<int(const std::string& store)>& saved = {}) {
    VKeepSecretsOutOfDumps();
    VOutput::Divert(options.moduleLines);
    const std::string modulePath = options.modulePath.empty() ? VDefaultModulePath() : options.modulePath;
    if (modulePath.empty()) {
        VComplain(VTr("cannot find the module beside the executable (/proc/self/exe is not readable); use --module"));
        VOutput::Finish();
        return kExitNoModule;
    }
    std::string error;
    const std::string store =
        options.storeDirectory.empty() ? Host::VDiskBlockStore::DefaultDirectory(&error) : options.storeDirectory;
    if (store.empty()) {
        VComplain(error);
        VOutput::Finish();
        return kExitFailure;
    }
    if (options.verbose)
        VComplain(VFill(VTr("module {module}, store {store}"), {{"module", modulePath}, {"store", store}}));
    // Nothing is read from or written to a store that someone else could have planted.
    if (const std::string problem = VCheckedBlockStore(store).TrustProblem(); !problem.empty()) {
        VComplain(VFill(VTr("{problem}; nothing was read or written"), {{"problem", problem}}));
        VOutput::Finish();
        return kExitFailure;
    }

    PrivateFiles::VExclusiveLock storeLock;
    if (changesSettings) {
        const std::string lockPath = VStoreLockPath(store);
        const std::size_t slash = lockPath.rfind('/');
        const std::chrono::seconds limit = LockWaitLimit();
        PrivateFiles::VLockResult locked = PrivateFiles::VLockResult::Failed;
        if (slash == std::string::npos || slash == 0 ||
            PrivateFiles::VMakePrivateDirectories(lockPath.substr(0, slash), error))
            locked = storeLock.Acquire(lockPath, limit, error, [&](const std::string& holder) {
                const std::string seconds = std::to_string(limit.count());
                VComplain(holder.empty()
                              ? VFill(VTr("waiting for another postencode-host that is changing the settings in "
                                          "{store}; giving up after {seconds} s"),
                                      {{"store", store}, {"seconds", seconds}})
                              : VFill(VTr("waiting for another postencode-host that is changing the settings in "
                                          "{store} ({holder} holds its lock); giving up after {seconds} s"),
                                      {{"store", store}, {"holder", holder}, {"seconds", seconds}}));
            });
        if (locked != PrivateFiles::VLockResult::Locked) {
            if (locked == PrivateFiles::VLockResult::TimedOut)
                VComplain(VFill(VTr("gave up after {seconds} s: {holder} still holds the lock {lock} of the settings "
                                    "in {store}; nothing was changed"),
                                {{"seconds", std::to_string(limit.count())},
                                 {"holder", error},
                                 {"lock", lockPath},
                                 {"store", store}}));
            else
                VComplain(VFill(VTr("{problem}; nothing was changed"), {{"problem", error}}));
            VOutput::Finish();
            return locked == PrivateFiles::VLockResult::TimedOut ? kExitUsage : kExitFailure;
        }
    }

    int status = kExitSuccess;
    {
        std::unique_ptr<VModuleHost> host =
            VModuleHost::Open(modulePath, store, error, !options.runOnly.empty(), options.json);
        if (!host) {
            VComplain(error);
            VOutput::Finish();
            return kExitNoModule;
        }
        status = work(*host);
        // The store has said on standard error why it could not keep the settings.
        if (!host->ReleaseCommand() && changesSettings && status == kExitSuccess) status = kExitFailure;
        if (status == kExitSuccess && saved) status = saved(store);
    }
    if (!VOutput::Finish()) {
        VComplain(VFill(VTr("cannot write the output: {reason}"), {{"reason", std::strerror(errno)}}));
        if (status == kExitSuccess) status = kExitFailure;
    }
    return status;
}

bool ReadFileText(const std::string& path, std::size_t limit, std::string& text, std::string& error) {
    // A preset is the user's file, wherever it is: a link to it is followed, but whatever is
    // at the end must be a regular file of preset size (a FIFO or a device never stalls us).
    std::vector<std::uint8_t> bytes;
    std::string reason;
    switch (PrivateFiles::VReadFile(path, {.limit = limit, .followLinks = true}, bytes, reason)) {
    case PrivateFiles::VReadStatus::Read:
        text.assign(bytes.begin(), bytes.end());
        return true;
    case PrivateFiles::VReadStatus::Absent:
        error = VFill(VTr("cannot read {path}: {reason}"), {{"path", path}, {"reason", std::strerror(ENOENT)}});
        return false;
    case PrivateFiles::VReadStatus::Unreadable:
    case PrivateFiles::VReadStatus::Untrusted:
        break;
    }
    // "... a.preset is a FIFO, not a file", "... a.preset: Permission denied".
    error = VFill(
        reason.rfind("is ", 0) == 0 ? VTr("cannot read {path} (it {reason})") : VTr("cannot read {path}: {reason}"),
        {{"path", path}, {"reason", reason}});
    return false;
}

// What a transfer needs from the sheet before it starts.
struct VTransferTarget {
    std::string directory;  // the remote directory as set, for the summary
};

std::string TextOf(const VCommandView& view, std::uint32_t id) {
    for (const VPropertyView& property : view.properties) {
        if (property.id != id || !property.value) continue;
        if (const auto* text = std::get_if<UTF16String>(&*property.value)) {
            std::string utf8;
            if (StringUtils::VUTF16ToUTF8(*text, utf8)) return utf8;
        }
    }
    return std::string();
}

// The settings of this run only, checked as set checks them; empty with a line on standard
// error when one of them is wrong (a usage error).
std::optional<std::vector<VValueChange>> RunOnlyChanges(const VGlobalOptions& options, const std::string& command) {
    const VSetParse parsed = VParseSetArguments(options.runOnly);
    if (!parsed.ok()) {
        VComplain(
            VFill(VTr("{command}: {problem}; nothing was sent"), {{"command", command}, {"problem", parsed.error}}));
        return std::nullopt;
    }
    return parsed.changes;
}

// Gives the command the settings of this run. The module's record takes them as any change
// and would save them at its end; the host it was loaded by offers no store to save them
// to (VModuleHost::Open).
bool ApplyRunOnly(VModuleHost& host, const VGlobalOptions& options, const std::vector<VValueChange>& changes,
                  const std::string& command) {
    if (changes.empty()) return true;
    std::string failed;
    if (!VApplyValues(host.Vault(), changes, failed)) {
        VComplain(command + ": " + failed);
        return false;
    }
    if (options.verbose) {
        std::string given;
        for (const std::string& assignment : options.runOnly) given += (given.empty() ? "" : " ") + assignment;
        VComplain(VFill(VTr("{command}: for this run only {settings}; the saved settings stay as they are"),
                        {{"command", command}, {"settings", VPrintable(given)}}));
    }
    return true;
}

// A connection without a server name could only fail; the user is told what to set.
std::optional<VTransferTarget> TransferTarget(VModuleHost& host, const std::string& command) {
    const VCommandView view = VReadCommand(host.Command(), host.Vault());
    if (TextOf(view, kServerID).empty()) {
        VComplain(VFill(VTr("{command}: no server is set; run postencode-host set server=HOST first"),
                        {{"command", command}}));
        return std::nullopt;
    }
    return VTransferTarget{TextOf(view, kDirectoryID)};
}

// The cap on the run's upload rate in bytes per second, as the command's delivery settings
// hold it (rate-limit, in KiB/s); 0 for none or a module without the setting.
std::uint64_t RateLimitOf(VModuleHost& host) {
    const std::optional<VDeliveryAccess> delivery = VDeliveryAccess::Query(host.Command());
    if (!delivery) return 0;
    for (const VDeliveryView& setting : delivery->Read()) {
        if (setting.key != "rate-limit") continue;
        std::uint64_t kib = 0;
        const char* end = setting.value.data() + setting.value.size();
        if (std::from_chars(setting.value.data(), end, kib).ptr != end) return 0;
        return kib * 1024;
    }
    return 0;
}

VTransferView::Options ViewOptions(const VGlobalOptions& options, bool upload, const std::string& directory) {
    VTransferView::Options view;
    const VTerminalKind terminal = VStandardErrorTerminal();
    // With --json standard output carries the events alone, and standard error what it
    // always does.
    view.json = options.json;
    view.command = upload ? "upload" : "test";
    view.results = upload && !options.quiet && !options.json;
    // On a terminal the line redrawn in place; in a log, a record now and then, so that a
    // long upload shows signs of life (and a job with an idle-output limit is not ended).
    view.progress = upload && !options.quiet && terminal != VTerminalKind::None;
    view.escapes = terminal == VTerminalKind::Full;
    view.ellipsis = VTerminalShowsUtf8() ? "\u2026" : "...";
    view.records = upload && !options.quiet && terminal == VTerminalKind::None;
    view.progressSeconds = options.progressSeconds;
    view.causes = !options.quiet;
    view.verbose = options.verbose;
    view.remoteDirectory = directory;
    return view;
}

// How long Ctrl-C waits for a cancelled run to end (and to remove its temporary from the
// server) before the program ends anyway.
constexpr std::chrono::seconds kCancelledRunEndsWithin{10};

// The end of a run, told by the thread that ran it to the interrupt that waits for it.
class VRunEnded {
public:
    void Tell() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ended_ = true;
        }
        changed_.notify_all();
    }
    void WaitFor(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, limit, [this] { return ended_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool ended_ = false;
};

// The transfer-events service offered to the module for as long as the object lives; with
// null, none is offered, and the module runs as on any host that does not know it.
class VEventsOffered {
public:
    VEventsOffered(VModuleHost& host, IVTransferEvents* events) : host_(host) {
        host_.Services().SetTransferEvents(events);
    }
    ~VEventsOffered() { host_.Services().SetTransferEvents(nullptr); }
    VEventsOffered(const VEventsOffered&) = delete;
    VEventsOffered& operator=(const VEventsOffered&) = delete;

private:
    VModuleHost& host_;
};

// Refuses a command that would use the stored password while it was saved under another
// passphrase: deciphered under this one it is garbage, which a login would send (and a
// save would keep). Said on standard error, with what to do.
bool PassphraseFitsStore(VModuleHost& host, const VKeyCheck& check, const std::string& command) {
    if (VStoreKeyCheckFits(host.StoreDirectory(), check)) return true;
    VComplain(VFill(VTr("{command}: the settings were saved under another passphrase (the key file "
                        "ftp-postencode/passphrase changed, or FTP_POSTENCODE_PASSPHRASE differs), so the stored "
                        "password cannot be read; bring back that key file or passphrase, or set the password again "
                        "(postencode-host set --password-stdin). Nothing was sent or changed"),
                    {{"command", command}}));
    return false;
}

// Notes the key check the settings were just saved under, beside the store.
std::function<int(const std::string&)> NoteKeyCheck(const VKeyCheck& check, const std::string& command) {
    return [&check, command](const std::string& store) {
        std::string error;
        if (VNoteStoreKeyCheck(store, check, error)) return kExitSuccess;
        VComplain(VFill(VTr("{command}: the settings were saved, but not the note of their passphrase: {reason}"),
                        {{"command", command}, {"reason", error}}));
        return kExitFailure;
    };
}

}  // namespace

int VRunShow(const VGlobalOptions& given, VShowForm form) {
    // show --json is for scripts: the sheet's texts as the module's keys carry them, the
    // same on every platform, whatever wording the host gives people.
    VGlobalOptions options = given;
    options.json = form == VShowForm::Json;
    return WithCommand(options, false, [&](VModuleHost& host) {
        const VCommandView view = VReadCommand(host.Command(), host.Vault());
        // The host's keys are held against the sheet the module built: a host and a module
        // that name the settings differently would set and keep the wrong properties.
        std::vector<VSheetFact> facts;
        for (const VPropertyView& property : view.properties)
            facts.push_back({property.id, property.kind, property.minimum, property.maximum, property.mark});
        const std::vector<std::string> drift = VSheetKeyDrift(facts);
        if (!drift.empty()) {
            for (const std::string& line : drift) VComplain("show: " + line);
            return kExitFailure;
        }
        const std::string text = form == VShowForm::Json    ? VFormatViewJson(view)
                                 : form == VShowForm::Sheet ? VFormatViewText(view)
                                                            : VFormatSettings(view);
        std::fputs(text.c_str(), VOutput::Stream());
        return kExitSuccess;
    });
}

int VRunSet(const VGlobalOptions& options, const std::vector<std::string>& assignments, VPasswordSource source,
            const std::string& environmentName) {
    VKeepSecretsOutOfDumps();  // before the password is read
    VSetParse parsed = VParseSetArguments(assignments);
    if (!parsed.ok()) {
        VComplain("set: " + parsed.error);
        return kExitUsage;
    }
    std::string error;
    if (!VPasswordChange(source, environmentName, parsed.changes, error)) {
        VComplain("set: " + error);
        return kExitUsage;
    }
    if (parsed.changes.empty() && parsed.delivery.empty()) {
        VComplain(VTr("set: nothing to change (give KEY=VALUE or a password option; see set --help)"));
        return kExitUsage;
    }
    std::string said;  // what it changed
    const bool newPassword = std::any_of(parsed.changes.begin(), parsed.changes.end(),
                                         [](const VValueChange& change) { return change.id == kPasswordID; });
    // What the key check was, without the module's interface, which must go with the command.
    VKeyCheck noted;
    const int status = WithCommand(
        options, true,
        [&](VModuleHost& host) {
            const VKeyCheck check = VQueryKeyCheck(host.Command());
            noted.state = check.state;
            noted.text = check.text;
            if (!VMayStoreEnciphered(check, "set")) return kExitFailure;
            // Saved again, a password read under the wrong passphrase would be kept as garbage.
            if (!newPassword && !PassphraseFitsStore(host, check, "set")) return kExitUsage;
            // The delivery values are the module's to judge: all of them are checked before
            // anything is set, so that a bad one changes nothing.
            std::optional<VDeliveryAccess> delivery;
            if (!parsed.delivery.empty()) {
                delivery = VDeliveryAccess::Query(host.Command());
                const std::string refused = delivery ? delivery->Refused(parsed.delivery)
                                                     : VFill(VTr("the module has no delivery settings ({key})"),
                                                             {{"key", parsed.delivery.front().first}});
                if (!refused.empty()) {
                    VComplain(VFill(VTr("set: {refusal}; nothing was changed"), {{"refusal", refused}}));
                    VWipePasswordChange(parsed.changes);
                    return kExitUsage;
                }
            }
            const VCommandView before = VReadCommand(host.Command(), host.Vault());
            std::string failed;
            const bool applied = VApplyValues(host.Vault(), parsed.changes, failed) &&
                                 (!delivery || delivery->Apply(parsed.delivery, failed));
            if (!applied) {
                VWipePasswordChange(parsed.changes);
                VComplain("set: " + failed);
                return kExitFailure;
            }
            said =
                VDescribeChanges(before, VReadCommand(host.Command(), host.Vault()), parsed.changes, parsed.delivery);
            VWipePasswordChange(parsed.changes);
            return kExitSuccess;
        },
        [&, note = NoteKeyCheck(noted, "set")](const std::string& store) {
            const int kept = note(store);
            // What it changed, once the store has kept it.
            if (kept == kExitSuccess && !options.quiet) std::fputs(("set: " + said).c_str(), VOutput::Stream());
            return kept;
        });
    VWipePasswordChange(parsed.changes);
    return status;
}

int VRunTest(const VGlobalOptions& options) {
    const std::optional<std::vector<VValueChange>> runOnly = RunOnlyChanges(options, "test");
    if (!runOnly) return kExitUsage;
    return WithCommand(options, false, [&](VModuleHost& host) {
        if (!ApplyRunOnly(host, options, *runOnly, "test")) return kExitFailure;
        VRef<IVProperty> property;
        VPropertyKind kind = VPropertyKind::Group;
        if (host.Vault().GetPropertyByID(kTestButtonID, property.Put()) != V_OK || !property ||
            property->GetKind(&kind) != V_OK || kind != VPropertyKind::Button) {
            VComplain(VFill(VTr("test: the command's sheet has no Test button ({id})"),
                            {{"id", std::to_string(kTestButtonID)}}));
            return kExitFailure;
        }
        const std::optional<VTransferTarget> target = TransferTarget(host, "test");
        if (!target) return kExitUsage;
        if (!PassphraseFitsStore(host, VQueryKeyCheck(host.Command()), "test")) return kExitUsage;
        VTransferView::Options viewOptions = ViewOptions(options, false, target->directory);
        viewOptions.connectionTest = true;
        VTransferView view(viewOptions, VOutput::Stream());
        const VEventsOffered offered(host, options.quiet && !options.json ? nullptr : &view);
        // The library offers no identifier for the button's interface; a property of the
        // button kind is one, as the host's own sheet knows.
        auto* button = static_cast<IVCmdButtonProperty*>(property.Get());
        std::uint32_t answer = 0;
        const VResult result = button->Press(&answer);
        view.Finish(1, result == V_OK && answer == kButtonVerified);
        if (result != V_OK) {
            VComplain(VFill(VTr("test: pressing the Test button failed: {code}"), {{"code", VHexCode(result)}}));
            return kExitFailure;
        }
        if (options.verbose) VComplain(VFill(VTr("test: the button answered {code}"), {{"code", VHexCode(answer)}}));
        return answer == kButtonVerified ? kExitSuccess : kExitFailure;
    });
}

// The files are read where the caller keeps them, and each becomes UTF-16 only on its way
// to the command, which keeps its own copy: the host holds no second list of them.
int VRunUpload(const VGlobalOptions& options, const std::vector<std::string>& files) {
    // Every file is checked before anything connects: a run that would stop at a missing
    // file, a name that cannot be sent, or store two files under one name, is not started at all.
    UTF16String path;
    VUploadCheck check;
    for (const std::string& file : files) {
        if (!StringUtils::VUTF8ToUTF16(file, path))
            check.problems.push_back(VFill(
                VTr("{path}: the path is not well-formed UTF-8, which the command cannot be given"), {{"path", file}}));
    }
    if (check.problems.empty()) check = VCheckUploadFiles(files);
    if (!check.problems.empty()) {
        for (const std::string& problem : check.problems) VComplain("upload: " + VPrintable(problem));
        VComplain(VTr("upload: nothing was uploaded"));
        return kExitUsage;
    }
    const std::optional<std::vector<VValueChange>> runOnly = RunOnlyChanges(options, "upload");
    if (!runOnly) return kExitUsage;
    return WithCommand(options, false, [&](VModuleHost& host) {
        if (!ApplyRunOnly(host, options, *runOnly, "upload")) return kExitFailure;
        const std::optional<VTransferTarget> target = TransferTarget(host, "upload");
        if (!target) return kExitUsage;
        if (!PassphraseFitsStore(host, VQueryKeyCheck(host.Command()), "upload")) return kExitUsage;
        for (const std::string& file : files) {
            StringUtils::VUTF8ToUTF16(file, path);
            const VResult added = host.Command().AddFile(kPostEncodeFileKindOutput, path.c_str());
            if (added != V_OK) {
                VComplain(VFill(VTr("upload: the command did not take a file: {code}"), {{"code", VHexCode(added)}}));
                return kExitFailure;
            }
        }
        VTransferView::Options viewOptions = ViewOptions(options, true, target->directory);
        viewOptions.rateLimit = RateLimitOf(host);
        VTransferView view(viewOptions, VOutput::Stream());
        const VEventsOffered offered(host, options.quiet && !options.json ? nullptr : &view);
        const std::size_t count = check.count;
        // Ctrl-C asks the command to stop the run (so that it removes what it left under a
        // temporary name) and waits a little for it to end; the summary is what was done
        // when the key came.
        VRef<IVTransferCancel> cancel;
        if (host.Command().QueryInterface(IID_IVTransferCancel, reinterpret_cast<void**>(cancel.Put())) != V_OK)
            cancel.Reset();
        VRunEnded ended;
        VSetInterruptAction([&view, &host, &cancel, &ended, count] {
            view.Freeze();
            host.MuteReports();
            if (cancel) {
                cancel->CancelTransfers();
                ended.WaitFor(kCancelledRunEndsWithin);
            }
            view.Interrupted(count);
            std::fflush(VOutput::Stream());
        });
        const VResult result = host.Command().Execute();
        ended.Tell();
        VSetInterruptAction(nullptr);
        view.Finish(count, result == V_OK);
        if (options.verbose) VComplain(VFill(VTr("upload: the run returned {code}"), {{"code", VHexCode(result)}}));
        return result == V_OK ? kExitSuccess : kExitFailure;
    });
}

int VRunPresetSave(const VGlobalOptions& options, const std::string& file) {
    return WithCommand(options, false, [&](VModuleHost& host) {
        // A block that could not be read leaves the command with the defaults (or with what
        // a damaged block still gave): a preset of those would replace a good preset file
        // with settings the user never saved.
        if (host.SettingsUnread()) {
            VComplain(
                VTr("preset save: the settings in the store could not be read (the line above says why), so "
                    "the preset would not hold them; nothing was written"));
            return kExitFailure;
        }
        const VKeyCheck check = VQueryKeyCheck(host.Command());
        if (!VMayStoreEnciphered(check, "preset save")) return kExitFailure;
        if (!PassphraseFitsStore(host, check, "preset save")) return kExitUsage;
        std::optional<VPreset> preset = VReadPreset(host.Vault());
        // The delivery settings travel with the sheet's.
        if (const std::optional<VDeliveryAccess> delivery = VDeliveryAccess::Query(host.Command()); delivery && preset)
            for (const VDeliveryView& setting : delivery->Read())
                preset->delivery.emplace_back(setting.key, setting.value);
        if (!preset) {
            VComplain(VTr("preset save: the command's sheet does not hold the preset's properties"));
            return kExitFailure;
        }
        // A copy is never empty but when the module could not encipher its text: the preset
        // would restore an empty field in its place.
        for (const VValueChange& change : preset->values) {
            if (!VIsStoredTextID(change.id) || !std::get<UTF16String>(change.value).empty()) continue;
            VComplain(VFill(VTr("preset save: the module could not encipher property {id} (--verbose --verbose shows "
                                "the cipher's lines); nothing was written"),
                            {{"id", std::to_string(change.id)}}));
            return kExitFailure;
        }
        // A preset is sealed or not written: one in the clear could be read and changed by
        // anyone who gets hold of it.
        const VPresetSecret secret(host.Command());
        if (!secret.Known()) {
            VComplain(VFill(VTr("preset save: {problem}, so the preset cannot be sealed; nothing was written"),
                            {{"problem", secret.Problem()}}));
            return kExitFailure;
        }
        const std::string text = VSealPreset(*preset, secret.Bytes());
        if (text.empty()) {
            VComplain(
                VTr("preset save: the preset could not be sealed (the system's cryptography failed); nothing "
                    "was written"));
            return kExitFailure;
        }
        std::string error;
        if (!PrivateFiles::VWriteFileAtomically(file, text.data(), text.size(), error)) {
            VComplain(VFill(VTr("preset save: cannot write {path}: {reason}"), {{"path", file}, {"reason", error}}));
            return kExitFailure;
        }
        return kExitSuccess;
    });
}

int VRunPresetLoad(const VGlobalOptions& options, const std::string& file) {
    std::string text, error;
    if (!ReadFileText(file, kPresetFileMaximum, text, error)) {
        VComplain(VFill(VTr("preset load: {problem}"), {{"problem", error}}));
        return kExitUsage;
    }
    const VPresetParse parsed = VParsePreset(text);
    if (!parsed.preset && !parsed.sealed) {
        VComplain(VFill(VTr("preset load: {path}: {problem}"), {{"path", file}, {"problem", parsed.error}}));
        return kExitUsage;
    }
    // An unsealed preset without the module's key check could have been written under any
    // passphrase, by anyone: its copies would decipher into garbage that the store then keeps.
    if (parsed.preset && parsed.preset->keyCheck.empty()) {
        VComplain(VFill(VTr("preset load: {path} is an unprotected preset of an older format without a key check, so "
                            "nothing tells whether it was written under this passphrase; nothing was changed"),
                        {{"path", file}}));
        return kExitUsage;
    }
    VKeyCheck noted;
    return WithCommand(
        options, true,
        [&](VModuleHost& host) -> int {
            const VKeyCheck check = VQueryKeyCheck(host.Command());
            noted.state = check.state;
            noted.text = check.text;
            if (!VMayStoreEnciphered(check, "preset load")) return kExitFailure;
            VPreset preset;
            if (parsed.sealed) {
                const VPresetSecret secret(host.Command());
                if (!secret.Known()) {
                    VComplain(VFill(VTr("preset load: {path} is sealed, and {problem} to open it with; nothing was "
                                        "changed"),
                                    {{"path", file}, {"problem", secret.Problem()}}));
                    return kExitUsage;
                }
                VPresetOpen opened = VOpenPreset(*parsed.sealed, secret.Bytes());
                switch (opened.opening) {
                case VPresetOpening::Opened:
                    break;
                case VPresetOpening::OtherPassphrase:
                    VComplainOtherPassphrase(file);
                    return kExitUsage;
                case VPresetOpening::Damaged:
                    VComplain(VFill(VTr("preset load: {path} was changed or damaged after it was saved (its seal "
                                        "does not match what it holds); nothing was changed"),
                                    {{"path", file}}));
                    return kExitUsage;
                case VPresetOpening::Failed:
                    VComplain(VFill(VTr("preset load: {path} could not be opened (the system's cryptography "
                                        "failed); nothing was changed"),
                                    {{"path", file}}));
                    return kExitFailure;
                }
                if (!opened.parse.preset) {
                    VComplain(VFill(VTr("preset load: {path}: {problem}"),
                                    {{"path", file}, {"problem", opened.parse.error}}));
                    return kExitUsage;
                }
                preset = std::move(*opened.parse.preset);
            } else {
                preset = *parsed.preset;
            }
            if (!VPresetKeyFits(check, preset, file)) return kExitUsage;
            // A preset without the password leaves the stored one, which must then be readable.
            if (std::none_of(preset.values.begin(), preset.values.end(),
                             [](const VValueChange& change) { return change.id == kPasswordCopyID; }) &&
                !PassphraseFitsStore(host, check, "preset load"))
                return kExitUsage;
            // Every delivery value is the module's to judge, before anything is set.
            std::optional<VDeliveryAccess> delivery;
            if (!preset.delivery.empty()) {
                delivery = VDeliveryAccess::Query(host.Command());
                const std::string refused = delivery ? delivery->Refused(preset.delivery)
                                                     : std::string(VTr("the module has no delivery settings"));
                if (!refused.empty()) {
                    VComplain(VFill(VTr("preset load: {file}: {refusal}; nothing was changed"),
                                    {{"file", file}, {"refusal", refused}}));
                    return kExitUsage;
                }
            }
            std::string failed;
            if (!VApplyValues(host.Vault(), preset.values, failed) ||
                (delivery && !delivery->Apply(preset.delivery, failed))) {
                VComplain(VFill(VTr("preset load: {problem}"), {{"problem", failed}}));
                return kExitFailure;
            }
            if (parsed.preset)
                VComplain(VFill(VTr("preset load: {path} is an unprotected preset of an older format, which anyone "
                                    "who holds it can read and change; it was loaded, and preset save writes the "
                                    "protected form"),
                                {{"path", file}}));
            return kExitSuccess;
        },
        NoteKeyCheck(noted, "preset load"));
}

}  // namespace Marigold::Cli
