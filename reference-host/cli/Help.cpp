#include "Help.h"

#include <algorithm>
#include <sstream>

#include "Terminal.h"
#include "Translate.h"

namespace Marigold::Cli {

namespace {

constexpr std::size_t kNarrowest = 40;

// Columns of a UTF-8 text: one per character (the help texts hold no wide characters).
std::size_t Columns(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The bytes of the start of a word that fits in room columns: up to and with its last
// '/' that fits (a path breaks between its folders), else as many characters as fit.
std::size_t WordCut(const std::string& word, std::size_t room) {
    std::size_t bytes = 0, columns = 0, slash = 0;
    while (bytes < word.size() && columns < room) {
        std::size_t next = bytes + 1;
        while (next < word.size() && (static_cast<unsigned char>(word[next]) & 0xC0) == 0x80) ++next;
        if (word[bytes] == '/') slash = next;
        bytes = next;
        ++columns;
    }
    return slash != 0 ? slash : std::max<std::size_t>(bytes, 1);
}

// Wraps one line of text (no line feed in it).
void WrapLine(const std::string& line, std::size_t width, std::size_t indent, bool indentFirst, std::string& out) {
    if (line.find_first_not_of(' ') == std::string::npos) {
        out += "\n";  // an empty line stays empty, without a margin
        return;
    }
    const std::string margin(indent, ' ');
    const std::size_t room = width > indent ? width - indent : 1;
    std::istringstream words(line);
    std::string word, current = indentFirst ? margin : std::string();
    bool empty = true;  // no word on the current line yet
    while (words >> word) {
        if (!empty && Columns(current) + 1 + Columns(word) > width) {
            out += current + "\n";
            current = margin;
            empty = true;
        }
        // A word wider than a whole line is cut where it must be.
        while (empty && Columns(current) + Columns(word) > width && Columns(word) > room) {
            const std::size_t cut = WordCut(word, width > Columns(current) ? width - Columns(current) : 1);
            out += current + word.substr(0, cut) + "\n";
            word.erase(0, cut);
            current = margin;
        }
        current += (empty ? "" : " ") + word;
        empty = false;
    }
    out += current + "\n";
}

}  // namespace

std::size_t VHelpWidth() {
    const std::size_t columns = VStandardOutputIsTerminal() ? VStandardOutputColumns() : 80;
    return std::max(columns, kNarrowest);
}

std::string VWrapText(const std::string& source, std::size_t width, std::size_t indent, bool indentFirst) {
    // One line feed at the end ends the last line; the result always ends with one.
    const std::string text = !source.empty() && source.back() == '\n' ? source.substr(0, source.size() - 1) : source;
    std::string out;
    std::size_t start = 0;
    bool first = true;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        WrapLine(text.substr(start, end == std::string::npos ? std::string::npos : end - start), width, indent,
                 indentFirst || !first, out);
        if (end == std::string::npos) break;
        start = end + 1;
        first = false;
    }
    return out;
}

std::string VHelpEntry(const std::string& name, const std::string& text, std::size_t width, std::size_t column) {
    const std::string head = "  " + name;
    if (text.empty()) return head + "\n";
    // Two spaces at least between the name and its text.
    if (Columns(head) + 2 <= column) {
        const std::string body = VWrapText(text, width, column, true);
        return head + body.substr(Columns(head));
    }
    return head + "\n" + VWrapText(text, width, column, true);
}

VHelpFormatter::VHelpFormatter(std::size_t width)
    : width_(width), column_(width >= 72 ? 28 : std::max<std::size_t>(16, width / 3)) {
    column_width(column_);
    // CLI11's words in the help, in the user's language.
    label("Usage", VTr("Usage"));
    label("OPTIONS", VTr("OPTIONS"));
    label("SUBCOMMAND", VTrC("the one command a usage line names", "SUBCOMMAND"));
    label("SUBCOMMANDS", VTr("SUBCOMMANDS"));
    label("Positionals", VTr("Positionals"));
    label("REQUIRED", VTr("REQUIRED"));
}

std::string VHelpFormatter::make_option(const CLI::Option* option, bool positional) const {
    return VHelpEntry(make_option_name(option, positional) + make_option_opts(option), make_option_desc(option), width_,
                      column_);
}

std::string VHelpFormatter::make_option_opts(const CLI::Option* option) const {
    std::string opts;
    if (option->get_type_size() != 0) {
        if (!option->get_type_name().empty()) opts += " " + option->get_type_name();
        if (option->get_expected_max() == CLI::detail::expected_max_vector_size) opts += " ...";
    }
    return opts;
}

std::string VHelpFormatter::make_subcommand(const CLI::App* command) const {
    return VHelpEntry(command->get_display_name(true), command->get_description(), width_, column_);
}

std::string VHelpFormatter::make_usage(const CLI::App* app, std::string name) const {
    return VWrapText(CLI::Formatter::make_usage(app, std::move(name)), width_, 4, false);
}

std::string VHelpFormatter::make_description(const CLI::App* app) const {
    const std::string description = app->get_description();
    return description.empty() ? std::string() : VWrapText(description, width_, 0, false);
}

// A footer's lines that start with a space are entries laid out already (VHelpEntry);
// the others are paragraphs, wrapped here.
std::string VHelpFormatter::make_footer(const CLI::App* app) const {
    const std::string footer = app->get_footer();
    std::string out;
    std::size_t start = 0;
    while (start < footer.size()) {
        std::size_t end = footer.find('\n', start);
        if (end == std::string::npos) end = footer.size();
        const std::string line = footer.substr(start, end - start);
        out += !line.empty() && line.front() == ' ' ? line + "\n" : VWrapText(line, width_, 0, false);
        start = end + 1;
    }
    return out;
}

}  // namespace Marigold::Cli
