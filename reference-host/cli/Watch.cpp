// postencode-host watch, the same on every platform: what the folder holds and what it
// changes come from the platform's twin (FolderWatch.h), the journal's file from its own.
//
// A file goes through these states: settling (seen written, closed or present; taken once
// its size and time stood still for the settle time and no writer has it open), pending
// (waiting for its run), and then delivered (in the journal, and so never sent again while
// it stays as it is) or given up (refused for good: tried again only when it changes or the
// watcher starts again). Files that are pending together go in one run of the module, one
// connection and one login, in the order in which they were closed.
#include "Watch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <variant>

#include "FTP/host/StringUtils.h"
#include "FTP/platform/VFtpErrorCodes.h"
#include "FolderWatch.h"
#include "ModuleHost.h"
#include "Output.h"
#include "Secrets.h"
#include "Sheet.h"
#include "Terminal.h"
#include "TransferView.h"
#include "Translate.h"
#include "WatchJournal.h"

namespace Marigold::Cli {

namespace {

using Clock = std::chrono::steady_clock;
using Platform::VFileFacts;
using Platform::VFolderEvent;

// At most this many files go in one run: a run that stops at a failure leaves the rest for
// the next, and the command's list of files stays small.
constexpr std::size_t kFilesPerRun = 1000;
// The waits after a failed connection: the first, doubled after each failure, up to the last.
constexpr std::chrono::seconds kFirstWait{2};
constexpr std::chrono::seconds kLongestWait{300};
// The folder (inside the watched one, and so on the same file system) where a file of a
// sub-folder gets a second name inside a folder of the path it is to have on the server.
constexpr char kStageFolder[] = ".postencode-host-watch";

std::string Joined(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

bool EndsWith(const std::string& text, const char* end) {
    const std::size_t length = std::strlen(end);
    return text.size() >= length && text.compare(text.size() - length, length, end) == 0;
}

std::string Seconds(Clock::duration duration) {
    return VFill(
        VTr("{seconds} s"),
        {{"seconds",
          VCount(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(duration).count()))}});
}

std::string Utf8(const VUnit* text) {
    std::string utf8;
    if (text != nullptr) StringUtils::VUTF16ToUTF8(UTF16String(text), utf8);
    return utf8;
}

void Say(const std::string& line) {
    VComplain(VFill(VTr("watch: {line}"), {{"line", VPrintable(line)}}));
    std::fflush(stderr);
}

// What a run of the module did to one of its files.
enum class VOutcome { NotTried, Delivered, Changed, Failed };

struct VRunFile {
    std::string relative;
    VFileFacts taken;
    std::uint64_t order = 0;
    std::string added;     // the path the command was given (UTF-8)
    UTF16String original;  // the file's own path, as the events show it
    VOutcome outcome = VOutcome::NotTried;
    std::uint32_t code = 0;  // a failure's cause
    std::uint32_t reply = 0;
    std::uint32_t attempts = 0;
};

// Whether a failure may pass by itself (a connection lost, a server that said "not now"):
// the file is tried again after a wait. Otherwise the file is given up until it changes.
bool MayPass(std::uint32_t code) {
    namespace E = VFtpError;
    if (E::IsServerReply(code)) return code < 500;
    return E::IsInternetCode(code) || code == E::kHandleEof || code == E::kSizeMismatch ||
           (code >= 20000 && code < 21000);
}

}  // namespace

bool VGlobMatches(const std::string& glob, const std::string& text) {
    // fnmatch is not on every platform this builds for, and the two must agree.
    std::size_t g = 0, t = 0, starG = std::string::npos, starT = 0;
    const auto single = [&](std::size_t& at, char c) -> int {  // 1 matches, 0 not, -1 not a set
        if (glob[at] == '?') {
            ++at;
            return c != '/' ? 1 : 0;
        }
        if (glob[at] != '[') return glob[at++] == c ? 1 : 0;
        std::size_t end = at + 1;
        if (end < glob.size() && glob[end] == '!') ++end;
        if (end < glob.size() && glob[end] == ']') ++end;
        end = glob.find(']', end);
        if (end == std::string::npos) return glob[at++] == c ? 1 : 0;  // a lone '[' is itself
        std::size_t i = at + 1;
        const bool negated = glob[i] == '!';
        if (negated) ++i;
        bool found = false;
        for (bool first = true; i < end; first = false) {
            if (!first && glob[i] == ']') break;
            if (i + 2 < end && glob[i + 1] == '-') {
                found = found || (c >= glob[i] && c <= glob[i + 2]);
                i += 3;
            } else {
                found = found || c == glob[i];
                ++i;
            }
        }
        at = end + 1;
        return found != negated && c != '/' ? 1 : 0;
    };
    while (t < text.size()) {
        if (g < glob.size() && glob[g] == '*') {
            starG = ++g;
            starT = t;
            continue;
        }
        std::size_t next = g;
        if (g < glob.size() && single(next, text[t]) == 1) {
            g = next;
            ++t;
            continue;
        }
        if (starG != std::string::npos && text[starT] != '/') {
            g = starG;
            t = ++starT;
            continue;
        }
        return false;
    }
    while (g < glob.size() && glob[g] == '*') ++g;
    return g == glob.size();
}

bool VWatchIgnores(const std::string& relative, const std::vector<std::string>& globs) {
    std::size_t start = 0;
    for (;;) {
        if (start < relative.size() && relative[start] == '.') return true;
        const std::size_t slash = relative.find('/', start);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    const std::string name = relative.substr(start);
    if (EndsWith(name, ".part") || EndsWith(name, ".tmp") || EndsWith(name, "~")) return true;
    for (const std::string& glob : globs) {
        if (VGlobMatches(glob, glob.find('/') != std::string::npos ? relative : name)) return true;
    }
    return false;
}

namespace {

class VWatcher;

// The events of one run: the journal's work happens here, as each file is done, and then
// the transfer view shows it as upload would.
class VRunEvents final : public IVTransferEvents {
public:
    VRunEvents(VWatcher& watcher, VTransferView& view, std::vector<VRunFile>& files)
        : watcher_(watcher), view_(view), files_(files) {
        for (std::size_t i = 0; i < files_.size(); ++i) byPath_[Platform::PathKey(files_[i].added)] = i;
    }
    std::uint32_t GetInterests() override { return view_.GetInterests(); }
    VResult OnTransferEvent(const VTransferEvent* event) override;

    bool connectionFailed = false;
    std::uint32_t connectionCode = 0;
    std::uint32_t connectionReply = 0;
    std::uint32_t connectionLimit = 0;
    std::string server;
    std::uint32_t port = 0;

private:
    VWatcher& watcher_;
    VTransferView& view_;
    std::vector<VRunFile>& files_;
    std::unordered_map<std::string, std::size_t> byPath_;
};

class VWatcher {
public:
    VWatcher(const VGlobalOptions& global, const VWatchOptions& options, std::string modulePath, std::string store,
             std::string folder)
        : global_(global),
          options_(options),
          modulePath_(std::move(modulePath)),
          store_(std::move(store)),
          folder_(std::move(folder)),
          settle_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.settleSeconds))) {}

