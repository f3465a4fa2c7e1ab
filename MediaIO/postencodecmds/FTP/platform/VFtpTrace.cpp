// Generic code only: what every platform's client does to a protocol line before a trace
// or a report may show it, and how it reads the lines of a reply.
#include <cctype>
#include <charconv>

#include "VFtpClient.h"

namespace Marigold {

namespace {

constexpr char kMask[] = "****";

// The password wherever it stands in the line. Every occurrence goes, so that a server
// that echoes it back ("530 Login incorrect: hunter2") shows none of it.
void MaskEveryOccurrence(std::string& line, const std::string& password) {
    if (password.empty()) return;
    for (std::size_t at = line.find(password); at != std::string::npos; at = line.find(password, at)) {
        line.replace(at, password.size(), kMask);
        at += sizeof kMask - 1;
    }
}

// The longest start of text of at most limit bytes that does not end inside a UTF-8
// character.
std::string CutToBytes(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void VMaskProtocolLine(std::string& line, const std::string& password) {
    constexpr char kVerb[] = "PASS";
    constexpr std::size_t kVerbLength = sizeof kVerb - 1;
    bool passCommand = line.size() >= kVerbLength;
    for (std::size_t i = 0; passCommand && i < kVerbLength; ++i)
        passCommand = std::toupper(static_cast<unsigned char>(line[i])) == kVerb[i];
    if (passCommand) {
        // Whatever follows the verb goes, a separator other than one space included: no FTP
        // command but PASS begins with these four letters.
        line.resize(kVerbLength);
        line += " ";
        line += kMask;
        return;
    }
    MaskEveryOccurrence(line, password);
}

std::uint32_t VFinalReplyCode(const std::string& line) {
    if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) return 0;
    if (line.size() > 3 && line[3] != ' ') return 0;
    const auto code = static_cast<std::uint32_t>((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'));
    return code >= 100 ? code : 0;
}

std::string VReplyWords(const std::string& line, const std::string& password) {
    if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) return std::string();
    std::string words = line.size() > 4 ? line.substr(4) : std::string();
    MaskEveryOccurrence(words, password);
    return CutToBytes(words, kLongestReplyText);
}

std::optional<std::uint64_t> VSizeInReply(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && text[begin] == ' ') ++begin;
    while (end > begin && text[end - 1] == ' ') --end;
    if (begin == end) return std::nullopt;
    for (std::size_t i = begin; i < end; ++i)
        if (!IsDigit(text[i])) return std::nullopt;
    std::uint64_t value = 0;
    const auto parsed = std::from_chars(text.data() + begin, text.data() + end, value);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + end) return std::nullopt;
    return value;
}

}  // namespace Marigold
