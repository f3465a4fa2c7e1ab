/*
 * Turns the command's list into steps by a depth-first walk, kept as a stack of directory frames
 * rather than as recursion. A Directory step holds back what follows until Finished reports it;
 * Finished then lists the directory and pushes its frame, from which Next goes on. Beside the
 * walk, open_ counts the steps in flight for each path not yet over, which is how Finished knows
 * when a whole path has arrived. A step taken from Next needs one matching Finished. No lock is
 * taken here, so calls must not overlap.
 */
#include "VRunQueue.h"

#include <algorithm>
#include <utility>

#include "../platform/VFtpErrorCodes.h"
#include "VRemotePaths.h"

namespace Marigold {

VRunQueue::VRunQueue(IVLocalFiles& files, UTF16String remoteDirectory, std::function<const VUnit*(std::size_t)> pathAt)
    : files_(files), remoteDirectory_(std::move(remoteDirectory)), pathAt_(std::move(pathAt)) {}

// The pointer goes into open_, so it holds only until the next push_back or erase there.
VRunQueue::VOpenPath* VRunQueue::Open(std::size_t top) {
    for (VOpenPath& path : open_) {
        if (path.top == top) return &path;
    }
    return nullptr;
}

// The step is reset first so that link and code of an earlier one do not linger; callers set those
// two after this returns.
VRunQueue::VNext VRunQueue::Hand(VRunStep& step, VRunStep::Kind kind, UTF16String local, UTF16String remote) {
    step = VRunStep();
    step.kind = kind;
    step.local = std::move(local);
    step.remote = std::move(remote);
    step.top = walking_;
    if (VOpenPath* path = Open(walking_)) ++path->inFlight;
    if (kind == VRunStep::Kind::Directory) awaitingDirectory_ = true;
    return VNext::Step;
}

bool VRunQueue::MoreToCome() const {
    if (stopped_) return false;
    // The entries of a directory still being made are not known yet, so it counts as more to come
    // even if it turns out empty.
    if (unlisted_ || awaitingDirectory_) return true;
    for (const VFrame& frame : frames_)
        if (frame.next < frame.entries.size()) return true;
    return pathAt_(nextTop_) != nullptr;
}

VRunQueue::VNext VRunQueue::Next(VRunStep& step) {
    if (stopped_) return VNext::End;
    if (unlisted_) {
        step = std::move(*unlisted_);
        // Moving out of an optional leaves it engaged; without the reset the same failure would be
        // handed out again.
        unlisted_.reset();
        if (VOpenPath* path = Open(step.top)) ++path->inFlight;
        Trim();
        return VNext::Step;
    }
    if (awaitingDirectory_) return VNext::Wait;
    // After this the top frame, if there is one, has an entry left, so the index below is in
    // range.
    Trim();
    if (!frames_.empty()) {
        VFrame& frame = frames_.back();
        const VLocalEntry& entry = frame.entries[frame.next++];
        UTF16String local = VEntryPrefix(frame.local);
        local += entry.name;
        if (entry.kind == VLocalKind::Link || entry.kind == VLocalKind::Special) {
            Hand(step, VRunStep::Kind::Skipped, std::move(local), UTF16String());
            step.link = entry.kind == VLocalKind::Link;
        } else if (UTF16String remote = VRemotePath(frame.remote, entry.name); !VUsableRemoteName(entry.name)) {
            Hand(step, VRunStep::Kind::Unsendable, std::move(local), std::move(remote));
            step.code = VFtpError::kInvalidName;
        } else {
            Hand(step, entry.kind == VLocalKind::Directory ? VRunStep::Kind::Directory : VRunStep::Kind::File,
                 std::move(local), std::move(remote));
        }
        // Marks the path as walked as soon as its last entry is out; otherwise Finished for that
        // entry would not see the path as complete.
        Trim();
        return VNext::Step;
    }

    // The next path of the command's list: a file, or a folder whose walk begins with its
    // own directory. The configured remote directory itself is never made: a mistyped one
    // fails as for a file.
    const VUnit* added = pathAt_(nextTop_);
    if (added == nullptr) return VNext::End;
    walking_ = nextTop_++;
    const UTF16String path(added);
    VOpenPath open;
    open.top = walking_;
    open.path = path;
    // Has to be in open_ before Hand, which looks it up to count the step in flight.
    open_.push_back(std::move(open));
    if (files_.KindOf(path) != VLocalKind::Directory) {
        open_.back().walked = true;
        return Hand(step, VRunStep::Kind::File, path, VRemotePath(remoteDirectory_, VFileName(path)));
    }
    // For "/out/dir/" the name is "dir", while open_ keeps the path as added. A path of separators
    // only leaves an empty name, which is refused below.
    UTF16String local = VWithoutTrailingSeparators(path);
    const UTF16String name = VFileName(local);
    UTF16String remote = VRemotePath(remoteDirectory_, name);
    if (!VUsableRemoteName(name)) {
        open_.back().walked = true;
        Hand(step, VRunStep::Kind::Unsendable, std::move(local), std::move(remote));
        step.code = VFtpError::kInvalidName;
        return VNext::Step;
    }
    return Hand(step, VRunStep::Kind::Directory, std::move(local), std::move(remote));
}

// The directories whose entries have all been handed out are left; once none is left and
// nothing more is to come of it, the folder's whole walk has been handed out.
void VRunQueue::Trim() {
    while (!frames_.empty() && frames_.back().next == frames_.back().entries.size()) frames_.pop_back();
    // An empty stack is not enough: a directory being made may still push a frame, and a failed
    // listing still owes its step.
    if (frames_.empty() && !awaitingDirectory_ && !unlisted_)
        if (VOpenPath* path = Open(walking_)) path->walked = true;
}

void VRunQueue::Enter(const UTF16String& local, const UTF16String& remote) {
    VFrame frame;
    frame.local = local;
    frame.remote = remote;
    std::uint32_t error = 0;
    if (!files_.ListDirectory(local, frame.entries, error)) {
        // The failed listing becomes a step of its own, so it reaches the host through a
        // connection like other failures. It is counted in flight when Next hands it out.
        VRunStep step;
        step.kind = VRunStep::Kind::Unsendable;
        step.local = local;
        step.remote = remote;
        step.code = error;
        step.top = walking_;
        unlisted_ = std::move(step);
        return;
    }
    std::sort(frame.entries.begin(), frame.entries.end(),
              [](const VLocalEntry& a, const VLocalEntry& b) { return VBeforeByCodePoint(a.name, b.name); });
    frames_.push_back(std::move(frame));
}

std::optional<UTF16String> VRunQueue::Finished(const VRunStep& step, bool ok) {
    if (!ok) stopped_ = true;
    if (step.kind == VRunStep::Kind::Directory) {
        // Cleared before Trim, which reads it. For an empty folder Enter pushes a frame without
        // entries, Trim pops it and sets walked, and this same call gives the folder back.
        awaitingDirectory_ = false;
        if (ok && !stopped_) {
            Enter(step.local, step.remote);
            Trim();
        } else if (ok) {
            // Made, but the run stopped before anything in it was handed out.
            madeOnly_ = VNotStarted{step.local, step.remote, true};
        }
    }
    // Looked up by the step's own top, not walking_: the walk may have moved on to a later path
    // while this step was in flight.
    VOpenPath* path = Open(step.top);
    if (path == nullptr) return std::nullopt;
    if (path->inFlight > 0) --path->inFlight;
    if (!ok) path->failed = true;
    if (!path->walked || path->inFlight > 0) return std::nullopt;
    std::optional<UTF16String> complete;
    // Copied before the erase, which destroys the element that path points to. A failed path is
    // dropped too, but not given back.
    if (!path->failed) complete = path->path;
    open_.erase(open_.begin() + (path - open_.data()));
    return complete;
}

void VRunQueue::ForEachNotStarted(const std::function<void(const VNotStarted&)>& each) {
    if (madeOnly_) each(*madeOnly_);
    // The innermost directory comes first, as the walk would have gone: stopped inside a/b, the
    // rest of b is named before what follows b in a.
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
        for (std::size_t i = frame->next; i < frame->entries.size(); ++i) {
            const VLocalEntry& entry = frame->entries[i];
            if (entry.kind == VLocalKind::Link || entry.kind == VLocalKind::Special) continue;
            UTF16String local = VEntryPrefix(frame->local);
            local += entry.name;
            each(VNotStarted{local, VRemotePath(frame->remote, entry.name), entry.kind == VLocalKind::Directory});
        }
    }
    // The frames and the rest of the list are used up here, so the queue cannot go on afterwards.
    frames_.clear();
    for (const VUnit* added; (added = pathAt_(nextTop_)) != nullptr; ++nextTop_) {
        const UTF16String path(added);
        if (files_.KindOf(path) == VLocalKind::Directory) {
            const UTF16String local = VWithoutTrailingSeparators(path);
            each(VNotStarted{local, VRemotePath(remoteDirectory_, VFileName(local)), true});
        } else {
            each(VNotStarted{path, VRemotePath(remoteDirectory_, VFileName(path)), false});
        }
    }
}

}  // namespace Marigold