    int Run();

    // From the interrupt's thread.
    void Stop(int signal);

    // From the run's events, on the thread of the run.
    void FileStarting(VRunFile& file);
    void FileDone(VRunFile& file, const std::string& check);

private:
    enum class VState { Settling, Pending };
    struct VKnown {
        VState state = VState::Settling;
        VFileFacts facts;
        Clock::time_point since;
        std::uint64_t order = 0;
    };

    std::string Absolute(const std::string& relative) const { return Joined(folder_, relative); }

    bool OpenJournal(const VJournalTarget& target, std::string& error);
    void Notice(const std::string& relative, const VFileFacts& facts, bool written);
    void Scan(const std::string& relative);
    void Handle(const VFolderEvent& event);
    Clock::time_point Settle();
    std::vector<VRunFile> NextRun();
    // One run of the module with these files. False when the watcher must end (status).
    bool RunFiles(std::vector<VRunFile>& files, int& status);
    std::optional<VJournalTarget> ReadTarget(VModuleHost& host, bool& recycle);
    void Wait(Clock::duration wait, const std::string& cause);
    [[noreturn]] void EndNow(const std::string& line);

    const VGlobalOptions& global_;
    const VWatchOptions& options_;
    const std::string modulePath_;
    const std::string store_;
    const std::string folder_;
    const Clock::duration settle_;

    std::unique_ptr<Platform::VFolderEvents> events_;
    std::unique_ptr<VWatchJournal> journal_;
    VJournalTarget target_;
    Clock::time_point started_ = Clock::now();
    std::unordered_map<std::string, VKnown> known_;
    std::map<std::string, VFileFacts> givenUp_;
    std::set<std::string> scanned_;  // folders that could not be watched, looked at in turns
    std::set<std::string> problemsSaid_;
    Clock::time_point nextScan_{};
    std::uint64_t order_ = 0;
    std::uint64_t runs_ = 0;
    bool recycle_ = false;

    // An outage: the wait before the next try and what the last line said.
    Clock::duration wait_{0};
    Clock::time_point nextTry_{};
    std::string outage_;

    // What the interrupt's thread shares with the run.
    std::mutex lock_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    int signal_ = 0;
    bool abandonNow_ = false;
    bool inRun_ = false;
    VRunFile* sending_ = nullptr;
    std::atomic<bool> stopRequested_{false};
};

