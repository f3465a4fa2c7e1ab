/*
 * Turns the upload module's transfer events into what the user or a program reads: result lines
 * and JSON objects on out_, and causes, verbose steps and a redrawn progress line on stderr.
 * OnTransferEvent is the entry point; it keeps the files in flight, the counts and the first file
 * failure, which Finish or Interrupted later sum up. With a progress interval set, a second thread
 * runs RecordLoop and writes a periodic record for each file in flight; lock_ guards the state it
 * shares with the events. The free functions put codes, sizes, rates and names into words, and
 * names and server text go through escaping before they reach a terminal line. JSON gets the text
 * unescaped, since the serializer does its own quoting.
 */
#include "TransferView.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "FTP/host/StringUtils.h"
#include "FTP/platform/VFtpErrorCodes.h"
#include "Terminal.h"
#include "Translate.h"
#include "UploadFiles.h"

namespace Marigold::Cli {

namespace {

// A null text gives an empty string, so optional event fields can be passed without a test. Text
// that cannot be converted gives a fixed phrase in its place, so a caller gets something to show
// and no error to handle.
std::string Utf8(const VUnit* text) {
    if (text == nullptr) return std::string();
    std::string out;
    if (!StringUtils::VUTF16ToUTF8(UTF16String(text), out)) return "(not well-formed UTF-16)";
    return out;
}

// One decimal place for sizes, rates and seconds alike, so their columns stay narrow in the
// progress line.
std::string Fixed(double value) { return VDecimal(value, 1); }

// Shows m:ss below an hour and h:mm:ss from there: 65 gives 1:05 and 3725 gives 1:02:05.
std::string Clock(double seconds) {
    // Written as a negated comparison so that NaN is caught along with negative values. 359999
    // seconds is 99:59:59, the longest time shown; beyond it the estimate is replaced by dashes.
    if (!(seconds >= 0) || seconds > 359999) return "--:--";
    const auto whole = static_cast<long>(std::lround(seconds));
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

// The columns a character takes on a terminal: two for the wide East Asian ranges, none
// for a combining mark, one for any other.
std::size_t Columns(char32_t c) {
    // Besides the combining marks, zero-width spaces, joiners, direction marks and variation
    // selectors take no column either.
    if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) || (c >= 0xFE00 && c <= 0xFE0F)) return 0;
    // U+303F lies inside the East Asian range but is a half-width character, so it is taken out
    // and counts as one column.
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
                      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
                      (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
                      (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
    return wide ? 2 : 1;
}

// The characters of a UTF-8 text as a terminal shows them: its UTF-16 form, where each
// character begins in it, and the columns each takes.
struct VCharacters {
    UTF16String units;
    // Because of the extra entry at the end, Slice can take Count() as its last index and
    // starts[last] is still valid.
    std::vector<std::size_t> starts;  // one per character, and units.length() at the end
    std::vector<std::size_t> widths;  // one per character

    explicit VCharacters(const std::string& text) {
        // On a failed conversion the object holds no characters and has width 0, while starts
        // still gets its closing entry below.
        if (!StringUtils::VUTF8ToUTF16(text, units)) units.clear();  // VPrintable's texts always are UTF-8
        for (std::size_t i = 0; i < units.length();) {
            char32_t c = units[i];
            std::size_t count = 1;
            // Joins a surrogate pair into one code point, so that it is measured once and never
            // cut in half. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes
            // two columns.
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.length()) {
                c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
                count = 2;
            }
            starts.push_back(i);
            widths.push_back(Columns(c));
            i += count;
        }
        starts.push_back(units.length());
    }
    std::size_t Count() const { return widths.size(); }
    // The sum of columns, not of characters or bytes: two wide characters and one combining mark
    // give 4.
    std::size_t Width() const {
        std::size_t sum = 0;
        for (const std::size_t width : widths) sum += width;
        return sum;
    }
    // The characters [first, last) in UTF-8.
    std::string Slice(std::size_t first, std::size_t last) const {
        // Both indexes count characters, not UTF-16 units, and must satisfy first <= last <=
        // Count(). Equal indexes give an empty string.
        std::string out;
        StringUtils::VUTF16ToUTF8(UTF16String(units.c_str() + starts[first], starts[last] - starts[first]), out);
        return out;
    }
};

// Text laid out for the terminal is measured with this and not with size(), because a UTF-8
// character may be several bytes long and take none, one or two columns.
std::size_t TextColumns(const std::string& text) { return VCharacters(text).Width(); }

// The longest start of a UTF-8 text that takes fewer than width columns, cut between two
// characters, never inside one.
std::string FitToColumns(const std::string& text, std::size_t width) {
    const VCharacters characters(text);
    std::size_t used = 0;
    for (std::size_t i = 0; i < characters.Count(); ++i) {
        used += characters.widths[i];
        // The comparison is >= because the result has to stay below width: "abcdef" with width 5
        // reaches 5 at the "e" and gives "abcd". A width of 0 gives an empty string at the first
        // character.
        if (used >= width) return characters.Slice(0, i);
    }
    return text;
}

// Why a file goes again from its first byte (kTransferFileFromStart).
std::string FromStartWords(const VTransferEvent& event) {
    // The question mark stands in when the event carries no byte count, so the sentences below can
    // be filled either way.
    const std::string held = event.bytes != kTransferSizeUnknown ? VCount(event.bytes) : std::string("?");
    switch (event.flag) {
    case kFromStartSmallFile:
        return VTr("a file this small is sent again whole rather than resumed");
    case kFromStartBeforeUnknown:
        return VTr(
            "what the server held before the first attempt is not known, so what it holds may not be this run's");
    case kFromStartNotMoreThanBefore:
        return VFill(VTr("the {bytes} bytes the server holds are no more than it held before the first attempt: they "
                         "may be the old file's"),
                     {{"bytes", held}});
    case kFromStartMoreThanSent:
        return VFill(VTr("the {bytes} bytes the server holds are more than this run sent"), {{"bytes", held}});
    case kFromStartLocalShorter:
        return VTr("the local file is shorter now than the part on the server");
    // Shares its words with the default, so a flag this code does not know is also explained as a
    // server that cannot resume.
    case kFromStartCannotResume:
    default:
        return VTr("the server cannot go on from where the part it holds ends");
    }
}

// Why the connection test had no place for its local file (kTransferTestFolderUnusable).
std::string TestFolderWords(const VTransferEvent& event) {
    const std::string folder = event.localPath != nullptr ? VPrintable(Utf8(event.localPath)) : std::string();
    // Starts with its own colon and is empty for code 0, so the cases below can append it without
    // a test. The failure is a local one, hence no reply, host or time limit is passed on.
    const std::string code =
        event.code != 0 ? ": " + VCauseInWords(event.code, 0, "", 0) + " " + VErrorCode(event.code) : std::string();
    switch (event.flag) {
    // The one case that leaves the code out: the sentence already says in full what is wrong with
    // the folder.
    case kTestFolderNotPrivate:
        return VFill(
            VTr("the folder for the test's local file, {folder}, is not a folder of the user's own that others "
                "cannot open; nothing was tested"),
            {{"folder", folder}});
    case kTestFolderNotMade:
        return VFill(VTr("the folder for the test's local file, {folder}, cannot be made"), {{"folder", folder}}) +
               code;
    case kTestFileNotMade:
        return VFill(VTr("the test's local file cannot be made in {folder}"), {{"folder", folder}}) + code;
    case kTestFolderUnnamed:
    default:
        return VTr("no folder for the test's local file can be named or made") + code;
    }
}

// A name is shortened to no fewer columns than these before a figure goes.
constexpr std::size_t kShortestName = 12;

using nlohmann::ordered_json;

// The event objects of --json: each names its kind first.
ordered_json JsonEvent(const char* kind) {
    // ordered_json keeps the keys in the order they are added, so "event" has to be set before any
    // other key for it to come first in the line.
    ordered_json event;
    event["event"] = kind;
    return event;
}

// A default-constructed JSON value is null, so an unknown size is written as null and not as the
// large number that marks it inside the program.
ordered_json JsonSize(std::uint64_t size) { return size == kTransferSizeUnknown ? ordered_json() : ordered_json(size); }

// Reply 0 means that no reply belongs to the event and becomes null, which keeps the key present
// in each failure object.
ordered_json JsonReply(std::uint32_t reply) { return reply != 0 ? ordered_json(reply) : ordered_json(); }

// The server's words as it sent them (JSON escapes what a line could not hold), null for none.
ordered_json JsonWords(const std::string& words) { return words.empty() ? ordered_json() : ordered_json(words); }

// An event of one file: its kind, the local path and the remote one.
ordered_json JsonFileEvent(const char* kind, const std::string& local, const std::string& remote) {
    // Both paths are taken as they are, without VPrintable: escaping them here too would give a
    // reader a different name from the file's own.
    ordered_json event = JsonEvent(kind);
    event["local"] = local;
    event["remote"] = remote;
    return event;
}

// What every failure event tells: the code, the cause in words, the reply and its words.
void AddJsonFailure(ordered_json& json, std::uint32_t code, const std::string& cause, std::uint32_t reply,
                    const std::string& words) {
    // The callers build cause with the plain HostPort(), not the escaped one used on stderr. The
    // four keys are the same in each event that uses this, so a reader can treat all failures
    // alike.
    json["code"] = code;
    json["cause"] = cause;
    json["reply"] = JsonReply(reply);
    json["reply_text"] = JsonWords(words);
}

// Seconds to the millisecond.
double JsonSeconds(double seconds) { return std::round(std::max(seconds, 0.0) * 1000) / 1000; }

// The time is raised to at least a millisecond, which avoids a division by zero: 5000 bytes in 0
// seconds count as 5000000 bytes per second.
std::uint64_t BytesPerSecond(std::uint64_t bytes, double seconds) {
    return static_cast<std::uint64_t>(static_cast<double>(bytes) / std::max(seconds, 0.001));
}

// One line. A name that is not UTF-8 (a byte the module passed on as it was) is shown with
// the replacement character rather than ending the run.
void WriteJson(std::FILE* out, const ordered_json& event) {
    const std::string line = event.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    std::fprintf(out, "%s\n", line.c_str());
    // Flushed after each event, so that a program reading through a pipe sees it when it happens
    // and not when the buffer fills.
    std::fflush(out);
}

std::string Attempts(std::uint32_t attempts) {
    return VFill(VTrN("{count} attempt", "{count} attempts", attempts), {{"count", std::to_string(attempts)}});
}

// A character that changes the terminal or the order in which a line reads: C0, DEL, C1,
// and the bidirectional marks, embeddings, overrides and isolates.
bool IsControl(char32_t c) {
    // Tests the same ranges as VIsControlCharacter. VQuotedServerWords uses this one and
    // VPrintable the other, so a change to one alone makes server words and names escape
    // differently.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The code point of the UTF-8 sequence at text[i], and its length; length 0 when the
// bytes there are no well-formed sequence.
std::pair<char32_t, std::size_t> DecodeAt(const std::string& text, std::size_t i) {
    // The cast to unsigned char matters where char is signed: without it, bytes from 0x80 up would
    // be negative and the range tests below would fail.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char first = byte(i);
    if (first < 0x80) return {first, 1};
    // The first byte decides the length. 0x80 to 0xBF are continuation bytes and 0xC0 and 0xC1
    // could only begin overlong forms, so these give 0.
    std::size_t length = first >= 0xF0 && first <= 0xF4 ? 4 : first >= 0xE0 ? 3 : first >= 0xC2 ? 2 : 0;
    // The test for three bytes above also lets 0xF5 to 0xFF through, which begin no valid
    // sequence; they are set back to 0 here.
    if (first >= 0xF5) length = 0;
    // The length is checked against the text before any further byte is read, so a sequence cut
    // off at the end counts as malformed.
    if (length == 0 || i + length > text.size()) return {0, 0};
    // The shift leaves the payload bits of the first byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
    // 4. For E2 82 AC the value goes from 0x2 over 0x82 to 0x20AC.
    char32_t c = first & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    // A value below the least for its length is an overlong form, a second spelling of a shorter
    // character. These, surrogates and values past 0x10FFFF are refused, so a control character
    // cannot pass in disguise.
    const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
    return {c, length};
}

// " with reply 553: \"Could not create file.\"", or the bare reply without words.
std::string WithReply(std::uint32_t reply, const std::string& words) {
    // The result carries its own leading space and is empty for reply 0, so callers append it
    // directly to their sentence.
    if (reply == 0) return std::string();
    if (words.empty()) return " " + VFill(VTr("with reply {reply}"), {{"reply", std::to_string(reply)}});
    return " " + VFill(VTr("with reply {reply}: {words}"),
                       {{"reply", std::to_string(reply)}, {"words", VQuotedServerWords(words)}});
}

}  // namespace

// Appended to causes shown as text, where a translated sentence alone would not name the exact
// failure. JSON carries the code in a key of its own instead.
std::string VErrorCode(std::uint32_t code) {
    return VFill(VTr("(errorcode:{code})"), {{"code", std::to_string(code)}});
}

// Units go by powers of 1024: 1536 bytes become 1.5 KiB. Below 1024 the count is exact and has no
// decimal, and GiB is the largest unit, so bigger sizes simply get a larger number.
std::string VFormatBytes(std::uint64_t bytes) {
    constexpr double kKiB = 1024.0;
    const auto value = static_cast<double>(bytes);
    if (bytes < 1024) return std::to_string(bytes) + " " + VTrC("a size unit", "B");
    if (value < kKiB * kKiB) return Fixed(value / kKiB) + " " + VTrC("a size unit", "KiB");
    if (value < kKiB * kKiB * kKiB) return Fixed(value / (kKiB * kKiB)) + " " + VTrC("a size unit", "MiB");
    return Fixed(value / (kKiB * kKiB * kKiB)) + " " + VTrC("a size unit", "GiB");
}

// A negative duration is shown as zero.
std::string VFormatSeconds(double seconds) { return Fixed(seconds < 0 ? 0 : seconds) + " s"; }

// Covers characters that move the cursor, start an escape sequence or reorder the text around
// them. The ranges are the same as in IsControl and have to stay so.
bool VIsControlCharacter(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Decodes the UTF-8 character at position at, which must lie inside the text, and returns its
// length in bytes, or 0 when it is malformed. After a 0 the value of c means nothing, since it may
// have been partly built.
std::size_t VNextCharacter(std::string_view text, std::size_t at, char32_t& c) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        c = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        // This pattern also accepts the lead bytes 0xC0 and 0xC1; the minimum is what rejects
        // them. C0 AF decodes to 0x2F, which is below 0x80, and so gives 0.
        length = 2, minimum = 0x80, c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        // Lead bytes 0xF5 to 0xF7 match here too, but their values start at 0x140000 and fail the
        // upper limit at the end.
        length = 4, minimum = 0x10000, c = lead & 0x07;
    } else {
        return 0;
    }
    // Has to come before the loop, which would otherwise read past the end of a text cut off in
    // the middle of a character.
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return length;
}

std::string VFormatRate(std::uint64_t bytes, double seconds) {
    // A file sent within the clock's resolution counts as sent in a millisecond.
    const double rate = static_cast<double>(bytes) / std::max(seconds, 0.001);
    return VFormatBytes(static_cast<std::uint64_t>(rate)) + "/s";
}

// Shortens a name in the middle to at most the given number of columns and returns it unchanged
// when it already fits. "abcdefghij" in 7 columns with "..." leaves room for 4 and gives
// "ab...ij".
std::string VMiddleEllipsis(const std::string& name, std::size_t columns, const std::string& ellipsis) {
    const VCharacters characters(name);
    if (characters.Width() <= columns) return name;
    const std::size_t mark = TextColumns(ellipsis);
    // With no room for more than the mark itself, the start of the name is more use than bare
    // dots. FitToColumns stays below its limit, so columns + 1 allows exactly columns.
    if (columns <= mark) return FitToColumns(name, columns + 1);
    // The end of a name tells episodes and parts apart as often as its start: half each.
    const std::size_t room = columns - mark;
    // With an odd room the head gets the extra column: 5 is split into 3 and 2.
    std::size_t headRoom = (room + 1) / 2, tailRoom = room - headRoom;
    // The two indexes move towards each other a whole character at a time, each side spending its
    // own room. A wide character that no longer fits stops its side, so the result may be a column
    // or so narrower than allowed, but never wider.
    std::size_t head = 0, tail = characters.Count();
    while (head < tail && characters.widths[head] <= headRoom) headRoom -= characters.widths[head++];
    while (tail > head && characters.widths[tail - 1] <= tailRoom) tailRoom -= characters.widths[--tail];
    return characters.Slice(0, head) + ellipsis + characters.Slice(tail, characters.Count());
}

// Builds the name followed by sent and total, percentage, rate and time left, within width
// columns. 3 MiB of 9 MiB after 1 second gives 33 %, 3.0 MiB/s and (9 - 3) / 3 = 0:02 left. An
// unknown total leaves out the percentage and the time left.
std::string VProgressLine(const std::string& name, std::uint64_t sent, std::uint64_t total, double seconds,
                          std::size_t width, const std::string& ellipsis) {
    const bool sized = total != kTransferSizeUnknown;
    // At zero seconds the rate is taken as 0, and the time left, which divides by it, is then not
    // shown.
    const double rate = seconds > 0 ? static_cast<double>(sent) / seconds : 0;
    // In the order they stand; the last goes first when room is short.
    std::vector<std::string> figures{
        sized ? VFill(VTr("{sent} of {size}"), {{"sent", VFormatBytes(sent)}, {"size", VFormatBytes(total)}})
              : VFormatBytes(sent)};
    // An empty file counts as complete, which also avoids dividing by zero. Integer division
    // rounds down, so 999 of 1000 bytes shows 99 and 100 does not appear before the end.
    if (sized) figures.push_back(std::to_string(total == 0 ? 100 : static_cast<int>(sent * 100 / total)) + " %");
    figures.push_back(VFormatBytes(static_cast<std::uint64_t>(rate)) + "/s");
    // The smaller of sent and total is subtracted because the numbers are unsigned: a count beyond
    // the total would otherwise wrap round to an enormous remainder.
    if (sized && rate > 0)
        figures.push_back(
            VFill(VTr("{time} left"), {{"time", Clock(static_cast<double>(total - std::min(sent, total)) / rate)}}));

    // The last column stays free, since writing into it can make a terminal wrap and a carriage
    // return would then go back to the wrong line. Width 0 is handled apart because 0 - 1 would
    // wrap to the largest value.
    const std::size_t room = width > 0 ? width - 1 : 0;
    const std::size_t nameWidth = TextColumns(name);
    // Then, with all but the percentage gone, the percentage alone: it says the most in the
    // fewest columns.
    std::vector<std::string> last{sized ? figures[1] : figures[0]};
    // Tries all figures first and drops one from the end at each turn. With a name of 20 columns
    // and the figures above, which take 48, a width of 60 leaves 11 for the name, under the 12
    // required; without the time left they take 37, and the name fits whole.
    for (std::size_t kept = figures.size(); kept > 0; --kept) {
        const std::vector<std::string> few(figures.begin(), figures.begin() + static_cast<std::ptrdiff_t>(kept));
        const std::vector<std::string>& chosen = kept == 1 ? last : few;
        std::string shown;
        for (const std::string& figure : chosen) shown += "  " + figure;
        const std::size_t used = TextColumns(shown);
        // A name shorter than kShortestName needs just its own width. The test of used against
        // room comes first so that the unsigned subtraction cannot wrap.
        if (used < room && room - used >= std::min(nameWidth, kShortestName))
            return VMiddleEllipsis(name, room - used, ellipsis) + shown;
    }
    // Reached when not even one figure fits beside a shortened name; the line is then simply cut
    // at the end, still below width.
    return FitToColumns(name + "  " + last.front(), width);
}

// Whole seconds, rounded to the nearest, as a wait needs no decimals: 2.6 becomes "3 s".
std::string VFormatWait(double seconds) { return std::to_string(std::lround(seconds < 0 ? 0 : seconds)) + " s"; }

// Makes text from file names, servers or settings fit for a terminal line. Control characters and
// malformed bytes become visible escapes, so a name can neither move the cursor nor break the
// line; other characters are copied byte for byte.
std::string VPrintable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t length = VNextCharacter(text, i, c);
        char escaped[16];
        if (length == 0) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[i]));
            out += escaped;
            // Steps over one byte only, so that a valid character right after a stray byte is
            // still recognized.
            i += 1;
        } else if (VIsControlCharacter(c)) {
            std::snprintf(escaped, sizeof escaped, c < 0x80 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
            i += length;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

// Does the same escaping as VPrintable, but adds quotes and a limit on the length, because a
// server may answer with text of any size in the middle of a sentence.
std::string VQuotedServerWords(const std::string& words) {
    std::string shown = "\"";
    std::size_t characters = 0;
    for (std::size_t i = 0; i < words.size();) {
        // Tested before a character is taken, so words of exactly kLongestServerWords characters
        // get no dots. An escaped character or a malformed byte counts as one, however many
        // columns its escape takes.
        if (characters == kLongestServerWords) {
            shown += "...";
            break;
        }
        const auto [c, length] = DecodeAt(words, i);
        char escaped[16];
        if (length == 0) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(words[i]));
            shown += escaped;
            i += 1;
        } else {
            if (c < 0x80 && IsControl(c)) {
                std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(c));
                shown += escaped;
            } else if (IsControl(c)) {
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                shown += escaped;
            } else {
                shown.append(words, i, length);
            }
            i += length;
        }
        ++characters;
    }
    return shown + "\"";
}

