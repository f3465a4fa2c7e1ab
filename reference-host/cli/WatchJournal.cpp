// The watch command's journal, the same on every platform; its file comes from the
// platform's twin (posix/WatchJournal.cpp, windows/WatchJournal.cpp).
//
// A line: "<checksum> <kind> <field>...", the checksum 16 hexadecimal digits of the rest of
// the line, so that a line cut short or changed is told from a whole one. Fields are
// separated by one space; a byte of a field below 0x21, DEL and '%' are written as %HH, and
// an empty field as a lone '%'. The kinds:
//   H 1 FOLDER SERVER PORT DIRECTORY USER   the first line: what the journal is for
//   S SIZE MODIFIED PATH                    the file is about to be sent
//   D SIZE MODIFIED CHECK PATH              it was delivered and passed CHECK
//   X PATH                                  the file whose sending began was not delivered
#include "WatchJournal.h"
#include "Translate.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

namespace Marigold::Cli {

namespace {

// No line of ours comes near this (a path is at most a few thousand bytes); a longer one
// is damage.
constexpr std::size_t kLongestLine = 64 * 1024;
// Entries added since the last sort of the index, looked through one by one.
constexpr std::size_t kRecentEntries = 4096;

// FNV-1a, 64 bits: the digest of a path in the index and the checksum of a line. Neither
// needs to withstand anyone (the journal is the user's own private file); a few lines of
// our own spare a library on both platforms for it.
std::uint64_t Digest(const std::string& text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

std::string Hex(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::string Escaped(const std::string& field) {
    if (field.empty()) return "%";
    std::string out;
    for (const char c : field) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || byte == '%') {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

bool Unescaped(const std::string& field, std::string& out) {
    out.clear();
    if (field == "%") return true;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            out += field[i];
            continue;
        }
        if (i + 2 >= field.size()) return false;
        const std::string hex = field.substr(i + 1, 2);
        if (hex.find_first_not_of("0123456789ABCDEF") != std::string::npos) return false;
        out += static_cast<char>(std::stoi(hex, nullptr, 16));
        i += 2;
    }
    return true;
}

bool Number(const std::string& text, std::uint64_t& value) {
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoull(text);
    return true;
}

bool SignedNumber(const std::string& text, std::int64_t& value) {
    const bool negative = !text.empty() && text[0] == '-';
    std::uint64_t magnitude = 0;
    if (!Number(negative ? text.substr(1) : text, magnitude)) return false;
    value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

std::size_t FieldCount(char kind) {
    switch (kind) {
    case 'H':
        return 6;
    case 'S':
        return 3;
    case 'D':
        return 4;
    case 'X':
        return 1;
    default:
        return 0;
    }
}

// The record of one line (without its line feed), or the reason it is none.
bool Parse(const std::string& line, char& kind, std::vector<std::string>& fields, std::string& reason) {
    if (line.size() < 20 || line[16] != ' ' || line[18] != ' ') {
        reason = VTr("it is not an entry");
        return false;
    }
    const std::string body = line.substr(17);
    if (Hex(Digest(body)) != line.substr(0, 16)) {
        reason = VTr("its checksum does not match");
        return false;
    }
    kind = body[0];
    fields.clear();
    std::size_t at = 2;
    while (at <= body.size()) {
        const std::size_t space = body.find(' ', at);
        std::string field;
        if (!Unescaped(body.substr(at, space == std::string::npos ? std::string::npos : space - at), field)) {
            reason = VTr("a field is not escaped as it must be");
            return false;
        }
        fields.push_back(std::move(field));
        if (space == std::string::npos) break;
        at = space + 1;
    }
    if (FieldCount(kind) == 0 || fields.size() != FieldCount(kind)) {
        reason = VTr("it is not an entry");
        return false;
    }
    return true;
}

std::string Line(char kind, const std::vector<std::string>& fields) {
    std::string body(1, kind);
    for (const std::string& field : fields) body += " " + Escaped(field);
    return Hex(Digest(body)) + " " + body + "\n";
}

std::vector<std::string> HeaderFields(const VJournalTarget& target) {
    return {"1", target.folder, target.server, std::to_string(target.port), target.directory, target.user};
}

// Reads a journal's file line by line from its start: each whole line with its offset,
// and at the end what follows the last line feed (a line cut short), if anything.
class VLineReader {
public:
    explicit VLineReader(Platform::VJournalFile& file) : file_(file) {}

    // False at the end, or when a line is longer than any of ours (tooLong).
    bool Next(std::string& line, std::uint64_t& offset) {
        for (;;) {
            const std::size_t feed = pending_.find('\n', scanned_);
            if (feed != std::string::npos) {
                line = pending_.substr(0, feed);
                offset = start_;
                start_ += feed + 1;
                pending_.erase(0, feed + 1);
                scanned_ = 0;
                return true;
            }
            scanned_ = pending_.size();
            if (pending_.size() > kLongestLine) {
                tooLong = true;
                return false;
            }
            char buffer[64 * 1024];
            std::size_t got = 0;
            if (!file_.ReadAt(start_ + pending_.size(), buffer, sizeof buffer, got) || got == 0) return false;
            pending_.append(buffer, got);
        }
    }
    // What is left after the last whole line, and where it begins.
    const std::string& Rest() const { return pending_; }
    std::uint64_t RestOffset() const { return start_; }

    bool tooLong = false;

private:
    Platform::VJournalFile& file_;
    std::string pending_;
    std::size_t scanned_ = 0;
    std::uint64_t start_ = 0;
};

}  // namespace

std::string VWatchJournal::FileName(const VJournalTarget& target) {
    std::string key;
    for (const std::string& field : HeaderFields(target)) key += field + '\0';
    return Hex(Digest(key)) + ".journal";
}

bool VWatchJournal::CreateEmpty(const std::string& path, std::string& error) {
    // The private files make it, with the mode (or access list) the store's files have.
    const std::string header = Line('H', HeaderFields(target_));
    if (PrivateFiles::VWriteFileAtomically(path, header.data(), header.size(), error)) return true;
    error = VFill(VTr("cannot write {path}: {reason}"), {{"path", path}, {"reason", error}});
    return false;
}

bool VWatchJournal::Open(const std::string& directory, const VJournalTarget& target, std::vector<std::string>& notes,
                         std::string& error, const std::function<void(const std::string&)>& waiting) {
    target_ = target;
    if (!PrivateFiles::VMakePrivateDirectories(directory, error)) return false;
    if (const std::string problem = PrivateFiles::VDirectoryTrustProblem(directory); !problem.empty()) {
        error = VFill(VTr("{folder} {problem}; the journal is kept only in a private folder"),
                      {{"folder", directory}, {"problem", problem}});
        return false;
    }
    path_ = directory + "/" + FileName(target);
    // Another watcher of the same folder and server may be ending (a service that restarts);
    // one that goes on is another's, and two would send the same files.
    switch (lock_.Acquire(path_ + ".lock", std::chrono::seconds(30), error, waiting)) {
    case PrivateFiles::VLockResult::Locked:
        break;
    case PrivateFiles::VLockResult::TimedOut:
        error = VFill(VTr("another watcher of this folder for this server is running (it holds {lock})"),
                      {{"lock", path_ + ".lock"}});
        return false;
    case PrivateFiles::VLockResult::Failed:
        return false;
    }
    // Nothing there yet: the first start for this folder and server.
    if (!Platform::FileFacts(path_).exists && !CreateEmpty(path_, error)) return false;

    std::string damage;
    if (Load(notes, damage, error)) return true;
    if (!error.empty()) return false;
    // Damaged: kept aside as it is, and a journal of what can still be read takes its place.
    file_.Close();
    const std::string aside = PrivateFiles::VMoveAside(path_, "damaged", error);
    if (aside.empty()) return false;
    std::size_t kept = 0;
    if (!Rewrite(aside, true, kept, error)) return false;
    notes.push_back(VFill(VTrN("the journal {journal} is damaged ({damage}); it is kept as {aside} and rebuilt from "
                               "the {count} entry that could be read",
                               "the journal {journal} is damaged ({damage}); it is kept as {aside} and rebuilt from "
                               "the {count} entries that could be read",
                               kept),
                          {{"journal", path_}, {"damage", damage}, {"aside", aside}, {"count", VCount(kept)}}));
    sorted_.clear();
    recent_.clear();
    inFlight_.clear();
    damage.clear();
    if (Load(notes, damage, error)) return true;
    if (error.empty())
        error = VFill(VTr("the rebuilt journal {journal} cannot be read: {damage}"),
                      {{"journal", path_}, {"damage", damage}});
    return false;
}

// Reads the journal into the index. False with damage saying where and why when a line
// other than a last one cut short is not an entry, or the first line does not name this
// journal's folder and server; false with error when the file cannot be used at all.
bool VWatchJournal::Load(std::vector<std::string>& notes, std::string& damage, std::string& error) {
    if (!file_.Open(path_, error)) return false;
    VLineReader reader(file_);
    std::string line;
    std::uint64_t offset = 0;
    std::size_t number = 0;
    std::set<std::string> sending;
    records_ = 0;
    char kind = 0;
    std::vector<std::string> fields;
    std::string reason;
    while (reader.Next(line, offset)) {
        ++number;
        if (!Parse(line, kind, fields, reason)) {
            damage = VFill(VTr("line {number}: {reason}"), {{"number", std::to_string(number)}, {"reason", reason}});
            return false;
        }
        if (number == 1) {
            if (kind != 'H' || fields != HeaderFields(target_)) {
                damage = VTr("its first line does not name this folder and server");
                return false;
            }
        } else if (kind == 'H') {
            damage = VFill(VTr("line {number}: a second header"), {{"number", std::to_string(number)}});
            return false;
        } else if (kind == 'D') {
            PutEntry(fields[3], offset);
            sending.erase(fields[3]);
        } else if (kind == 'S') {
            sending.insert(fields[2]);
        } else {
            sending.erase(fields[0]);
        }
        ++records_;
    }
    if (reader.tooLong) {
        damage = VFill(VTr("line {number} is longer than any entry"), {{"number", std::to_string(number + 1)}});
        return false;
    }
    if (number == 0 && reader.Rest().empty()) {
        damage = VTr("it is empty");
        return false;
    }
    if (!reader.Rest().empty()) {
        if (number == 0) {
            damage = VTr("its first line is cut short");
            return false;
        }
        // The one thing a kill leaves: the line it was writing.
        if (!file_.Truncate(reader.RestOffset(), error)) return false;
        notes.push_back(VFill(VTr("the last entry of the journal {journal} was cut short (the watcher was stopped "
                                  "while it wrote it) and is dropped"),
                              {{"journal", path_}}));
    }
    end_ = reader.RestOffset();
    inFlight_.assign(sending.begin(), sending.end());

    // Lines that a later delivery of the same file made useless outweigh the useful ones:
    // the journal is written again with the latest line of each file.
    if (records_ > 2 * DeliveredCount() + inFlight_.size() + 1000) {
        std::size_t kept = 0;
        std::string problem;
        if (!Rewrite(path_, false, kept, problem)) {
            notes.push_back(VFill(VTr("the journal {journal} could not be compacted: {reason}"),
                                  {{"journal", path_}, {"reason", problem}}));
            return true;
        }
        file_.Close();
        sorted_.clear();
        recent_.clear();
        return Load(notes, damage, error);
    }
    return true;
}

// Writes the journal anew from the lines of from that can be read: all of them (keepAll),
// or the latest delivery of each file and what is still in flight. The new journal is
// made beside the old one and takes its name once it is on disk.
bool VWatchJournal::Rewrite(const std::string& from, bool keepAll, std::size_t& kept, std::string& error) {
    const std::string temporary = path_ + ".rewrite";
    if (!CreateEmpty(temporary, error)) return false;
    Platform::VJournalFile source, target;
    if (!source.Open(from, error) || !target.Open(temporary, error)) return false;
    const std::set<std::string> flying(inFlight_.begin(), inFlight_.end());
    VLineReader reader(source);
    std::string line, reason;
    std::uint64_t offset = 0;
    char kind = 0;
    std::vector<std::string> fields;
    kept = 0;
    while (reader.Next(line, offset) || reader.tooLong) {
        if (reader.tooLong) break;  // nothing after a line that long can be told apart
        if (!Parse(line, kind, fields, reason) || kind == 'H') continue;
        bool keep = keepAll;
        if (!keep && kind == 'D') {
            const std::uint64_t* latest = FindEntry(fields[3], nullptr);
            keep = latest != nullptr && *latest == offset;
        }
        if (!keep && kind != 'D') keep = flying.count(kind == 'X' ? fields[0] : fields[2]) != 0;
        if (!keep) continue;
        if (!target.Append(line + "\n", false, error)) return false;
        ++kept;
    }
    if (!target.Sync(error)) return false;
    target.Close();
    source.Close();
    return Platform::ReplaceWith(temporary, path_, error);
}

bool VWatchJournal::ReadLine(std::uint64_t offset, VRecordView& record) {
    std::string line;
    char buffer[4096];
    while (line.find('\n') == std::string::npos) {
        std::size_t got = 0;
        if (line.size() > kLongestLine || !file_.ReadAt(offset + line.size(), buffer, sizeof buffer, got) || got == 0)
            return false;
        line.append(buffer, got);
    }
    line.resize(line.find('\n'));
    std::string reason;
    return Parse(line, record.kind, record.fields, reason);
}

std::uint64_t* VWatchJournal::FindEntry(const std::string& path, VRecordView* found) {
    const std::uint64_t hash = Digest(path);
    VRecordView record;
    const auto matches = [&](std::uint64_t offset) {
        return ReadLine(offset, record) && record.kind == 'D' && record.fields[3] == path;
    };
    auto range = std::equal_range(sorted_.begin(), sorted_.end(), VIndexEntry{hash, 0},
                                  [](const VIndexEntry& a, const VIndexEntry& b) { return a.hash < b.hash; });
    for (auto it = range.first; it != range.second; ++it) {
        if (matches(it->offset)) {
            if (found != nullptr) *found = record;
            return &it->offset;
        }
    }
    for (VIndexEntry& entry : recent_) {
        if (entry.hash == hash && matches(entry.offset)) {
            if (found != nullptr) *found = record;
            return &entry.offset;
        }
    }
    return nullptr;
}

void VWatchJournal::PutEntry(const std::string& path, std::uint64_t offset) {
    if (std::uint64_t* there = FindEntry(path, nullptr)) {
        *there = offset;
        return;
    }
    recent_.push_back({Digest(path), offset});
    if (recent_.size() < kRecentEntries) return;
    const auto byHash = [](const VIndexEntry& a, const VIndexEntry& b) { return a.hash < b.hash; };
    std::sort(recent_.begin(), recent_.end(), byHash);
    const std::size_t middle = sorted_.size();
    sorted_.insert(sorted_.end(), recent_.begin(), recent_.end());
    std::inplace_merge(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(middle), sorted_.end(), byHash);
    recent_.clear();
    recent_.shrink_to_fit();
}

bool VWatchJournal::Delivered(const std::string& path, const Platform::VFileFacts& facts) {
    VRecordView record;
    if (FindEntry(path, &record) == nullptr) return false;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    return Number(record.fields[0], size) && SignedNumber(record.fields[1], modified) && size == facts.size &&
           modified == facts.modified;
}

bool VWatchJournal::Append(char kind, const std::vector<std::string>& fields, bool sync, std::string& error,
                           std::uint64_t* offset) {
    const std::string line = Line(kind, fields);
    const std::uint64_t at = end_;
    if (!file_.Append(line, sync, error)) {
        error = VFill(VTr("cannot write the journal {journal}: {reason}"), {{"journal", path_}, {"reason", error}});
        // Where the end is now is not known: the next line goes after whatever is there.
        end_ = file_.Size();
        return false;
    }
    end_ += line.size();
    ++records_;
    if (offset != nullptr) *offset = at;
    return true;
}

bool VWatchJournal::RecordSending(const std::string& path, const Platform::VFileFacts& facts, std::string& error) {
    return Append('S', {std::to_string(facts.size), std::to_string(facts.modified), path}, false, error);
}

bool VWatchJournal::RecordDelivered(const std::string& path, const Platform::VFileFacts& facts,
                                    const std::string& check, std::string& error) {
    std::uint64_t offset = 0;
    if (!Append('D', {std::to_string(facts.size), std::to_string(facts.modified), check, path}, true, error, &offset))
        return false;
    PutEntry(path, offset);
    return true;
}

bool VWatchJournal::RecordNotSent(const std::string& path, std::string& error) {
    return Append('X', {path}, false, error);
}

}  // namespace Marigold::Cli
