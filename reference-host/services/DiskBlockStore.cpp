/*
 * Keeps each settings block in a file of its own, named after its tag, in one private directory,
 * and says on standard error why a block was not used or saved. What a fetch finds decides what
 * later stores may do: an untrusted block stops every later store of this object, while an
 * unreadable or damaged one is moved aside before its tag is written again. One mutex guards these
 * marks and the checks, and stays held during the file work, so fetches and stores run one at a
 * time.
 */
#include <cstdio>

#include "HostServices.h"
#include "FTP/host/VPrivateFiles.h"

namespace Marigold::Host {

namespace PF = PrivateFiles;

namespace {

void Say(const std::string& line) {
    std::fprintf(stderr, "postencode-host: %s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace

VDiskBlockStore::VDiskBlockStore(std::string directory) : directory_(PlainDirectory(std::move(directory))) {}

// Strips endings in turn until none is left, since PathOf adds its own slash: "/a/b/./" becomes
// "/a/b/." and then "/a/b". The size limits keep "/" and "/." as they are.
std::string VDiskBlockStore::PlainDirectory(std::string directory) {
    for (;;) {
        if (directory.size() > 1 && directory.back() == '/')
            directory.pop_back();
        else if (directory.size() > 2 && directory.compare(directory.size() - 2, 2, "/.") == 0)
            directory.resize(directory.size() - 2);
        else
            return directory;
    }
}

// An empty result means failure; the reason is given only when error is not null.
std::string VDiskBlockStore::DefaultDirectory(std::string* error) {
    std::string base, why;
    if (!PF::VUserConfigDirectory(base, why)) {
        if (error != nullptr) *error = why;
        return {};
    }
    return base + "/postencode-host/store";
}

// The tag is padded to eight hexadecimal digits, so 0x1a2b gives "/00001a2b.block".
std::string VDiskBlockStore::PathOf(std::uint32_t tag) const {
    char name[32];
    std::snprintf(name, sizeof name, "/%08x.block", tag);
    return directory_ + name;
}

void VDiskBlockStore::SetBlockCheck(std::uint32_t tag, VBlockCheck check) {
    std::lock_guard<std::mutex> guard(lock_);
    checks_[tag] = std::move(check);
}

// Looks at the disk afresh and changes no mark, so it needs no lock.
std::string VDiskBlockStore::TrustProblem(std::uint32_t tag) const {
    std::string problem = PF::VDirectoryTrustProblem(directory_);
    if (!problem.empty()) return "the store directory " + directory_ + " " + problem;
    problem = PF::VFileTrustProblem(PathOf(tag));
    if (!problem.empty()) return "the block " + PathOf(tag) + " " + problem;
    return {};
}

// Tells only what earlier fetches found. A refusal counts for every tag, a block to keep aside for
// its own tag alone.
bool VDiskBlockStore::FoundUnusable(std::uint32_t tag) {
    std::lock_guard<std::mutex> guard(lock_);
    return refused_ || keepAside_.count(tag) != 0;
}

bool VDiskBlockStore::Store(std::uint32_t tag, const std::uint8_t* data, std::uint32_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::string target = PathOf(tag);
    std::string error;
    if (refused_) {
        Say("settings not saved to " + target + ": the store holds a block someone else could have written");
        return false;
    }
    if (!PF::VMakePrivateDirectories(directory_, error)) {
        Say("settings not saved to " + target + ": " + error);
        return false;
    }
    if (keepAside_.count(tag) != 0) {
        const std::string aside = PF::VMoveAside(target, "damaged", error);
        if (aside.empty()) {
            Say("settings not saved to " + target + ": the old block could not be kept: " + error);
            return false;
        }
        // The mark goes only after the move has worked, so a failed move is tried again by the
        // next store and the old block is not overwritten.
        keepAside_.erase(tag);
        Say("the old block is kept as " + aside);
    }
    if (!PF::VWriteFileAtomically(target, data, size, error)) {
        Say("settings not saved to " + target + ": " + error);
        return false;
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> VDiskBlockStore::Fetch(std::uint32_t tag) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::string path = PathOf(tag);
    std::vector<std::uint8_t> block;
    std::string reason;
    switch (PF::VReadFile(path, {.limit = kBlockLimit, .followLinks = false, .requirePrivate = true}, block, reason)) {
    case PF::VReadStatus::Absent:
        return std::nullopt;
    // Each said once: the module asks for a block twice, for its size and for its bytes.
    case PF::VReadStatus::Untrusted:
        // The flag covers the whole store: a second untrusted block, even under another tag, is
        // not announced.
        if (!refused_) Say("the block " + path + " " + reason + "; it is not used");
        refused_ = true;
        return std::nullopt;
    case PF::VReadStatus::Unreadable:
        if (keepAside_.insert(tag).second)
            Say("cannot read the block " + path + ": " + reason + "; it is left as it is");
        return std::nullopt;
    case PF::VReadStatus::Read:
        break;
    }
    const auto check = checks_.find(tag);
    if (check != checks_.end() && check->second) {
        const std::string damage = check->second(block);
        // The insertion reports true only the first time, which keeps the message single. The
        // damaged bytes are still returned below, and the caller has to judge them itself.
        if (!damage.empty() && keepAside_.insert(tag).second)
            Say("the block " + path + " is damaged (" + damage + "); it is left as it is");
    }
    return block;
}

}  // namespace Marigold::Host