VResult VRunEvents::OnTransferEvent(const VTransferEvent* event) {
    if (event == nullptr || event->size < sizeof(VTransferEvent)) return V_OK;
    VTransferEvent shown = *event;
    VRunFile* file = nullptr;
    if (event->localPath != nullptr) {
        const auto found = byPath_.find(Platform::PathKey(Utf8(event->localPath)));
        if (found != byPath_.end()) {
            file = &files_[found->second];
            shown.localPath = file->original.c_str();  // the file itself, not its second name
        }
    }
    switch (event->kind) {
    case kTransferConnectionOpening:
        server = Utf8(event->server);
        port = event->port;
        break;
    case kTransferConnectionFailed:
        connectionFailed = true;
        connectionCode = event->code;
        connectionReply = event->reply;
        connectionLimit = event->limitSeconds;
        break;
    case kTransferFileStarted:
        if (file != nullptr) watcher_.FileStarting(*file);
        break;
    case kTransferFileFailed:
        if (file != nullptr) {
            file->outcome = VOutcome::Failed;
            file->code = event->code;
            file->reply = event->reply;
            file->attempts = event->attempt;
        }
        break;
    default:
        break;
    }
    view_.OnTransferEvent(&shown);
    // A file the server holds already (existing=skip-same) counts as delivered, and no
    // file-done event follows: the journal takes it as it takes a file sent, so that a file
    // delivered just before a kill is not sent again at every run.
    if ((event->kind == kTransferFileDone || event->kind == kTransferFileAlreadyThere) && file != nullptr) {
        // The check a later module names in the event's text; the size check otherwise.
        watcher_.FileDone(*file, event->text != nullptr ? Utf8(event->text) : std::string("size"));
    }
    return V_OK;
}

void VWatcher::Stop(int signal) {
    std::unique_lock<std::mutex> guard(lock_);
    if (stopping_) {
        // A second signal: what is being sent is left at once.
        abandonNow_ = true;
        stopped_.notify_all();
        return;
    }
    stopping_ = true;
    signal_ = signal;
    stopRequested_ = true;
    if (events_) events_->Wake();
    if (!inRun_) return;  // the loop sees it and ends
    // A file that is being sent may finish within the time given; then the run ends after
    // it (FileDone). Past that it is left: it stays pending and goes at the next start.
    std::thread([this] {
        std::unique_lock<std::mutex> held(lock_);
        const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                           std::chrono::duration<double>(options_.finishSeconds));
        stopped_.wait_until(held, until, [this] { return abandonNow_; });
        const std::string name = sending_ != nullptr ? sending_->relative : std::string();
        held.unlock();
        EndNow(name.empty()
                   ? VTr("stopped; nothing was being sent")
                   : VFill(VTr("stopped; {file} was being sent and is left: it is sent again at the next start"),
                           {{"file", name}}));
    }).detach();
}

// Ends the program from wherever it is, once no journal line is being written.
void VWatcher::EndNow(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    Say(line);
    std::fflush(VOutput::Stream());
    std::fflush(stdout);
    std::fflush(stderr);
    // A service ends well when asked to; a run for cron ends as upload does when interrupted.
    std::_Exit(options_.once ? 128 + signal_ : kExitSuccess);
}

void VWatcher::FileStarting(VRunFile& file) {
    {
        std::unique_lock<std::mutex> guard(lock_);
        if (stopping_) {
            guard.unlock();
            EndNow(
                VFill(VTr("stopped before {file} was sent; it is sent at the next start"), {{"file", file.relative}}));
        }
        sending_ = &file;
    }
    std::string error;
    if (!journal_->RecordSending(file.relative, file.taken, error)) Say(error);
}

void VWatcher::FileDone(VRunFile& file, const std::string& check) {
    std::unique_lock<std::mutex> guard(lock_);
    sending_ = nullptr;
    const VFileFacts now = Platform::FileFacts(Absolute(file.relative));
    std::string error;
    if (now.exists && now != file.taken) {
        // What arrived is not what the file holds now: it goes again once it has settled.
        file.outcome = VOutcome::Changed;
        journal_->RecordNotSent(file.relative, error);
        guard.unlock();
        Say(VFill(VTr("{file} changed while it was sent; it is sent again once it has settled"),
                  {{"file", file.relative}}));
        guard.lock();
    } else {
        file.outcome = VOutcome::Delivered;
        if (!journal_->RecordDelivered(file.relative, file.taken, check, error)) {
            // Without its line the file would be sent again at the next start; that is all
            // the harm, but the journal can no longer be trusted to keep what follows.
            Say(VFill(VTr("{problem}; the watcher ends"), {{"problem", error}}));
            std::fflush(VOutput::Stream());
            std::_Exit(kExitFailure);
        }
        // Only now that the journal holds it may the file go to the trash.
        if (recycle_ && now.exists) {
            UTF16String path;
            if (!StringUtils::VUTF8ToUTF16(Absolute(file.relative), path) || !PathUtilities::TUQMoveToTrash(path)) {
                guard.unlock();
                Say(VFill(VTr("{file} was delivered but could not be moved to the trash"), {{"file", file.relative}}));
                guard.lock();
            }
        }
    }
    if (stopping_) {
        guard.unlock();
        EndNow(VFill(VTr("stopped after {file} was finished; what waits is sent at the next start"),
                     {{"file", file.relative}}));
    }
}