// Chooses the sentence for a failure code, from the server, the connection, TLS or the local file.
// The result has no final stop or code, as callers add VErrorCode or build it into a longer
// sentence. Callers pass host either plain for JSON or through VPrintable for a terminal; here it
// is inserted as it comes.
std::string VCauseInWords(std::uint32_t code, std::uint32_t reply, const std::string& host, std::uint32_t limitSeconds,
                          const std::string& words) {
    namespace E = VFtpError;
    // The server's words go with a refusal; a reply that did not refuse (the 150 before a
    // transfer that then stopped) is not the cause, and its words are left out.
    const bool refused = reply >= 400 && reply <= 599;
    const std::string said = refused ? words : std::string();
    const std::string withReply = WithReply(reply, said);
    // Here the code is itself the server's reply. The words are added only when they belong to
    // that same reply, so the text of another answer is not quoted as the reason.
    if (E::IsServerReply(code))
        return VTr("refused by the server") + WithReply(code, code == reply ? said : std::string());
    switch (code) {
    case E::kLoginFailure:
        return VTr("login refused by the server") + withReply;
    case E::kCannotConnect:
        return VFill(VTr("connection refused by {host}, or the host cannot be reached"), {{"host", host}});
    case E::kNameNotResolved:
        // The host comes as name and port, and a name that was not found has nothing to do with
        // the port: "nas:21" is shown as "nas". Without a colon rfind gives npos and the whole
        // text stays.
        return VFill(VTr("host name not found: {name}"), {{"name", host.substr(0, host.rfind(':'))}});
    case E::kTimeout:
        // Reply 0 means the server had said nothing yet, so the wait was for its greeting, and
        // limitSeconds is used here alone. Callers that pass 0 seconds do so for events after the
        // login.
        if (reply == 0)
            return VFill(VTr("timed out after {seconds} s waiting for the greeting of {host}"),
                         {{"seconds", std::to_string(limitSeconds)}, {"host", host}});
        return VFill(VTr("timed out waiting for the server (its last reply was {reply})"),
                     {{"reply", std::to_string(reply)}});
    case E::kConnectionAborted:
        return VFill(VTr("the connection to {host} was closed"), {{"host", host}});
    case E::kConnectionReset:
        return VFill(VTr("the connection to {host} was reset"), {{"host", host}});
    case E::kExtendedError:
        return VTr("refused by the server");
    case E::kInvalidServerResponse:
        // A reply that answered another command, or that came in no place of the dialogue.
        if (reply == 0) return VTr("the server's reply could not be understood");
        if (words.empty())
            return VFill(VTr("the server's reply could not be understood (reply {reply})"),
                         {{"reply", std::to_string(reply)}});
        return VFill(VTr("the server's reply could not be understood (reply {reply}: {words})"),
                     {{"reply", std::to_string(reply)}, {"words", VQuotedServerWords(words)}});
    case E::kFtpNoPassiveMode:
        return VTr("the server did not open a passive data connection");
    case E::kSecureChannelError:
        return VFill(VTr("the TLS handshake with {host} failed"), {{"host", host}});
    // The closing words tell the user that the login was not sent unencrypted after the refusal.
    case E::kTlsRefused:
        return VTr("the server refused TLS (AUTH TLS or PROT P)") + withReply + "; " +
               VTr("the user and password were not sent in clear");
    case E::kTlsUnavailable:
        return VTr("TLS is not available in this build");
    case E::kInvalidCertificateAuthority:
        return VTr(
            "the server's certificate is not trusted (add its issuer to the system's trust store, "
            "or name a trust store with SSL_CERT_FILE or SSL_CERT_DIR)");
    case E::kCertificateNameInvalid:
        return VTr("the server's certificate was issued for another name");
    case E::kCertificateDateInvalid:
        return VTr("the server's certificate has expired or is not valid yet");
    case E::kUnrecognizedScheme:
        return VTr("the server name names a scheme that is not supported (ftp://, ftpes:// and ftps:// are)");
    case E::kInvalidUrl:
        return VTr(
            "the server name must be a host alone, optionally after ftp://, ftpes:// or ftps:// "
            "(no path, user or port; the port is a setting of its own)");
    case E::kOperationCancelled:
        return VTr("the transfer was cancelled");
    case E::kInternalError:
        return VTr("the FTP client failed");
    case E::kFileNotFound:
        return VTr("no such file");
    case E::kPathNotFound:
        return VTr("a folder of the local path does not exist");
    case E::kAccessDenied:
        return VTr("access denied to the local file (or it is a folder)");
    case E::kInvalidFunction:
        return VTr("not a regular file");
    case E::kHandleEof:
        return VTr("the local file was cut short while it was sent");
    case E::kReadFault:
        return VTr("the local file could not be read");
    case E::kInvalidName:
        return VTr("a setting or name holds a character that cannot be sent");
    case E::kSizeMismatch:
        // A 213 reply is the success answer to SIZE, so together with this code it means that the
        // answer held no usable number. Its words are quoted so the user can see what came
        // instead.
        if (reply == 213)
            return VFill(VTr("the server answered SIZE with {reply}, which is no size: what it stored could not be "
                             "checked"),
                         {{"reply", VQuotedServerWords("213 " + words)}});
        return VTr("the server called the file stored but holds another size than the local file");
    case E::kDigestMismatch:
        // The words are the two digests.
        if (words.empty()) return VTr("the server called the file stored but its digest differs from the local file's");
        return VFill(VTr("the server called the file stored but its digest differs from the local file's ({digests})"),
                     {{"digests", VPrintable(words)}});
    default:
        // A code without a sentence here is still shown by its number. The reply is mentioned only
        // if it was a refusal.
        return VFill(VTr("failure {code}"), {{"code", std::to_string(code)}}) + (refused ? withReply : std::string());
    }
}

