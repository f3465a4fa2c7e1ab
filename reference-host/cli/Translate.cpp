/*
 * Keeps the texts and the number form of the whole process and answers lookups and number
 * formatting from them. VUseTranslations fills the three globals, and the other functions only
 * read them, without a lock. A line is usually looked up in the host's domain first, and VFill
 * then puts in its values, numbers among them already written by VDecimal or VCount.
 */
#include "Translate.h"

#include <algorithm>
#include <cstdio>

#include "ModuleHost.h"
#include "services/VMessageCatalogue.h"
#include "services/VUserLocale.h"

namespace Marigold::Cli {

namespace {

constexpr char kHostDomain[] = "postencode-host";
constexpr char kModuleDomain[] = "ftp-postencode";

// Set once, in VUseTranslations, before any other thread runs; read only after.
Host::VTextDomain gHostTexts;
// Starts as an empty domain rather than null, so VModuleTexts has an object to hand out even
// before VUseTranslations runs.
std::shared_ptr<const Host::VTextDomain> gModuleTexts = std::make_shared<Host::VTextDomain>();
Host::VNumberForm gNumbers;

}  // namespace

void VUseTranslations(bool translate) {
    const std::string directory = VCatalogueDirectory();
    std::vector<std::string> languages = translate ? Host::VUserLanguages() : std::vector<std::string>();
    // Built before "en" is appended below, so the host's domain is asked for the user's languages
    // alone, and for none when translate is false.
    gHostTexts = directory.empty() ? Host::VTextDomain() : Host::VTextDomain(directory, kHostDomain, languages);
    // The "en" catalogue comes last: it holds only where this platform's English differs
    // from the module's, and a platform that needs none has none.
    languages.push_back("en");
    gModuleTexts = std::make_shared<Host::VTextDomain>(
        directory.empty() ? Host::VTextDomain() : Host::VTextDomain(directory, kModuleDomain, languages));
    gNumbers = translate ? Host::VUserNumberForm() : Host::VNumberForm();
}

bool VTranslating() { return !gHostTexts.Empty(); }

std::shared_ptr<const Host::VTextDomain> VModuleTexts() { return gModuleTexts; }

const char* VTr(const char* english) { return gHostTexts.Text(english); }

const char* VTrN(const char* singular, const char* plural, unsigned long n) {
    return gHostTexts.Plural(singular, plural, n);
}

const char* VTrC(const char* context, const char* english) { return gHostTexts.Text(english, context); }

// One pass from left to right: an inserted value is not scanned again, so a file name that holds
// "{host}" is shown as it is. A brace that is never closed ends the loop, and the rest is copied
// unchanged.
std::string VFill(std::string_view pattern, std::initializer_list<std::pair<std::string_view, std::string>> values) {
    std::string out;
    std::size_t at = 0;
    while (at < pattern.size()) {
        const std::size_t open = pattern.find('{', at);
        if (open == std::string_view::npos) break;
        const std::size_t close = pattern.find('}', open);
        if (close == std::string_view::npos) break;
        out.append(pattern, at, open - at);
        const std::string_view name = pattern.substr(open + 1, close - open - 1);
        const auto* value =
            std::find_if(values.begin(), values.end(), [&](const auto& entry) { return entry.first == name; });
        if (value != values.end())
            out += value->second;
        else
            out.append(pattern, open, close - open + 1);
        at = close + 1;
    }
    out.append(pattern.substr(at));
    return out;
}

std::string VDecimal(double value, int fractionDigits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", fractionDigits, value);
    std::string out(text);
    // With 0 fraction digits there is no point to replace. The locale's mark is a string and may
    // take more than one byte.
    if (const std::size_t point = out.find('.'); point != std::string::npos) out.replace(point, 1, gNumbers.decimal);
    return out;
}

std::string VCount(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    if (gNumbers.grouping.empty()) return digits;
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Counts the digits still to come: "1234567" gets a separator at i = 1 (6 left) and i = 4
        // (3 left). The test for 0 keeps "123456" from starting with one.
        if (i != 0 && (digits.size() - i) % 3 == 0) out += gNumbers.grouping;
        out += digits[i];
    }
    return out;
}

}  // namespace Marigold::Cli