bool VWatcher::OpenJournal(const VJournalTarget& target, std::string& error) {
    std::string stateError;
    const std::string state = Platform::UserStateDirectory(stateError);
    if (state.empty()) {
        error = stateError;
        return false;
    }
    journal_.reset();  // its lock goes before the next one is taken
    journal_ = std::make_unique<VWatchJournal>();
    std::vector<std::string> notes;
    const std::string directory = state + "/postencode-host/watch";
    if (!journal_->Open(directory, target, notes, error, [&](const std::string& holder) {
            Say(holder.empty() ? VFill(VTr("waiting for another watcher of {folder} for the same server to end"),
                                       {{"folder", folder_}})
                               : VFill(VTr("waiting for another watcher of {folder} for the same server to end "
                                           "({holder})"),
                                       {{"folder", folder_}, {"holder", holder}}));
        }))
        return false;
    for (const std::string& note : notes) Say(note);
    for (const std::string& flying : journal_->InFlight())
        Say(VFill(VTr("{file} was being sent when the watcher stopped before; it is sent again unless it is "
                      "delivered"),
                  {{"file", flying}}));
    return true;
}

void VWatcher::Notice(const std::string& relative, const VFileFacts& facts, bool written) {
    if (!facts.regular || VWatchIgnores(relative, options_.ignore)) return;
    const auto given = givenUp_.find(relative);
    if (given != givenUp_.end()) {
        if (given->second == facts) return;  // refused for good, and not changed since
        givenUp_.erase(given);
    }
    auto found = known_.find(relative);
    if (found != known_.end()) {
        // Seen again: when it changed, or was closed once more, it settles from now, and
        // its place in the order is that of its last closing.
        if (!written && found->second.facts == facts) return;
        found->second = {VState::Settling, facts, Clock::now(), ++order_};
        return;
    }
    if (journal_->Delivered(relative, facts)) return;
    known_[relative] = {VState::Settling, facts, Clock::now(), ++order_};
}

// Looks at everything in the folder (relative to the watched one; "" is the watched one).
void VWatcher::Scan(const std::string& relative) {
    std::vector<std::pair<std::string, bool>> entries;
    std::string error;
    if (!Platform::ListFolder(
            Absolute(relative), [&](const std::string& name, bool folder) { entries.emplace_back(name, folder); },
            error)) {
        if (!relative.empty() && problemsSaid_.insert("list " + relative).second)
            Say(VFill(VTr("cannot read {path}: {reason}"), {{"path", Absolute(relative)}, {"reason", error}}));
        return;
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, folder] : entries) {
        const std::string path = Joined(relative, name);
        if (name[0] == '.') continue;
        if (folder) {
            if (options_.recursive) Scan(path);
            continue;
        }
        Notice(path, Platform::FileFacts(Absolute(path)), false);
    }
}

void VWatcher::Handle(const VFolderEvent& event) {
    switch (event.kind) {
    case VFolderEvent::Written:
    case VFolderEvent::Arrived:
        if (event.folder) {
            if (options_.recursive) Scan(event.path);
            break;
        }
        Notice(event.path, Platform::FileFacts(Absolute(event.path)), true);
        break;
    case VFolderEvent::FolderAdded:
        if (options_.recursive) Scan(event.path);
        break;
    case VFolderEvent::Removed: {
        const std::string prefix = event.path + "/";
        for (auto it = known_.begin(); it != known_.end();) {
            if (it->first == event.path || it->first.compare(0, prefix.size(), prefix) == 0)
                it = known_.erase(it);
            else
                ++it;
        }
        givenUp_.erase(event.path);
        break;
    }
    case VFolderEvent::Overflow:
        Say(VTr("the system dropped changes of the folder; it is looked at anew"));
        Scan(std::string());
        for (const std::string& folder : scanned_) Scan(folder);
        break;
    case VFolderEvent::Unwatched:
        if (scanned_.insert(event.path).second && problemsSaid_.insert(event.problem).second)
            Say(VFill(VTr("cannot watch {folder}: {problem}; such folders are looked at every {seconds} instead"),
                      {{"folder", Absolute(event.path)},
                       {"problem", event.problem},
                       {"seconds", Seconds(settle_ < std::chrono::seconds(2) ? std::chrono::seconds(2) : settle_)}}));
        Scan(event.path);
        break;
    case VFolderEvent::WatchedGone:
        break;  // Run ends
    }
}

// Takes the files that have settled; the time of the next look.
Clock::time_point VWatcher::Settle() {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (auto it = known_.begin(); it != known_.end();) {
        VKnown& known = it->second;
        if (known.state != VState::Settling) {
            ++it;
            continue;
        }
        if (now - known.since < settle_) {
            next = std::min(next, known.since + settle_);
            ++it;
            continue;
        }
        const VFileFacts facts = Platform::FileFacts(Absolute(it->first));
        if (!facts.regular) {
            it = known_.erase(it);
            continue;
        }
        if (facts != known.facts || Platform::FileInUse(Absolute(it->first)) == Platform::VFileUse::Writing) {
            // Still being written: it settles from now.
            known.facts = facts;
            known.since = now;
            next = std::min(next, now + settle_);
        } else if (journal_->Delivered(it->first, facts)) {
            it = known_.erase(it);
            continue;
        } else {
            known.state = VState::Pending;
        }
        ++it;
    }
    return next;
}