// The record thread is started in the body, when the members it uses are already constructed.
// Without it no periodic records are written, which is the case for an interval of 0 or when
// neither text records nor JSON are wanted.
VTransferView::VTransferView(const Options& options, std::FILE* out) : options_(options), out_(out) {
    if (options_.progressSeconds != 0 && (options_.records || options_.json))
        records_ = std::thread([this] { RecordLoop(); });
}

// The thread uses this object's members and a std::thread must not be destroyed while joinable, so
// it is told to end and waited for here.
VTransferView::~VTransferView() {
    if (!records_.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Set under the lock: otherwise RecordLoop could test the flag, miss the change and the
        // notification, and then wait with nobody left to wake it.
        ending_ = true;
    }
    clock_.notify_all();
    records_.join();
}

// The protocol lines are asked for only in verbose mode, the one mode that prints them.
std::uint32_t VTransferView::GetInterests() { return options_.verbose ? kTransferEventsWantTrace : 0; }

// Port 0 is the protocol's own port: 990 for implicit TLS (a server name of ftps://, in any
// case), where the module connects, and 21 otherwise.
std::uint32_t VTransferView::PortUsed() const {
    std::string scheme = server_.substr(0, 7);
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const std::uint32_t defaultPort = scheme == "ftps://" ? 990 : 21;
    return port_ != 0 ? port_ : defaultPort;
}

