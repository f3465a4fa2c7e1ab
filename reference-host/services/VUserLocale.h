// What the user's locale asks of the host's texts: the languages of its messages, in order
// of preference, and how its numbers are written. Each platform has its twin
// (posix/UserLocale.cpp: the environment; windows/UserLocale.cpp: the user's settings).
#pragma once

#include <string>
#include <vector>

namespace Marigold::Host {

// The languages in which the user reads messages, most wanted first, as a locale names
// them ("fr_FR.UTF-8", "de"); empty for English (the C locale).
std::vector<std::string> VUserLanguages();

// How the user's locale writes a number with a fraction and a large count.
struct VNumberForm {
    std::string decimal = ".";  // between the whole part and the fraction
    std::string grouping;       // between groups of three digits; empty: none
};
VNumberForm VUserNumberForm();

}  // namespace Marigold::Host