std::vector<VRunFile> VWatcher::NextRun() {
    std::vector<VRunFile> files;
    for (const auto& [path, known] : known_) {
        if (known.state != VState::Pending) continue;
        VRunFile file;
        file.relative = path;
        file.taken = known.facts;
        file.order = known.order;
        files.push_back(std::move(file));
    }
    std::sort(files.begin(), files.end(), [](const VRunFile& a, const VRunFile& b) { return a.order < b.order; });
    if (files.size() > kFilesPerRun) files.resize(kFilesPerRun);
    return files;
}

std::string TextOf(const VCommandView& view, std::uint32_t id) {
    for (const VPropertyView& property : view.properties) {
        if (property.id != id || !property.value) continue;
        if (const auto* text = std::get_if<UTF16String>(&*property.value)) {
            std::string utf8;
            if (StringUtils::VUTF16ToUTF8(*text, utf8)) return utf8;
        }
    }
    return {};
}

template <typename T>
T ValueOf(const VCommandView& view, std::uint32_t id, T otherwise) {
    for (const VPropertyView& property : view.properties) {
        if (property.id != id || !property.value) continue;
        if (const auto* value = std::get_if<T>(&*property.value)) return *value;
    }
    return otherwise;
}

std::optional<VJournalTarget> VWatcher::ReadTarget(VModuleHost& host, bool& recycle) {
    const VCommandView view = VReadCommand(host.Command(), host.Vault());
    VJournalTarget target;
    target.folder = folder_;
    target.server = TextOf(view, kServerID);
    target.port = static_cast<std::uint32_t>(ValueOf<std::int32_t>(view, kPortID, 0));
    target.directory = TextOf(view, kDirectoryID);
    target.user = TextOf(view, kUserID);
    recycle = ValueOf<bool>(view, kRecycleID, false);
    if (target.server.empty()) return std::nullopt;
    return target;
}

void VWatcher::Wait(Clock::duration wait, const std::string& cause) {
    std::size_t waiting = 0;
    for (const auto& [path, known] : known_) waiting += known.state == VState::Pending ? 1 : 0;
    if (wait != wait_ || cause != outage_)
        Say(VFill(VTrN("{cause}; {count} file waits, the next try in {seconds}",
                       "{cause}; {count} files wait, the next try in {seconds}", waiting),
                  {{"cause", cause}, {"count", VCount(waiting)}, {"seconds", Seconds(wait)}}));
    wait_ = wait;
    outage_ = cause;
    nextTry_ = Clock::now() + wait;
}