// Keeps the server name as it was given, including any scheme and without escaping; callers that
// print it to a terminal pass it through VPrintable.
std::string VTransferView::HostPort() const { return server_ + ":" + std::to_string(PortUsed()); }

std::string VTransferView::Where() const {
    std::string where = HostPort();
    const std::string& directory = options_.remoteDirectory;
    // A directory without a leading slash gets one, so "up" and "/up" both read as host:21/up.
    if (!directory.empty()) where += (directory.front() == '/' ? "" : "/") + directory;
    return VPrintable(where);
}

double VTransferView::Elapsed() const {
    // Zero until the first connection is attempted, as began_ holds no start time before that.
    if (!timing_) return 0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
}

// The progress line has no line break at its end, so it must be cleared first or the step would be
// written onto it.
void VTransferView::Step(const std::string& text) {
    if (!options_.verbose) return;
    ClearProgress();
    std::fprintf(stderr, "postencode-host: %s\n", text.c_str());
}

// Does nothing when no progress line stands, so it can be called before any output. The next
// DrawProgress puts the line back.
void VTransferView::ClearProgress() {
    if (!progressShown_) return;
    // With escape sequences the terminal erases to the end of the line by itself. Without them the
    // line is overwritten with as many spaces as the last one had columns, and the cursor returns
    // to the start.
    if (options_.escapes)
        std::fputs("\r\x1b[K", stderr);
    else
        std::fprintf(stderr, "\r%s\r", std::string(progressColumns_, ' ').c_str());
    std::fflush(stderr);
    progressShown_ = false;
}

// Finds a file by its local path, or gives null. The pointer goes into inFlight_, so it is no
// longer valid once a file has been added or removed.
VTransferView::VInFlight* VTransferView::InFlight(const VTransferEvent& event) {
    const std::string local = Utf8(event.localPath);
    for (VInFlight& file : inFlight_) {
        if (file.local == local) return &file;
    }
    return nullptr;
}

