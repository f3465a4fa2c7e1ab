// The help texts of postencode-host as a person reads them: each option's or command's name
// in a column of its own and its text beside it, wrapped at the terminal's width, so that a
// name never runs into its text.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <string>

namespace Marigold::Cli {

// The width that help is wrapped at: the terminal's columns when standard output is one,
// otherwise 80; never narrower than 40.
std::size_t VHelpWidth();

// Text as lines of at most width columns, broken at spaces; each line after the first (and
// the first too when indentFirst) starts with indent spaces. A line feed in the text starts
// a new line. A word longer than a line is cut, after a '/' where it has one.
std::string VWrapText(const std::string& text, std::size_t width, std::size_t indent, bool indentFirst);

// One entry of a list: "  NAME" and TEXT from the column on, wrapped; when the name reaches
// into the column, the text starts on the next line.
std::string VHelpEntry(const std::string& name, const std::string& text, std::size_t width, std::size_t column);

// CLI11's formatter with the entries of VHelpEntry. An option's name shows its value's
// name only; what an option excludes is said in its text, where a person reads it.
class VHelpFormatter final : public CLI::Formatter {
public:
    explicit VHelpFormatter(std::size_t width);
    std::size_t Width() const { return width_; }
    std::size_t Column() const { return column_; }

    std::string make_option(const CLI::Option* option, bool positional) const override;
    std::string make_option_opts(const CLI::Option* option) const override;
    std::string make_subcommand(const CLI::App* command) const override;
    std::string make_usage(const CLI::App* app, std::string name) const override;
    std::string make_description(const CLI::App* app) const override;
    std::string make_footer(const CLI::App* app) const override;

private:
    std::size_t width_;
    std::size_t column_;
};

}  // namespace Marigold::Cli