bool VWatcher::RunFiles(std::vector<VRunFile>& files, int& status) {
    ++runs_;
    std::string error;
    // --json: the module's texts as its keys carry them, as upload --json gives them.
    std::unique_ptr<VModuleHost> host = VModuleHost::Open(modulePath_, store_, error, false, global_.json);
    if (!host) {
        Say(error);
        status = kExitNoModule;
        return false;
    }
    // The settings are the saved ones, read anew for every run; what the watcher changes
    // for its runs (the trash, which it empties itself once the journal holds a file) is
    // never saved: the module is offered no entry to store a block with.
    host->Services().SetHostEntriesAvailable(false, true);
    std::vector<Host::VErrorReport> reports;
    host->Services().SetReportSink([&reports](const Host::VErrorReport& report) { reports.push_back(report); });

    bool recycle = false;
    const std::optional<VJournalTarget> target = ReadTarget(*host, recycle);
    if (!target) {
        if (options_.once) {
            VComplain(VFill(VTr("{command}: no server is set; run postencode-host set server=HOST first"),
                            {{"command", "watch"}}));
            status = kExitUsage;
            return false;
        }
        Wait(wait_ == Clock::duration::zero() ? kFirstWait : std::min<Clock::duration>(wait_ * 2, kLongestWait),
             VTr("no server is set (postencode-host set server=HOST)"));
        return true;
    }
    if (*target != target_) {
        // Another server (or folder on it, or user) from now on: its own journal says what
        // it has, so every file is looked at anew and settles once more.
        Say(VFill(VTr("the settings now name {server}; its journal serves from now on"),
                  {{"server", target->server + ":" + std::to_string(target->port) + "/" + target->directory}}));
        if (!OpenJournal(*target, error)) {
            Say(error);
            status = kExitFailure;
            return false;
        }
        target_ = *target;
        known_.clear();
        givenUp_.clear();
        Scan(std::string());
        for (const std::string& folder : scanned_) Scan(folder);
        return true;
    }
    recycle_ = recycle;
    if (recycle) {
        std::string failed;
        if (!VApplyValues(host->Vault(), {{kRecycleID, false}}, failed)) {
            Say(VFill(VTr("cannot take the trash setting off for the run: {reason}"), {{"reason", failed}}));
            status = kExitFailure;
            return false;
        }
    }

    // A file of a sub-folder is handed over as a folder of its own that holds only a second
    // name of it, at the path it is to have, so that the module makes the folders on the
    // server and stores it under its relative path.
    const std::string stage = Joined(folder_, kStageFolder) + "/" + std::to_string(runs_);
    bool staged = false;
    std::vector<VRunFile*> handed;
    for (std::size_t i = 0; i < files.size(); ++i) {
        VRunFile& file = files[i];
        const std::string path = Absolute(file.relative);
        StringUtils::VUTF8ToUTF16(path, file.original);
        const std::size_t slash = file.relative.find('/');
        if (slash == std::string::npos) {
            file.added = path;
            UTF16String added;
            StringUtils::VUTF8ToUTF16(file.added, added);
            if (host->Command().AddFile(kPostEncodeFileKindOutput, added.c_str()) != V_OK) {
                Say(VFill(VTr("the command did not take {file}"), {{"file", file.relative}}));
                status = kExitFailure;
                return false;
            }
            handed.push_back(&file);
            continue;
        }
        const std::string own = stage + "/" + std::to_string(i);
        std::string made;
        bool linked = Platform::MakeFolder(Joined(folder_, kStageFolder), error) &&
                      Platform::MakeFolder(stage, error) && Platform::MakeFolder(own, error);
        staged = true;
        for (std::size_t at = 0; linked;) {
            const std::size_t next = file.relative.find('/', at);
            if (next == std::string::npos) break;
            linked = Platform::MakeFolder(own + "/" + file.relative.substr(0, next), error);
            at = next + 1;
        }
        if (linked) linked = Platform::LinkFile(path, own + "/" + file.relative, error);
        if (!linked) {
            file.outcome = VOutcome::Failed;
            Say(VFill(VTr("cannot hand over {file} (a second name for it in {folder}): {reason}"),
                      {{"file", file.relative}, {"folder", Joined(folder_, kStageFolder)}, {"reason", error}}));
            file.code = VFtpError::kAccessDenied;
            continue;
        }
        file.added = own + "/" + file.relative;
        UTF16String top;
        StringUtils::VUTF8ToUTF16(own + "/" + file.relative.substr(0, slash), top);
        if (host->Command().AddFile(kPostEncodeFileKindOutput, top.c_str()) != V_OK) {
            Say(VFill(VTr("the command did not take {file}"), {{"file", file.relative}}));
            status = kExitFailure;
            return false;
        }
        handed.push_back(&file);
    }

    // Shown as upload shows a run (--json: its events), but for the summary: the watcher's
    // own lines say what the runs came to.
    VTransferView::Options viewOptions;
    const VTerminalKind terminal = VStandardErrorTerminal();
    viewOptions.json = global_.json;
    viewOptions.command = "watch";
    viewOptions.results = !global_.quiet && !global_.json;
    viewOptions.progress = !global_.quiet && terminal != VTerminalKind::None;
    viewOptions.escapes = terminal == VTerminalKind::Full;
    viewOptions.ellipsis = VTerminalShowsUtf8() ? "\u2026" : "...";
    viewOptions.records = !global_.quiet && terminal == VTerminalKind::None;
    viewOptions.progressSeconds = global_.progressSeconds;
    viewOptions.causes = !global_.quiet;
    viewOptions.verbose = global_.verbose;
    viewOptions.remoteDirectory = target->directory;
    VTransferView view(viewOptions, VOutput::Stream());
    VRunEvents events(*this, view, files);
    host->Services().SetTransferEvents(&events);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_) {
            host->Services().SetTransferEvents(nullptr);
            if (staged) Platform::RemoveTree(stage);
            return true;  // the loop ends
        }
        inRun_ = true;
    }
    VResult result = V_OK;
    if (!handed.empty()) result = host->Command().Execute();
    {
        std::lock_guard<std::mutex> guard(lock_);
        inRun_ = false;
        sending_ = nullptr;
    }
    host->Services().SetTransferEvents(nullptr);
    host->ReleaseCommand();
    if (staged) Platform::RemoveTree(stage);
    if (global_.verbose) Say(VFill(VTr("the run returned {code}"), {{"code", VHexCode(result)}}));

    // What the run did, file by file. The module's reports are said as they came, unless
    // the run ends in a wait whose cause was said already (an outage is told once).
    const std::string where =
        VPrintable(events.server) + ":" + std::to_string(events.port != 0 ? events.port : std::uint32_t{21});
    std::vector<std::string> lines;
    std::string waitCause;
    bool failed = false;
    for (VRunFile& file : files) {
        if (file.outcome == VOutcome::NotTried && result == V_OK && !events.connectionFailed &&
            std::find(handed.begin(), handed.end(), &file) != handed.end()) {
            // A run that went well said nothing of a file it was given: taken again as it is,
            // the file would go in every run from now on. It waits for a change instead.
            lines.push_back(VFill(VTr("{file}: the command reported nothing of it; it is not sent again until it "
                                      "changes or the watcher starts again"),
                                  {{"file", file.relative}}));
            givenUp_[file.relative] = file.taken;
            known_.erase(file.relative);
            if (options_.once) status = kExitFailure;
            continue;
        }
        if (file.outcome == VOutcome::Delivered) {
            known_.erase(file.relative);
        } else if (file.outcome == VOutcome::Changed) {
            known_[file.relative] = {VState::Settling, Platform::FileFacts(Absolute(file.relative)), Clock::now(),
                                     ++order_};
        } else if (file.outcome == VOutcome::Failed) {
            failed = true;
            std::string ignored;
            journal_->RecordNotSent(file.relative, ignored);
            const VFileFacts now = Platform::FileFacts(Absolute(file.relative));
            if (!now.regular) {
                known_.erase(file.relative);
                continue;
            }
            if (now != file.taken) {
                known_[file.relative] = {VState::Settling, now, Clock::now(), ++order_};
                continue;
            }
            const std::string words = (file.code == 0 ? std::string(VTr("it could not be handed to the command"))
                                                      : VCauseInWords(file.code, file.reply, where, 0)) +
                                      " " + VErrorCode(file.code);
            if (MayPass(file.code) && file.attempts > 0) {
                waitCause =
                    VFill(VTr("{file} could not be sent: {cause}"), {{"file", file.relative}, {"cause", words}});
                continue;
            }
            lines.push_back(
                file.attempts > 0
                    ? VFill(VTrN("{file} failed after {count} attempt: {cause}; it is not sent again until it changes "
                                 "or the watcher starts again",
                                 "{file} failed after {count} attempts: {cause}; it is not sent again until it "
                                 "changes or the watcher starts again",
                                 file.attempts),
                            {{"file", file.relative}, {"count", VCount(file.attempts)}, {"cause", words}})
                    : VFill(VTr("{file} failed: {cause}; it is not sent again until it changes or the watcher starts "
                                "again"),
                            {{"file", file.relative}, {"cause", words}}));
            givenUp_[file.relative] = file.taken;
            known_.erase(file.relative);
            if (options_.once) status = kExitFailure;
        }
    }
    if (events.connectionFailed)
        waitCause = VFill(
            VTr("cannot deliver: {cause}"),
            {{"cause", VCauseInWords(events.connectionCode, events.connectionReply, where, events.connectionLimit) +
                           " " + VErrorCode(events.connectionCode)}});
    else if (result != V_OK && !failed && !handed.empty())
        waitCause = VFill(VTr("the run failed ({code})"), {{"code", VHexCode(result)}});
    if (waitCause.empty() || waitCause != outage_) {
        for (const Host::VErrorReport& report : reports)
            std::fprintf(stderr, "%s\n", VFormatReport(report.code, report.text).c_str());
    }
    for (const std::string& line : lines) Say(line);
    std::fflush(stderr);
    if (!waitCause.empty()) {
        if (options_.once) {
            Say(waitCause);
            status = kExitFailure;
            return false;
        }
        Wait(wait_ == Clock::duration::zero() ? kFirstWait : std::min<Clock::duration>(wait_ * 2, kLongestWait),
             waitCause);
        return true;
    }
    if (!outage_.empty()) Say(VTr("delivering again"));
    outage_.clear();
    wait_ = Clock::duration::zero();
    return true;
}