// Falls back to the path in the event because a file can fail or be found already there without
// ever having been reported as started.
std::string VTransferView::NameOf(const VTransferEvent& event) {
    if (const VInFlight* file = InFlight(event)) return file->name;
    return Platform::NameOnServer(Utf8(event.localPath));
}

void VTransferView::Landed(const VTransferEvent& event) {
    ClearProgress();
    // The difference from data() turns the pointer back into an index for erase. After this, any
    // pointer obtained from InFlight must not be used, so callers read what they need beforehand.
    if (VInFlight* file = InFlight(event)) inFlight_.erase(inFlight_.begin() + (file - inFlight_.data()));
}

// "episode-01.mp4  3.0 MiB of 6.0 MiB  50 %  12.0 MiB/s  0:01 left", narrower than the
// terminal, so that the carriage return redraws one line. With several files in flight
// (several connections), the first of them "and N more", with their bytes and their rate
// together; under a cap on the rate, the cap after the name.
void VTransferView::DrawProgress() {
    // Nothing is drawn once the last file has landed, which leaves the cleared line empty.
    if (inFlight_.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t sent = 0;
    std::uint64_t total = 0;
    auto began = now;
    for (const VInFlight& file : inFlight_) {
        sent += file.sent;
        // One file of unknown size makes the whole total unknown, and it stays so for the rest of
        // the loop; otherwise the percentage would be too high.
        total = file.total == kTransferSizeUnknown || total == kTransferSizeUnknown ? kTransferSizeUnknown
                                                                                    : total + file.total;
        // The rate is measured from the earliest start among the files still in flight, against
        // the bytes of those same files.
        began = std::min(began, file.began);
    }
    std::string name = VPrintable(inFlight_.front().name);
    if (inFlight_.size() > 1) {
        const std::size_t more = inFlight_.size() - 1;
        name = VFill(VTrN("{name} and {count} more", "{name} and {count} more", more),
                     {{"name", name}, {"count", std::to_string(more)}});
    }
    if (options_.rateLimit != 0)
        name = VFill(VTr("{name} (cap {rate}/s)"), {{"name", name}, {"rate", VFormatBytes(options_.rateLimit)}});
    const double seconds = std::chrono::duration<double>(now - began).count();
    const std::string line = VProgressLine(name, sent, total, seconds, VStandardErrorColumns(), options_.ellipsis);
    if (options_.escapes) {
        // The rest of the line is erased after the text and not before it, so the line does not
        // flicker and a longer predecessor leaves no remains.
        std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    } else {
        // Spaces blank what a longer line before left.
        const std::size_t columns = TextColumns(line);
        // If the last line had 50 columns and this one has 44, six spaces follow. The test before
        // the subtraction keeps the unsigned result from wrapping when the line has grown.
        const std::string blank(progressColumns_ > columns ? progressColumns_ - columns : 0, ' ');
        std::fprintf(stderr, "\r%s%s", line.c_str(), blank.c_str());
        progressColumns_ = columns;
    }
    std::fflush(stderr);
    progressShown_ = true;
}

// Body of the record thread. It holds lock_ except while it waits, so events and records do not
// interleave. An early or spurious wake does no harm, because each file is checked against its own
// due time.
void VTransferView::RecordLoop() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!ending_) {
        const auto now = std::chrono::steady_clock::now();
        auto next = std::chrono::steady_clock::time_point::max();
        for (VInFlight& file : inFlight_) {
            if (now >= file.nextRecord) Record(file, now);
            next = std::min(next, file.nextRecord);
        }
        // Published so that a file that starts meanwhile can tell whether the thread would wake
        // too late for it. With nothing in flight it is the maximum, and any new file then wakes
        // the thread.
        recordsWake_ = next;
        // With files in flight it sleeps until the earliest is due. With none there is no
        // deadline, and it waits for the notification of a new file or of the end.
        if (!inFlight_.empty())
            clock_.wait_until(guard, next);
        else
            clock_.wait(guard);
    }
}

// One line a log can show while a long file is sent: how far it is, at what rate. A client
// that tells no byte count while it sends (the Windows one) leaves the time it has taken.
void VTransferView::Record(VInFlight& file, std::chrono::steady_clock::time_point now) {
    const std::chrono::seconds interval(options_.progressSeconds);
    file.nextRecord += interval;
    // Due times normally move by whole intervals, so small delays do not add up. If the thread is
    // late by more than one interval the missed records are skipped: with 10 seconds, due at 30
    // and running at 47, the next is at 57 and not at 40.
    if (file.nextRecord <= now) file.nextRecord = now + interval;
    const double seconds = std::chrono::duration<double>(now - file.began).count();
    if (options_.json) {
        // bytes: null where the client tells no count while it sends.
        ordered_json event = JsonFileEvent("progress", file.local, file.remote);
        // Until a progress event has come, sent is merely its initial 0 and no measurement, so
        // null is written; the percentage and the rate follow the same rule.
        event["bytes"] = file.counted ? ordered_json(file.sent) : ordered_json();
        event["size"] = JsonSize(file.total);
        event["percent"] = file.counted && file.total != kTransferSizeUnknown
                               ? ordered_json(file.total == 0 ? 100 : file.sent * 100 / file.total)
                               : ordered_json();
        event["seconds"] = JsonSeconds(seconds);
        event["bytes_per_second"] = file.counted ? ordered_json(BytesPerSecond(file.sent, seconds)) : ordered_json();
        WriteJson(out_, event);
    }
    // Text and JSON are separate options, and with both set each record is written twice, to
    // stderr and to out_.
    if (!options_.records) return;
    const std::string name = VPrintable(file.name);
    std::string line;
    if (file.counted) {
        // With npos as the width nothing is dropped or shortened: a log has no columns to keep to.
        line = VProgressLine(name, file.sent, file.total, seconds, std::string::npos, options_.ellipsis);
    } else {
        line = file.total != kTransferSizeUnknown
                   ? VFill(VTr("{name}  {size}, sending for {time} (the FTP client tells the bytes sent only at the "
                               "end)"),
                           {{"name", name}, {"size", VFormatBytes(file.total)}, {"time", Clock(seconds)}})
                   : VFill(VTr("{name}  sending for {time} (the FTP client tells the bytes sent only at the end)"),
                           {{"name", name}, {"time", Clock(seconds)}});
    }
    std::fprintf(stderr, "postencode-host: %s\n", line.c_str());
    std::fflush(stderr);
}

