// The steps of a run, handed out in order to the connections that take them: the command's
// list of files as the host added it, and each folder in it walked as its turn comes (its
// directories made before anything in them is handed out, its entries sorted by name, depth
// first). Only what is in flight is held, besides the entries of the directories being
// walked: a run of 20,000 files keeps no more than a run of 100. After the first failure
// nothing more is handed out; what was never started can be named afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "../host/UTF16String.h"
#include "../platform/VLocalFiles.h"

namespace Marigold {

// One step of a run.
struct VRunStep {
    enum class Kind : std::uint8_t {
        File,        // stored under remote
        Directory,   // made on the server (MKD); its entries follow once it is there
        Skipped,     // an entry of a folder that is not sent (link: a symbolic link)
        Unsendable,  // fails before anything is sent: code says why
    };
    Kind kind = Kind::File;
    UTF16String local;
    UTF16String remote;
    bool link = false;
    std::uint32_t code = 0;
    // Which path of the command's list the step belongs to.
    std::size_t top = 0;
};

// What the run never started once it stopped: a file, or a folder none of whose entries was
// walked (its own directory may have been made).
struct VNotStarted {
    UTF16String local;
    UTF16String remote;
    bool folder = false;
};

class VRunQueue {
public:
    // pathAt: the command's list, read one path at a time (null past its end).
    VRunQueue(IVLocalFiles& files, UTF16String remoteDirectory, std::function<const VUnit*(std::size_t)> pathAt);

    enum class VNext {
        Step,  // step holds the next step
        Wait,  // a directory is being made: nothing is handed out until it is there
        End,   // nothing more to hand out
    };
    VNext Next(VRunStep& step);

    // The step is over; ok is false when it failed, and then nothing more is handed out. A
    // path of the command's list all of whose steps are over and went well is given back
    // (once), for the trash.
    std::optional<UTF16String> Finished(const VRunStep& step, bool ok);

    // Whether a step may still be handed out (now or once a directory is there).
    bool MoreToCome() const;

    // Nothing more is handed out (a failure, a cancel).
    void Stop() { stopped_ = true; }
    bool Stopped() const { return stopped_; }

    // Once the run has stopped and nothing is in flight: what was never started, in the
    // order it would have gone.
    void ForEachNotStarted(const std::function<void(const VNotStarted&)>& each);

private:
    // A directory of a folder being walked: its entries, sorted, and the next one.
    struct VFrame {
        UTF16String local;
        UTF16String remote;
        std::vector<VLocalEntry> entries;
        std::size_t next = 0;
    };
    // A path of the command's list whose steps are not all over.
    struct VOpenPath {
        std::size_t top = 0;
        UTF16String path;          // as the host added it
        std::size_t inFlight = 0;  // steps handed out and not over
        bool walked = false;       // every step of it has been handed out
        bool failed = false;
    };

    VOpenPath* Open(std::size_t top);
    VNext Hand(VRunStep& step, VRunStep::Kind kind, UTF16String local, UTF16String remote);
    void Trim();
    // Lists a directory that is there now; a listing that fails is a step that fails.
    void Enter(const UTF16String& local, const UTF16String& remote);

    IVLocalFiles& files_;
    UTF16String remoteDirectory_;
    std::function<const VUnit*(std::size_t)> pathAt_;

    std::size_t nextTop_ = 0;
    std::size_t walking_ = 0;  // the path whose folder the frames walk
    std::vector<VFrame> frames_;
    bool awaitingDirectory_ = false;
    std::optional<VRunStep> unlisted_;     // a directory that could not be listed, handed out next
    std::optional<VNotStarted> madeOnly_;  // a directory made after the run stopped
    std::vector<VOpenPath> open_;
    bool stopped_ = false;
};

}  // namespace Marigold