int VWatcher::Run() {
    std::string error;
    // The first run's settings name the server, and so the journal.
    {
        std::unique_ptr<VModuleHost> host = VModuleHost::Open(modulePath_, store_, error);
        if (!host) {
            VComplain(error);
            return kExitNoModule;
        }
        host->Services().SetHostEntriesAvailable(false, true);
        bool recycle = false;
        const std::optional<VJournalTarget> target = ReadTarget(*host, recycle);
        host->ReleaseCommand();
        if (!target) {
            VComplain(VFill(VTr("{command}: no server is set; run postencode-host set server=HOST first"),
                            {{"command", "watch"}}));
            return kExitUsage;
        }
        if (!OpenJournal(*target, error)) {
            VComplain(VFill(VTr("watch: {line}"), {{"line", error}}));
            return kExitFailure;
        }
        target_ = *target;
    }
    // A folder of the watch's own that a run killed before it could remove it left behind.
    Platform::RemoveTree(Joined(folder_, kStageFolder));

    if (!options_.once) {
        events_ = Platform::VFolderEvents::Open(folder_, options_.recursive, error);
        if (!events_) {
            Say(VFill(VTr("cannot watch {folder}: {problem}; it is looked at every {seconds} instead"),
                      {{"folder", folder_},
                       {"problem", error},
                       {"seconds", Seconds(std::max<Clock::duration>(settle_, std::chrono::seconds(2)))}}));
            scanned_.insert(std::string());
        }
    }
    VSetStopRequest([this](int signal) { Stop(signal); });
    const std::string server = target_.server + ":" + std::to_string(target_.port) +
                               (target_.directory.empty() ? "" : "/" + target_.directory);
    const std::uint64_t before = journal_->DeliveredCount();
    Say(VFill(options_.recursive ? VTrN("watching {folder} and its sub-folders for {server}; journal {journal}, "
                                        "{count} file delivered before",
                                        "watching {folder} and its sub-folders for {server}; journal {journal}, "
                                        "{count} files delivered before",
                                        before)
                                 : VTrN("watching {folder} for {server}; journal {journal}, {count} file delivered "
                                        "before",
                                        "watching {folder} for {server}; journal {journal}, {count} files delivered "
                                        "before",
                                        before),
              {{"folder", folder_}, {"server", server}, {"journal", journal_->Path()}, {"count", VCount(before)}}));
    started_ = Clock::now();
    Scan(std::string());

    int status = kExitSuccess;
    const Clock::duration scanEvery = std::max<Clock::duration>(settle_, std::chrono::seconds(2));
    nextScan_ = Clock::now() + scanEvery;
    for (;;) {
        if (stopRequested_) {
            // Ended from here: a run that had begun when the signal came has a thread of the
            // interrupt's that waits for it, which must not outlive the watcher.
            const std::size_t waiting = known_.size();
            EndNow(waiting == 0
                       ? std::string(VTr("stopped"))
                       : VFill(VTrN("stopped; {count} file not yet delivered is sent at the next start",
                                    "stopped; {count} files not yet delivered are sent at the next start", waiting),
                               {{"count", VCount(waiting)}}));
        }
        const Clock::time_point settleAt = Settle();
        std::vector<VRunFile> run;
        if (Clock::now() >= nextTry_) run = NextRun();
        if (!run.empty()) {
            if (!RunFiles(run, status)) break;
            continue;
        }
        if (options_.once) {
            // Everything that was there has had its settle time and been looked at once it
            // ends; a file still being written then is left for the next time.
            bool waiting = false;
            for (const auto& [path, known] : known_) waiting = waiting || known.state == VState::Pending;
            if (!waiting && (known_.empty() || Clock::now() >= started_ + settle_)) {
                for (const auto& [path, known] : known_)
                    Say(VFill(VTr("{file} is still being written; it is left for the next time"), {{"file", path}}));
                break;
            }
        }
        Clock::time_point until = std::min(settleAt, Clock::now() + std::chrono::seconds(1));
        if (nextTry_ > Clock::now()) until = std::min(until, nextTry_);
        if (!scanned_.empty()) {
            if (Clock::now() >= nextScan_) {
                for (const std::string& folder : scanned_) Scan(folder);
                nextScan_ = Clock::now() + scanEvery;
            }
            until = std::min(until, nextScan_);
        }
        if (!events_) {
            std::this_thread::sleep_until(std::min(until, Clock::now() + std::chrono::milliseconds(200)));
            continue;
        }
        bool gone = false;
        for (const VFolderEvent& event : events_->Wait(until)) {
            if (event.kind == VFolderEvent::WatchedGone) gone = true;
            Handle(event);
        }
        if (gone) {
            Say(VFill(VTr("the watched folder {folder} was removed or moved away; the watcher ends"),
                      {{"folder", folder_}}));
            status = kExitFailure;
            break;
        }
    }
    VSetStopRequest(nullptr);
    events_.reset();
    return status;
}

}  // namespace