// Takes each event under lock_, updates the state and writes whatever the options ask for. The
// server and port from the opening event are used in later messages, so that event has to come
// first. The answer is V_OK in each case, so reporting does not fail the transfer.
VResult VTransferView::OnTransferEvent(const VTransferEvent* event) {
    // The size test refuses an event structure smaller than the one this code reads, whose last
    // fields would not be there. Testing frozen_ before locking lets a late event return without
    // waiting for the lock.
    if (event == nullptr || event->size < sizeof(VTransferEvent) || frozen_) return V_OK;
    std::lock_guard<std::mutex> guard(lock_);
    // Tested again because Freeze takes no lock and may have been called while this event was
    // waiting for it.
    if (frozen_) return V_OK;
    switch (event->kind) {
    case kTransferConnectionOpening:
        server_ = Utf8(event->server);
        port_ = event->port;
        // A connection that is opened again starts afresh: an earlier note that sizes cannot be
        // checked on it no longer holds.
        sizeUnchecked_.erase(std::remove(sizeUnchecked_.begin(), sizeUnchecked_.end(), event->connection),
                             sizeUnchecked_.end());
        // The clock starts with the first connection only, so the duration in the summary also
        // covers later connections and reconnects.
        if (!timing_) {
            began_ = std::chrono::steady_clock::now();
            timing_ = true;
        }
        Step(VFill(VTr("connecting to {host}"), {{"host", VPrintable(HostPort())}}));
        break;
    case kTransferConnectionOpened:
        // Not taken back when the connection closes: Finish and Interrupted use it to tell whether
        // there was a session to sum up.
        connected_ = true;
        Step(VTr("connected and logged in"));
        break;
    case kTransferConnectionFailed:
        connectionFailed_ = true;
        failureCode_ = event->code;
        failureReply_ = event->reply;
        failureWords_ = Utf8(event->text);
        // The cause is kept in two forms: this one with the plain host for JSON, and
        // connectionCause_ with the host escaped and the code added, which Finish prints on
        // stderr.
        failureCause_ = VCauseInWords(event->code, event->reply, HostPort(), event->limitSeconds, failureWords_);
        connectionCause_ =
            VCauseInWords(event->code, event->reply, VPrintable(HostPort()), event->limitSeconds, failureWords_) + " " +
            VErrorCode(event->code);
        if (options_.json) {
            ordered_json json = JsonEvent("connection_failed");
            json["server"] = server_;
            json["port"] = PortUsed();
            AddJsonFailure(json, event->code, failureCause_, event->reply, failureWords_);
            WriteJson(out_, json);
        }
        break;
    case kTransferFileStarted: {
        const std::string local = Utf8(event->localPath);
        VInFlight* file = InFlight(*event);
        // A file that is reported as started again keeps its single entry, which is reset below; a
        // second one would count it twice in the progress line.
        if (file == nullptr) {
            inFlight_.emplace_back();
            file = &inFlight_.back();
        }
        file->name = Platform::NameOnServer(local);  // the platform's separator, as the module's
        file->local = local;
        file->remote = Utf8(event->remotePath);
        file->connection = event->connection;
        file->failedAttempts = 0;
        file->began = std::chrono::steady_clock::now();
        file->sent = 0;
        file->total = event->total;
        // Stays false until the first progress event, which tells a client that reports no bytes
        // apart from a file of which nothing has been sent yet.
        file->counted = false;
        file->nextRecord = file->began + std::chrono::seconds(options_.progressSeconds);
        // The thread is woken only if it would otherwise sleep past this file's first record. If
        // it wakes earlier anyway, it finds the new file by itself.
        if (file->nextRecord < recordsWake_) clock_.notify_all();
        Step(VFill(VTr("sending {local} as {remote}"),
                   {{"local", VPrintable(local)}, {"remote", VPrintable(file->remote)}}) +
             (event->total != kTransferSizeUnknown ? " (" + VFormatBytes(event->total) + ")" : std::string()));
        if (options_.json) {
            ordered_json json = JsonFileEvent("file_started", file->local, file->remote);
            json["size"] = JsonSize(event->total);
            WriteJson(out_, json);
        }
        if (options_.progress) DrawProgress();
        break;
    }
    case kTransferFileProgress:
        // Progress for a file that is not in flight changes nothing, but the line is redrawn in
        // either case.
        if (VInFlight* file = InFlight(*event)) {
            file->sent = event->bytes;
            file->total = event->total;
            file->counted = true;
        }
        if (options_.progress) DrawProgress();
        break;
    case kTransferAttemptFailed: {
        VInFlight* file = InFlight(*event);
        // Keeps the highest number of a failed attempt, from which the done event works out how
        // many attempts were needed.
        if (file != nullptr) file->failedAttempts = std::max(file->failedAttempts, event->attempt);
        // A flag other than 0 means that another attempt follows. The file stays in flight, since
        // the final outcome comes as an event of its own.
        Step(VFill(event->flag ? VTr("attempt {attempt} failed: {cause}, trying again")
                               : VTr("attempt {attempt} failed: {cause}"),
                   {{"attempt", std::to_string(event->attempt)},
                    {"cause", VCauseInWords(event->code, event->reply, VPrintable(HostPort()), 0, Utf8(event->text)) +
                                  " " + VErrorCode(event->code)}}));
        if (options_.json) {
            const std::string words = Utf8(event->text);
            ordered_json json = JsonFileEvent("attempt_failed", Utf8(event->localPath), Utf8(event->remotePath));
            json["attempt"] = event->attempt;
            AddJsonFailure(json, event->code, VCauseInWords(event->code, event->reply, HostPort(), 0, words),
                           event->reply, words);
            json["retrying"] = event->flag != 0;
            WriteJson(out_, json);
        }
        break;
    }
    case kTransferRetryWaiting: {
        // A wait is never silent: the run would seem to hang for up to a minute.
        if (options_.causes) {
            // This message goes out under the causes option, not just in verbose mode. The
            // server's words are left out to keep it short, as the attempt's own event has carried
            // them.
            ClearProgress();
            const std::string line =
                VFill(VTr("waiting {seconds} before attempt {attempt} of {name}: {cause}"),
                      {{"seconds", VFormatWait(event->seconds)},
                       {"attempt", std::to_string(event->attempt)},
                       {"name", VPrintable(NameOf(*event))},
                       {"cause", VCauseInWords(event->code, event->reply, VPrintable(HostPort()), 0) + " " +
                                     VErrorCode(event->code)}});
            std::fprintf(stderr, "postencode-host: %s\n", line.c_str());
        }
        if (options_.json) {
            ordered_json json = JsonFileEvent("retry_wait", Utf8(event->localPath), Utf8(event->remotePath));
            json["attempt"] = event->attempt;
            json["seconds"] = JsonSeconds(event->seconds);
            WriteJson(out_, json);
        }
        break;
    }
    case kTransferFileDone: {
        const VInFlight* file = InFlight(*event);
        const std::string name = NameOf(*event);
        // Must be read before Landed, which removes the entry and leaves the pointer invalid. If
        // attempts 1 and 2 failed, this gives 3; a file with no entry counts as sent at the first
        // attempt.
        const std::uint32_t attempts = (file != nullptr ? file->failedAttempts : 0) + 1;
        const std::uint32_t connection = file != nullptr ? file->connection : event->connection;
        Landed(*event);
        ++done_;
        bytesDone_ += event->bytes;
        if (options_.results) {
            // The check the file passed, "sha-256" or "size"; nothing when none was made.
            const std::string check = event->text != nullptr ? "  " + VPrintable(Utf8(event->text)) : std::string();
            std::fprintf(out_, "%s -> %s  %s  %s  %s%s\n", VPrintable(name).c_str(),
                         VPrintable(Utf8(event->remotePath)).c_str(), VFormatBytes(event->bytes).c_str(),
                         VFormatSeconds(event->seconds).c_str(), VFormatRate(event->bytes, event->seconds).c_str(),
                         check.c_str());
            std::fflush(out_);
        }
        if (options_.json) {
            // checked: the server told the size it holds, and it is the file's.
            ordered_json json = JsonFileEvent("file_done", Utf8(event->localPath), Utf8(event->remotePath));
            json["bytes"] = event->bytes;
            json["seconds"] = JsonSeconds(event->seconds);
            json["bytes_per_second"] = BytesPerSecond(event->bytes, event->seconds);
            // True unless the connection that carried the file has reported that its server tells
            // no sizes.
            json["checked"] =
                std::find(sizeUnchecked_.begin(), sizeUnchecked_.end(), connection) == sizeUnchecked_.end();
            json["attempts"] = attempts;
            json["check"] = event->text != nullptr ? ordered_json(Utf8(event->text)) : ordered_json();
            WriteJson(out_, json);
        }
        // Landed cleared the line; drawing it again shows the files that remain, or nothing if
        // this was the last.
        if (options_.progress) DrawProgress();
        break;
    }
    case kTransferFileAlreadyThere: {
        const std::string name = NameOf(*event);
        Landed(*event);
        // The file counts as done, but its bytes are not added to bytesDone_: nothing was sent,
        // and the summary's size covers what this run transferred.
        ++done_;
        if (options_.results) {
            // The check's name ("size", "sha-256") as verify and --json name it.
            const std::string there = VFill(VTr("already there ({check})"), {{"check", VPrintable(Utf8(event->text))}});
            std::fprintf(out_, "%s -> %s  %s  %s\n", VPrintable(name).c_str(),
                         VPrintable(Utf8(event->remotePath)).c_str(), VFormatBytes(event->bytes).c_str(),
                         there.c_str());
            std::fflush(out_);
        }
        if (options_.json) {
            ordered_json json = JsonFileEvent("already_there", Utf8(event->localPath), Utf8(event->remotePath));
            json["bytes"] = event->bytes;
            json["check"] = Utf8(event->text);
            WriteJson(out_, json);
        }
        if (options_.progress) DrawProgress();
        break;
    }
    case kTransferDigestUnavailable:
        // Reported as a cause and not as a failure: the upload goes on with the weaker check by
        // size.
        if (options_.causes) {
            ClearProgress();
            std::string commands = "HASH, XSHA256, XSHA512, XSHA1, XMD5, XCRC";
            if (event->reply != 0)
                commands += ": " + VFill(VTr("reply {reply}"), {{"reply", std::to_string(event->reply)}});
            const std::string line =
                VFill(VTr("the server offers no digest of its files ({commands}); they are checked by their sizes"),
                      {{"commands", commands}});
            std::fprintf(stderr, "postencode-host: %s\n", line.c_str());
        }
        if (options_.json) {
            ordered_json json = JsonEvent("no_digest");
            json["reply"] = event->reply != 0 ? ordered_json(event->reply) : ordered_json();
            WriteJson(out_, json);
        }
        break;
    case kTransferFilePublished:
        Step(VFill(event->flag ? VTr("renamed {temporary} to {remote}, after deleting the file of that name, which "
                                     "the server would not rename onto")
                               : VTr("renamed {temporary} to {remote}"),
                   {{"temporary", VPrintable(Utf8(event->text))}, {"remote", VPrintable(Utf8(event->remotePath))}}));
        break;
    case kTransferTemporaryLeft:
        if (event->flag == kTransferTemporaryRemoved) {
            // A temporary file that was removed is of interest in verbose mode only, while one
            // that stays on the server is reported under causes, because the user may come across
            // it.
            Step(VFill(VTr("removed {temporary}"), {{"temporary", VPrintable(Utf8(event->text))}}));
        } else if (options_.causes) {
            ClearProgress();
            const std::string line =
                VFill(event->flag == kTransferTemporaryKept
                          ? VTr("{temporary} is left on the server: the next run goes on from it, its digest "
                                "checking the whole file")
                          : VTr("{temporary} is left on the server: it could not be removed"),
                      {{"temporary", VPrintable(Utf8(event->text))}});
            std::fprintf(stderr, "postencode-host: %s\n", line.c_str());
        }
        break;
    case kTransferFileFailed: {
        const std::string shown = NameOf(*event);
        Landed(*event);
        // No attempt was made: the file was refused before any of it was sent (a name that
        // cannot be sent, a connection already lost).
        // The Test button's file is the module's own: the user is told of the test upload.
        const std::string name = options_.connectionTest ? std::string(VTr("the test upload")) : VPrintable(shown);
        const std::string words = Utf8(event->text);
        const std::string inWords =
            VCauseInWords(event->code, event->reply, VPrintable(HostPort()), 0, words) + " " + VErrorCode(event->code);
        // Kept for Finish, which prints all failures together at the end. Attempt 0 marks a file
        // that failed before sending began, for which a count of attempts would make no sense.
        failures_.push_back(
            event->attempt == 0
                ? VFill(VTr("{name} failed before it was sent: {cause}"), {{"name", name}, {"cause", inWords}})
                : VFill(VTr("{name} failed after {attempts}: {cause}"),
                        {{"name", name}, {"attempts", Attempts(event->attempt)}, {"cause", inWords}}));
        // Built a second time with the plain host for JSON and the summary; the wording above is
        // escaped for the terminal and carries the code.
        const std::string cause = VCauseInWords(event->code, event->reply, HostPort(), 0, words);
        // The run's failure is its first one.
        if (failures_.size() == 1) {
            failureCode_ = event->code;
            failureReply_ = event->reply;
            failureWords_ = words;
            failureCause_ = cause;
        }
        if (options_.json) {
            ordered_json json = JsonFileEvent("file_failed", Utf8(event->localPath), Utf8(event->remotePath));
            json["attempts"] = event->attempt;
            AddJsonFailure(json, event->code, cause, event->reply, words);
            WriteJson(out_, json);
        }
        if (options_.progress) DrawProgress();
        break;
    }
    case kTransferFileNotStarted:
        // After the run's first failure: a file (or a whole folder) it never began.
        ++notSent_;
        if (options_.results) {
            ClearProgress();
            const std::string line =
                VFill(event->flag ? VTr("{name} -> {remote}  not sent (a folder, none of it begun)")
                                  : VTr("{name} -> {remote}  not sent"),
                      {{"name", VPrintable(Platform::NameOnServer(Utf8(event->localPath)))},
                       {"remote", VPrintable(Utf8(event->remotePath))}});
            std::fprintf(out_, "%s\n", line.c_str());
            std::fflush(out_);
        }
        if (options_.json) {
            ordered_json json = JsonFileEvent("not_sent", Utf8(event->localPath), Utf8(event->remotePath));
            json["folder"] = event->flag != 0;
            WriteJson(out_, json);
        }
        break;
    case kTransferConnectionsRefused: {
        const std::string words = Utf8(event->text);
        if (options_.causes) {
            ClearProgress();
            const std::string line =
                VFill(VTr("the server took {took} of the {asked} connections asked for, and the files went over those; "
                          "it refused the next: {cause}"),
                      {{"took", std::to_string(event->attempt)},
                       {"asked", std::to_string(event->total)},
                       {"cause", VCauseInWords(event->code, event->reply, VPrintable(HostPort()), 0, words) + " " +
                                     VErrorCode(event->code)}});
            std::fprintf(stderr, "postencode-host: %s\n", line.c_str());
        }
        if (options_.json) {
            ordered_json json = JsonEvent("connections_refused");
            json["connections"] = event->attempt;
            json["asked"] = event->total;
            AddJsonFailure(json, event->code, VCauseInWords(event->code, event->reply, HostPort(), 0, words),
                           event->reply, words);
            WriteJson(out_, json);
        }
        break;
    }
    case kTransferFileTrashed: {
        const std::string local = VPrintable(Utf8(event->localPath));
        if (options_.json) {
            ordered_json json = JsonEvent("trashed");
            json["local"] = Utf8(event->localPath);
            json["in_trash"] = event->flag != 0;
            WriteJson(out_, json);
        }
        // Success is shown in verbose mode only, but a file that could not be moved is reported
        // under causes, since it is still in its place although it was uploaded.
        if (event->flag)
            Step(VFill(VTr("moved {path} to the trash"), {{"path", local}}));
        else if (options_.causes) {
            ClearProgress();
            std::fprintf(
                stderr, "postencode-host: %s\n",
                VFill(VTr("{path} was uploaded but could not be moved to the trash"), {{"path", local}}).c_str());
        }
        break;
    }
    case kTransferConnectionClosed:
        Step(VTr("connection closed"));
        break;
    case kTransferFileResumed:
        Step(VFill(VTr("going on with {name} from byte {byte}, which the server has already"),
                   {{"name", VPrintable(NameOf(*event))}, {"byte", VCount(event->bytes)}}));
        break;
    case kTransferFileFromStart:
        Step(VFill(VTr("sending {name} again from its first byte: {why}"),
                   {{"name", VPrintable(NameOf(*event))}, {"why", FromStartWords(*event)}}));
        break;
    case kTransferTestFolderUnusable:
        // Only stored here; Finish prints it once the run is over.
        testFolderCause_ = TestFolderWords(*event);
        break;
    case kTransferSizeUnchecked:
        // Remembered per connection, so that files sent over it are given as not checked in their
        // JSON event.
        sizeUnchecked_.push_back(event->connection);
        Step(VTr("the server does not tell file sizes: what it stores is not checked against the local sizes"));
        break;
    case kTransferDirectoryReady:
        Step(VFill(event->flag ? VTr("folder {folder} is there already") : VTr("folder {folder} made"),
                   {{"folder", VPrintable(Utf8(event->remotePath))}}));
        break;
    case kTransferEntrySkipped:
        if (options_.json) {
            ordered_json json = JsonEvent("skipped");
            json["local"] = Utf8(event->localPath);
            json["reason"] = event->flag == 1 ? "symbolic link" : "special file";
            WriteJson(out_, json);
        }
        // A file of a folder that is not sent is never passed over in silence.
        if (options_.causes) {
            ClearProgress();
            std::fprintf(stderr, "postencode-host: %s\n",
                         VFill(event->flag == 1 ? VTr("{path} is not sent: a symbolic link")
                                                : VTr("{path} is not sent: not a regular file"),
                               {{"path", VPrintable(Utf8(event->localPath))}})
                             .c_str());
        }
        break;
    case kTransferProtocolSent:
    case kTransferProtocolReceived:
        // The arrows follow the direction of the protocol line, ">" to the server and "<" from it.
        // The text is escaped because it comes partly from the server.
        if (options_.verbose) {
            ClearProgress();
            std::fprintf(stderr, "%s %s\n", event->kind == kTransferProtocolSent ? ">" : "<",
                         VPrintable(Utf8(event->text)).c_str());
        }
        break;
    default:
        break;  // an event of a later module
    }
    return V_OK;
}

