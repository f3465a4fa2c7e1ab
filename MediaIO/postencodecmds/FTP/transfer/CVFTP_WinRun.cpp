// Execute's files over the run's connections. The steps come from the run's queue in the
// order of the command's list (VRunQueue.h); each connection takes the next one as it
// becomes free and does it as a run over one connection does: the same attempts and
// waits, the same check, the same events and the same trash. After the first failure no
// step is begun, those in flight finish and are told, and the run's result and its report
// to the host are the first failure's; the files never begun are named to the host.
//
// One connection is the primary one, opened by Execute, whose failure to log in is the
// run's. The others (connections=N) log in beside it; one that the server refuses (421, a
// connection closed at its greeting, a login refused) is not used, and the host hears once
// how many of the connections asked for the server took.
#include <exception>
#include <optional>
#include <vector>

#include "../host/StringUtils.h"
#include "../platform/VLanes.h"
#include "CVFTP_Win.h"
#include "VRunQueue.h"

namespace Marigold {

struct CVFTP_Win::VRun {
    VRun(IVLocalFiles& files, UTF16String remoteDirectory, std::function<const VUnit*(std::size_t)> pathAt)
        : queue(files, std::move(remoteDirectory), std::move(pathAt)) {}

    VRunQueue queue;
    VFTPSession* primary = nullptr;
    VResult result = V_OK;  // the first failure's
    bool failureReported = false;
    // The other connections: how many were asked for, how many logged in, how many are still
    // logging in, and why the first that did not was refused.
    std::size_t asked = 1;
    std::size_t loggedIn = 1;
    std::size_t loggingIn = 0;
    std::uint32_t lastConnection = 1;
    std::optional<VConnectFailure> refused;
    // What a connection raised, raised again once every connection has stopped.
    std::exception_ptr raised;
    // The cap on what all the run's connections send together, when one is set.
    std::optional<VRateLimit> rate;
};

std::uint64_t CVFTP_Win::RateLimitOf(const VFTPSession& session) { return session.delivery.RateLimitBytes(); }

std::size_t CVFTP_Win::ConnectionsOf(const VFTPSession& session) {
    const std::int32_t connections = session.delivery.Connections();
    return connections < 1 ? 1 : static_cast<std::size_t>(connections);
}

bool CVFTP_Win::FirstFailureOfRun() {
    if (run_ == nullptr) return true;
    if (run_->failureReported) return false;
    run_->failureReported = true;
    return true;
}

VResult CVFTP_Win::UploadFileList(VFTPSession* session) {
    const std::size_t connections = ConnectionsOf(*session);
    VRun run(localFiles_, settings_->RemoteDirectory(),
             [this](std::size_t index) { return index < FileCount() ? FileAt(index) : nullptr; });
    run.primary = session;
    run.asked = connections;
    if (const std::uint64_t cap = RateLimitOf(*session)) run.rate.emplace(cap);
    client_.SetRateLimit(session->connection.Get(), run.rate ? &*run.rate : nullptr);
    // The command and the primary connection keep nothing of the run once it is over.
    struct VRunInProgress {
        CVFTP_Win& command;
        VFTPSession& session;
        ~VRunInProgress() {
            command.client_.SetRateLimit(session.connection.Get(), nullptr);
            command.run_ = nullptr;
        }
    } inProgress{*this, *session};
    run_ = &run;
    if (connections <= 1) {
        RunSteps(run, *session);
    } else {
        run.loggingIn = connections - 1;
        std::vector<VLaneBody> lanes;
        lanes.push_back([this, &run, session] { RunSteps(run, *session); });
        for (std::size_t other = 1; other < connections; ++other)
            lanes.push_back([this, &run] { RunAnotherConnection(run); });
        VRunLanes(lanes);
    }
    if (run.raised) std::rethrow_exception(run.raised);
    if (run.queue.Stopped() && session->reporter) {
        run.queue.ForEachNotStarted(
            [&](const VNotStarted& step) { session->reporter->FileNotStarted(step.local, step.remote, step.folder); });
    }
    return run.result;
}

// One connection's share: the next step, as long as there is one, each done as a run over
// one connection does it. What a step raises stops the run; the run raises it once every
// connection has stopped.
void CVFTP_Win::RunSteps(VRun& run, VFTPSession& session) {
    std::optional<VTransferReporter> quiet;
    VTransferReporter& events = session.reporter ? *session.reporter : quiet.emplace(nullptr);
    try {
        for (;;) {
            VRunStep step;
            const VRunQueue::VNext next = run.queue.Next(step);
            if (next == VRunQueue::VNext::End) return;
            if (next == VRunQueue::VNext::Wait) {
                VLaneAwaitChange();  // another connection is making a directory
                continue;
            }
            VResult result = V_OK;
            switch (step.kind) {
            case VRunStep::Kind::File:
                result = StoreWithAttempts(&session, events, step.local, step.remote);
                break;
            case VRunStep::Kind::Directory:
                result = MakeRemoteDirectory(&session, events, step.local, step.remote);
                break;
            case VRunStep::Kind::Skipped:
                events.EntrySkipped(step.local, step.link);
                break;
            case VRunStep::Kind::Unsendable:
                result = FailBeforeSending(events, step.local, step.remote, step.code, 0);
                break;
            }
            if (result != V_OK && run.result == V_OK) run.result = result;
            if (const std::optional<UTF16String> complete = run.queue.Finished(step, result == V_OK))
                MoveToTrash(session, *complete);
            VLanesChanged();
        }
    } catch (...) {
        if (!run.raised) run.raised = std::current_exception();
        run.queue.Stop();
        VLanesChanged();
    }
}

// A connection beside the primary one. It logs in only while steps are left to take; once
// every other connection has tried, the host hears how many the server took, when that is
// fewer than were asked for.
void CVFTP_Win::RunAnotherConnection(VRun& run) {
    try {
        std::unique_ptr<VFTPSession> session;
        if (run.queue.MoreToCome()) {
            VConnectFailure failure;
            session = OpenSession(++run.lastConnection, failure);
            if (session) {
                ++run.loggedIn;
                client_.SetRateLimit(session->connection.Get(), run.rate ? &*run.rate : nullptr);
            } else if (!run.refused) {
                run.refused = failure;
            }
        } else {
            --run.asked;  // nothing was left for it: not asked of the server at all
        }
        if (--run.loggingIn == 0 && run.refused && run.primary->reporter)
            run.primary->reporter->ConnectionsRefused(static_cast<std::uint32_t>(run.loggedIn),
                                                      static_cast<std::uint32_t>(run.asked), run.refused->code,
                                                      run.refused->reply, run.refused->replyText);
        if (!session) return;
        RunSteps(run, *session);
        CloseSession(std::move(session), false);
    } catch (...) {
        if (!run.raised) run.raised = std::current_exception();
        run.queue.Stop();
        VLanesChanged();
    }
}

// A path of the list all of which arrived goes to the trash when the settings say so (a
// folder as a whole). Whether it could be moved changes nothing of the run.
void CVFTP_Win::MoveToTrash(VFTPSession& session, const UTF16String& path) {
    std::uint8_t moveToTrash = 0;
    settings_->GetMoveToRecycleBin(&moveToTrash);
    if (moveToTrash == 0) return;
    const bool moved = PathUtilities::TUQMoveToTrash(path);
    if (session.reporter) session.reporter->FileTrashed(path, moved);
}

}  // namespace Marigold