int VRunWatch(const VGlobalOptions& options, const VWatchOptions& watch) {
    if (!(watch.settleSeconds >= 0) || watch.settleSeconds > 86400) {
        VComplain(VTr("watch: --settle takes 0 to 86400 seconds"));
        return kExitUsage;
    }
    std::string error;
    const std::string folder = Platform::AbsoluteFolder(watch.folder, error);
    if (folder.empty()) {
        VComplain(VFill(VTr("watch: {folder}: {reason}"), {{"folder", VPrintable(watch.folder)}, {"reason", error}}));
        return kExitUsage;
    }
    VKeepSecretsOutOfDumps();
    VOutput::Divert(options.verbose);
    const std::string modulePath = options.modulePath.empty() ? VDefaultModulePath() : options.modulePath;
    if (modulePath.empty()) {
        VComplain(VTr("cannot find the module beside the executable (/proc/self/exe is not readable); use --module"));
        VOutput::Finish();
        return kExitNoModule;
    }
    const std::string store =
        options.storeDirectory.empty() ? Host::VDiskBlockStore::DefaultDirectory(&error) : options.storeDirectory;
    if (store.empty()) {
        VComplain(error);
        VOutput::Finish();
        return kExitFailure;
    }
    if (const std::string problem = VCheckedBlockStore(store).TrustProblem(); !problem.empty()) {
        VComplain(VFill(VTr("{problem}; nothing was read or written"), {{"problem", problem}}));
        VOutput::Finish();
        return kExitFailure;
    }
    VWatcher watcher(options, watch, modulePath, store, folder);
    int status = watcher.Run();
    if (!VOutput::Finish() && status == kExitSuccess) status = kExitFailure;
    return status;
}

}  // namespace Marigold::Cli