// With 2 done of 3 given the text begins "2 of 3 files"; if all are done, or files is 0 because no
// number is known, just the count is shown. Both callers hold lock_.
std::string VTransferView::Summary(std::size_t files) const {
    const std::string count = files != 0 && done_ != files
                                  ? VFill(VTrN("{done} of {files} file", "{done} of {files} files", files),
                                          {{"done", VCount(done_)}, {"files", VCount(files)}})
                                  : VFill(VTrN("{count} file", "{count} files", done_), {{"count", VCount(done_)}});
    return VFill(VTr("{files}, {size} in {seconds} to {where}"), {{"files", count},
                                                                  {"size", VFormatBytes(bytesDone_)},
                                                                  {"seconds", VFormatSeconds(Elapsed())},
                                                                  {"where", Where()}});
}

// The last JSON object of a run, written both after a normal end and after an interrupt. The keys
// are the same in each case, with null for what does not apply, so a reader need not test for
// missing ones.
void VTransferView::JsonSummary(std::size_t files, bool succeeded, bool interrupted) const {
    ordered_json json = JsonEvent("summary");
    json["command"] = options_.command;
    json["ok"] = succeeded && !interrupted;
    json["interrupted"] = interrupted;
    json["files_done"] = done_;
    json["files_given"] = files != 0 ? ordered_json(files) : ordered_json();
    json["bytes"] = bytesDone_;
    json["seconds"] = JsonSeconds(Elapsed());
    json["server"] = server_;
    // Before the first connection event no server or port has been received, so the port is null
    // rather than the default.
    json["port"] = timing_ ? ordered_json(PortUsed()) : ordered_json();
    json["dir"] = options_.remoteDirectory;
    // File failures and a failed connection share the failure fields, which hold meaningful values
    // only when one of the two has occurred.
    const bool failed = connectionFailed_ || !failures_.empty();
    json["code"] = failed ? ordered_json(failureCode_) : ordered_json();
    json["cause"] = failed ? ordered_json(failureCause_) : ordered_json();
    json["reply"] = failed ? JsonReply(failureReply_) : ordered_json();
    json["reply_text"] = failed ? JsonWords(failureWords_) : ordered_json();
    json["files_not_sent"] = notSent_;
    WriteJson(out_, json);
}

