// The translated texts of the reference host: GNU gettext's message catalogues (.mo files,
// made by msgfmt from the .po files under po/), read by the host itself on both platforms.
// Read here rather than through the C library's gettext: mingw-w64 has no libintl, and the
// module's texts need a lookup that the C library cannot do, in a list of languages that
// ends with this platform's own English wording (the "en" catalogue) even in the C locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Marigold::Host {

// One .mo file: its texts by msgid ("context\x04msgid" for an entry with a context, the
// singular for a plural entry, whose forms are kept apart) and its plural rule.
class VMessageCatalogue {
public:
    // The catalogue in bytes as msgfmt writes them (either byte order); nothing when they
    // are not one, or when its texts are not UTF-8.
    static std::optional<VMessageCatalogue> Parse(const std::vector<std::uint8_t>& bytes);
    // The catalogue in a file; nothing when there is none there or it cannot be read.
    static std::optional<VMessageCatalogue> Load(const std::string& path);

    // The translation of msgid in context (none: empty), or null when the catalogue has
    // none or leaves it empty.
    const std::string* Find(std::string_view context, std::string_view msgid) const;
    // The translation of a plural entry for n, or null.
    const std::string* FindPlural(std::string_view context, std::string_view singular, unsigned long n) const;

    // The form of n under the catalogue's Plural-Forms rule (n != 1 when it states none).
    unsigned long PluralForm(unsigned long n) const;

private:
    std::unordered_map<std::string, std::vector<std::string>> texts_;
    std::string pluralRule_;  // the expression after "plural=", empty: n != 1
    unsigned long pluralCount_ = 2;
};

// The value of a Plural-Forms expression (C's operators on n, as gettext writes them)
// for n; nothing when the expression is not one.
std::optional<unsigned long> VEvaluatePluralRule(std::string_view rule, unsigned long n);

// The catalogue names to look in for a language as a locale names it ("fr_FR.UTF-8@euro"),
// most particular first: "fr_FR@euro", "fr@euro", "fr_FR", "fr". The character set is left
// out: every catalogue is UTF-8.
std::vector<std::string> VCatalogueNames(std::string_view language);

// The languages that the environment asks messages in, as GNU programs read it: the
// messages' locale is the first of LC_ALL, LC_MESSAGES and LANG that is set and not
// empty; when it is C or POSIX (or none is set), there is no language (English). Otherwise
// LANGUAGE, a list separated by ':', gives the languages in order, and without it the
// locale alone. get: the environment's value of a name, or null.
std::vector<std::string> VLanguagesFromEnvironment(const char* (*get)(const char*));

// One domain's texts in a list of languages: the first catalogue that translates a text
// gives it, and a text that none translates is its own (English).
class VTextDomain {
public:
    VTextDomain() = default;  // no catalogue: every text is its own
    // The catalogues directory/<name>/LC_MESSAGES/<domain>.mo for each name of each
    // language (VCatalogueNames), in order; the ones that are not there are left out.
    VTextDomain(const std::string& directory, const std::string& domain, const std::vector<std::string>& languages);
    void Add(VMessageCatalogue catalogue) { catalogues_.push_back(std::move(catalogue)); }

    bool Empty() const { return catalogues_.empty(); }
    // The translation, or null when no catalogue has one.
    const std::string* Find(std::string_view context, std::string_view msgid) const;
    // The translation of msgid, or msgid itself. The result lives as long as the domain or
    // as msgid does.
    const char* Text(const char* msgid, const char* context = nullptr) const;
    // The translation of the plural entry for n, or singular (n == 1) or plural.
    const char* Plural(const char* singular, const char* plural, unsigned long n) const;

private:
    std::vector<VMessageCatalogue> catalogues_;
};

}  // namespace Marigold::Host