void VTransferView::Finish(std::size_t files, bool succeeded) {
    std::lock_guard<std::mutex> guard(lock_);
    ClearProgress();
    if (options_.json) JsonSummary(files, succeeded, false);
    // A connection that failed has one cause to report, and a summary of files would add nothing,
    // so the text output ends here. The JSON summary has already been written above.
    if (connectionFailed_) {
        if (options_.causes) std::fprintf(stderr, "postencode-host: %s\n", connectionCause_.c_str());
        return;
    }
    if (!testFolderCause_.empty() && options_.causes)
        std::fprintf(stderr, "postencode-host: %s\n", testFolderCause_.c_str());
    // Without a session there is nothing to sum up in text.
    if (!connected_) return;
    if (options_.results) {
        std::string line = Summary(files);
        // All failures and the number of files not sent go into the same line as the summary,
        // separated by semicolons.
        for (const std::string& failure : failures_) line += "; " + failure;
        if (notSent_ != 0)
            line += "; " + VFill(VTrN("{count} not sent", "{count} not sent", notSent_), {{"count", VCount(notSent_)}});
        std::fprintf(out_, "%s\n", line.c_str());
        std::fflush(out_);
    } else if (options_.causes) {
        // Without result lines the failures would otherwise go unmentioned, so they are written to
        // stderr one by one.
        for (const std::string& failure : failures_) std::fprintf(stderr, "postencode-host: %s\n", failure.c_str());
    }
}

// Takes no lock, so it cannot be held up by an event that is busy writing. Events arriving later
// are dropped, but one that has already passed the second test still finishes.
void VTransferView::Freeze() { frozen_ = true; }

// Writes the summary of an unfinished run. It reads the counts and the files in flight as the last
// event left them, so it needs the same lock as the events.
void VTransferView::Interrupted(std::size_t files) {
    // An event that is stuck writing to a blocked output must not keep the program alive:
    // the lock is tried for a second at most. (try_lock in steps rather than a timed lock,
    // which ThreadSanitizer's runtime here does not see as taken.)
    std::unique_lock<std::mutex> guard(lock_, std::defer_lock);
    for (int tries = 0; !guard.try_lock(); ++tries) {
        // 100 waits of 10 ms make about one second. After that it returns without a summary, as
        // reading the state without the lock would race with the event that holds it.
        if (tries == 100) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ClearProgress();
    if (options_.json) JsonSummary(files, false, true);
    if (!options_.results) return;
    // JSON has already been written at this point; the text form says outright that nothing was
    // sent instead of giving a summary of zeros.
    if (!connected_) {
        std::fprintf(out_, "%s\n", VTr("interrupted before the connection was made: nothing was sent"));
        std::fflush(out_);
        return;
    }
    std::string line = VFill(VTr("interrupted: {summary}"), {{"summary", Summary(files)}});
    // Names the files that were under way, because the counts in the summary cover finished files
    // only and a part of these may already be on the server.
    if (!inFlight_.empty()) {
        std::string names;
        for (const VInFlight& file : inFlight_) names += (names.empty() ? "" : ", ") + VPrintable(file.name);
        line += "; " +
                VFill(VTrN("{names} was being sent", "{names} were being sent", inFlight_.size()), {{"names", names}});
    }
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

}  // namespace Marigold::Cli
