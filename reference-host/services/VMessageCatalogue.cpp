/*
 * Reads GNU gettext .mo catalogues and looks texts up by context and msgid, choosing plural forms
 * by each catalogue's own rule. Parse checks the layout, the encoding and the plural rule before
 * it hands a catalogue out, so lookups need not repeat those checks. Language strings, such as
 * those taken from the environment, become directory names, and a text domain loads the catalogues
 * it finds in that order. A lookup walks them until one has a non-empty text, else the caller's
 * own English stands. Results point into the stored texts.
 */
#include "VMessageCatalogue.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace Marigold::Host {

namespace {

constexpr std::uint32_t kMagic = 0x950412DE;
constexpr char kContextSeparator = '\x04';
// Catalogues are a few kilobytes; a file larger than this is not one of ours.
constexpr std::size_t kLargestCatalogue = 16 << 20;

// Builds the key in the form the .mo file itself uses, so originals can be stored in texts_ as
// read: context "menu" and msgid "Open" give "menu", the separator, "Open". An empty context adds
// no separator and so equals having none.
std::string Key(std::string_view context, std::string_view msgid) {
    std::string key;
    if (!context.empty()) {
        key.assign(context);
        key += kContextSeparator;
    }
    key += msgid;
    return key;
}

// The value of a header line ("Plural-Forms: nplurals=2; plural=(n > 1);"), empty when
// the header has none.
std::string HeaderField(const std::string& header, const std::string& name) {
    // A name counts only at the start of a line and in the same case. The value keeps the space
    // after the colon.
    std::size_t start = 0;
    while (start < header.size()) {
        std::size_t end = header.find('\n', start);
        if (end == std::string::npos) end = header.size();
        if (header.compare(start, name.size() + 1, name + ":") == 0)
            return header.substr(start + name.size() + 1, end - start - name.size() - 1);
        start = end + 1;
    }
    return std::string();
}

bool IsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto first = static_cast<unsigned char>(text[i]);
        // Lead bytes 0x80 to 0xC1 and 0xF5 upward get length 0 and are refused: they are
        // continuation bytes, overlong two-byte forms or values past Unicode's end.
        std::size_t length = first < 0x80                     ? 1
                             : first >= 0xC2 && first <= 0xDF ? 2
                             : first >= 0xE0 && first <= 0xEF ? 3
                             : first >= 0xF0 && first <= 0xF4 ? 4
                                                              : 0;
        // Must come before the loop below, which reads length bytes without a bounds test of its
        // own.
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        // The clamp keeps a one-byte character at the very end from reading past the text; its
        // value then matches none of the lead bytes tested next.
        const auto second = static_cast<unsigned char>(text[i + 1 < text.size() ? i + 1 : i]);
        // The second byte settles what the lead byte leaves open: E0 80 and F0 80 would start
        // overlong forms, ED A0 a surrogate, F4 90 a value above U+10FFFF.
        if ((first == 0xE0 && second < 0xA0) || (first == 0xED && second > 0x9F) || (first == 0xF0 && second < 0x90) ||
            (first == 0xF4 && second > 0x8F))
            return false;
        i += length;
    }
    return true;
}

// A Plural-Forms expression, evaluated as it is read: C's conditional, logical, equality,
// relational, additive and multiplicative operators, '!', parentheses, n and decimal
// numbers. A division by zero gives 0 rather than a fault.
class PluralParser {
public:
    PluralParser(std::string_view text, unsigned long n) : text_(text), n_(n) {}

    // Text left over after a complete expression is an error too, so "n 1" gives nothing although
    // "n" alone parses.
    std::optional<unsigned long> Evaluate() {
        const unsigned long value = Conditional();
        Skip();
        if (failed_ || at_ != text_.size()) return std::nullopt;
        return value;
    }

private:
    void Skip() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    }
    // Consumes token if it comes next, after spaces. On a mismatch only the spaces are consumed,
    // so callers can try one operator after another.
    bool Take(std::string_view token) {
        Skip();
        if (text_.substr(at_, token.size()) != token) return false;
        // "<" is not the start of "<=", nor "=" of "==", "&" of "&&" or "|" of "||".
        if (token.size() == 1 && at_ + 1 < text_.size() && text_[at_ + 1] == '=' &&
            (token == "<" || token == ">" || token == "!"))
            return false;
        at_ += token.size();
        return true;
    }
    // The 0 is only a filler that lets the callers unwind; failed_ is never cleared, so Evaluate
    // discards whatever is computed from it.
    unsigned long Fail() {
        failed_ = true;
        return 0;
    }

    // Both branches are parsed, whichever is chosen, because parsing is what moves at_ forward.
    // The recursion groups to the right: "n==1 ? 0 : n==2 ? 1 : 2" with n = 2 gives 1.
    unsigned long Conditional() {
        const unsigned long condition = Or();
        if (!Take("?")) return condition;
        const unsigned long yes = Conditional();
        if (!Take(":")) return Fail();
        const unsigned long no = Conditional();
        return condition != 0 ? yes : no;
    }
    unsigned long Or() {
        // The right operand is called first in the loop below so that C++ short-circuiting cannot
        // skip it; an unread operand would stay in the text and spoil the rest of the parse.
        unsigned long value = And();
        while (!failed_ && Take("||")) value = (And() != 0) || value != 0;
        return value;
    }
    unsigned long And() {
        // Same order as in Or, for the same reason: with value 0 the right side must still be
        // read.
        unsigned long value = Equality();
        while (!failed_ && Take("&&")) value = (Equality() != 0) && value != 0;
        return value;
    }
    unsigned long Equality() {
        unsigned long value = Relation();
        for (;;) {
            if (Take("=="))
                value = value == Relation();
            else if (Take("!="))
                value = value != Relation();
            else
                return value;
        }
    }
    unsigned long Relation() {
        unsigned long value = Sum();
        for (;;) {
            if (Take("<="))
                value = value <= Sum();
            else if (Take(">="))
                value = value >= Sum();
            else if (Take("<"))
                value = value < Sum();
            else if (Take(">"))
                value = value > Sum();
            else
                return value;
        }
    }
    // Arithmetic is unsigned and wraps: "n-1" for n = 0 is the largest unsigned long, which
    // PluralForm then turns into form 0 unless the rule goes on to reduce it.
    unsigned long Sum() {
        unsigned long value = Product();
        for (;;) {
            if (Take("+"))
                value += Product();
            else if (Take("-"))
                value -= Product();
            else
                return value;
        }
    }
    unsigned long Product() {
        unsigned long value = Unary();
        for (;;) {
            if (Take("*")) {
                value *= Unary();
            } else if (Take("/")) {
                // The divisor is read into a variable first because it must be both consumed once
                // and tested before dividing.
                const unsigned long divisor = Unary();
                value = divisor == 0 ? 0 : value / divisor;
            } else if (Take("%")) {
                const unsigned long divisor = Unary();
                value = divisor == 0 ? 0 : value % divisor;
            } else {
                return value;
            }
        }
    }
    unsigned long Unary() {
        // Counts nested '!' and parentheses, since each level passes through here again. The early
        // return leaves depth_ raised, which no longer matters once failed_ is set.
        if (++depth_ > 64) return Fail();  // no rule nests this deep; a hostile one would
        unsigned long value;
        if (Take("!")) {
            // Applies to the next operand alone, as in C: "!n%10" is (!n)%10.
            value = Unary() == 0;
        } else if (Take("(")) {
            value = Conditional();
            if (!Take(")")) value = Fail();
        } else if (Take("n")) {
            value = n_;
        } else {
            Skip();
            if (at_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[at_]))) {
                value = Fail();
            } else {
                value = 0;
                while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_])))
                    value = value * 10 + static_cast<unsigned long>(text_[at_++] - '0');
            }
        }
        --depth_;
        return value;
    }

    std::string_view text_;
    unsigned long n_;
    std::size_t at_ = 0;
    int depth_ = 0;
    bool failed_ = false;
};

}  // namespace

std::optional<unsigned long> VEvaluatePluralRule(std::string_view rule, unsigned long n) {
    return PluralParser(rule, n).Evaluate();
}

std::optional<VMessageCatalogue> VMessageCatalogue::Parse(const std::vector<std::uint8_t>& bytes) {
    // The header words read below end at byte 19, so this one test covers them; word itself checks
    // no bounds.
    if (bytes.size() < 28) return std::nullopt;
    // Assembles four bytes, most significant first. Unswapped takes them from the last to the
    // first (little-endian), so DE 12 04 95 reads as 0x950412DE; swapped takes them in file order.
    // The result does not depend on the machine's own byte order.
    const auto word = [&](std::size_t at, bool swapped) -> std::uint32_t {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const std::uint32_t byte = bytes[at + static_cast<std::size_t>(swapped ? i : 3 - i)];
            value = (value << 8) | byte;
        }
        return value;
    };
    bool swapped = false;  // the file's byte order is the other one
    if (word(0, false) != kMagic) {
        if (word(0, true) != kMagic) return std::nullopt;
        swapped = true;
    }
    // Revisions 0 and 1 share the tables read here; a later major revision may not.
    if ((word(4, swapped) >> 16) > 1) return std::nullopt;
    // Widened to 64 bits so the sums below cannot wrap: a count of 0x20000000 times 8 would be 0
    // in 32 bits and pass the size test.
    const std::uint64_t count = word(8, swapped);
    const std::uint64_t originals = word(12, swapped);
    const std::uint64_t translations = word(16, swapped);
    if (originals + count * 8 > bytes.size() || translations + count * 8 > bytes.size()) return std::nullopt;
    // Each table entry is eight bytes, a length and then an offset. The caller must keep index
    // below count, which the size test above has covered.
    const auto text = [&](std::uint64_t table, std::uint64_t index, std::string& out) {
        const std::uint64_t length = word(static_cast<std::size_t>(table + index * 8), swapped);
        const std::uint64_t offset = word(static_cast<std::size_t>(table + index * 8 + 4), swapped);
        // Each text is followed by its NUL.
        if (offset + length >= bytes.size() || bytes[static_cast<std::size_t>(offset + length)] != 0) return false;
        // Copied by length, not up to a NUL, because plural entries hold NULs inside.
        out.assign(reinterpret_cast<const char*>(bytes.data()) + offset, static_cast<std::size_t>(length));
        return true;
    };

    VMessageCatalogue catalogue;
    std::string original, translation;
    for (std::uint64_t i = 0; i < count; ++i) {
        // One bad entry rejects the whole catalogue, so a partly filled one is never returned.
        if (!text(originals, i, original) || !text(translations, i, translation)) return std::nullopt;
        if (!IsUtf8(original) || !IsUtf8(translation)) return std::nullopt;
        if (original.empty()) {
            // The header: its character set must be ours, its plural rule is kept.
            const std::string type = HeaderField(translation, "Content-Type");
            if (type.find("charset=") != std::string::npos && type.find("charset=UTF-8") == std::string::npos)
                return std::nullopt;
            const std::string forms = HeaderField(translation, "Plural-Forms");
            // This count is a position in forms and hides the number of entries only within this
            // block; the loop condition still uses the outer one.
            const std::size_t count = forms.find("nplurals=");
            const std::size_t rule = forms.find("plural=", count == std::string::npos ? 0 : count + 9);
            if (count != std::string::npos && rule != std::string::npos) {
                catalogue.pluralCount_ = std::strtoul(forms.c_str() + count + 9, nullptr, 10);
                // For " nplurals=2; plural=(n > 1);" the 9 and 7 skip the two labels, giving a
                // count of 2 and the expression "(n > 1)", cut at the semicolon.
                std::string expression = forms.substr(rule + 7);
                expression = expression.substr(0, expression.find(';'));
                // One trial is enough: the parser reads every operand and branch whatever n is, so
                // a rule that parses for 1 parses for any n.
                if (catalogue.pluralCount_ == 0 || !VEvaluatePluralRule(expression, 1)) return std::nullopt;
                catalogue.pluralRule_ = expression;
            }
            // The header stays out of texts_, so it cannot turn up as the translation of an empty
            // msgid.
            continue;
        }
        // A plural entry's msgid is "singular\0plural"; its forms are separated by NULs.
        std::vector<std::string> forms;
        std::size_t start = 0;
        // An empty translation still yields one empty form, which the lookups treat as
        // untranslated.
        for (;;) {
            const std::size_t end = translation.find('\0', start);
            forms.push_back(translation.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        // The key is cut at the first NUL, leaving the context and the singular, which is what
        // FindPlural asks for. A repeated key replaces the earlier entry.
        catalogue.texts_[original.substr(0, original.find('\0'))] = std::move(forms);
    }
    return catalogue;
}

std::optional<VMessageCatalogue> VMessageCatalogue::Load(const std::string& path) {
    // The path is UTF-8, which Windows takes only through a wide name.
    std::ifstream file(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
    if (!file) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    char buffer[8192];
    // The last, short read sets the stream's fail state but still delivers bytes, so gcount
    // decides whether there is a chunk to keep.
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
        bytes.insert(bytes.end(), buffer, buffer + file.gcount());
        // Checked for each chunk, so an oversized file is given up early instead of being read
        // whole into memory.
        if (bytes.size() > kLargestCatalogue) return std::nullopt;
    }
    if (file.bad()) return std::nullopt;
    return Parse(bytes);
}

const std::string* VMessageCatalogue::Find(std::string_view context, std::string_view msgid) const {
    const auto found = texts_.find(Key(context, msgid));
    // An empty text counts as missing, so VTextDomain goes on to the next catalogue instead of
    // showing a blank. For a plural entry the first form is the answer.
    if (found == texts_.end() || found->second.empty() || found->second.front().empty()) return nullptr;
    return &found->second.front();
}

const std::string* VMessageCatalogue::FindPlural(std::string_view context, std::string_view singular,
                                                 unsigned long n) const {
    const auto found = texts_.find(Key(context, singular));
    if (found == texts_.end()) return nullptr;
    const unsigned long form = PluralForm(n);
    // An entry may hold fewer forms than the rule can choose, so the index is checked against this
    // entry's own list.
    if (form >= found->second.size() || found->second[form].empty()) return nullptr;
    return &found->second[form];
}

unsigned long VMessageCatalogue::PluralForm(unsigned long n) const {
    if (pluralRule_.empty()) return n != 1 ? 1 : 0;
    const std::optional<unsigned long> form = VEvaluatePluralRule(pluralRule_, n);
    // A result outside the declared count falls back to form 0: with nplurals=2, a rule that
    // yields 2 gives 0.
    return form && *form < pluralCount_ ? *form : 0;
}

std::vector<std::string> VCatalogueNames(std::string_view language) {
    std::string name(language);
    std::string modifier;
    // The modifier is taken off before the character set, since it comes last: in
    // "fr_FR.UTF-8@euro" cutting at the dot first would lose "@euro".
    if (const std::size_t at = name.find('@'); at != std::string::npos) {
        modifier = name.substr(at);
        name.erase(at);
    }
    if (const std::size_t dot = name.find('.'); dot != std::string::npos) name.erase(dot);
    std::vector<std::string> names;
    if (name.empty()) return names;
    // Without an underscore bare equals name, and the tests below then keep the same name from
    // being listed twice: "de" gives just "de".
    const std::string bare = name.substr(0, name.find('_'));
    if (!modifier.empty()) {
        names.push_back(name + modifier);
        if (bare != name) names.push_back(bare + modifier);
    }
    names.push_back(name);
    if (bare != name) names.push_back(bare);
    return names;
}

std::vector<std::string> VLanguagesFromEnvironment(const char* (*get)(const char*)) {
    const auto value = [get](const char* name) {
        const char* text = get(name);
        return text != nullptr ? std::string(text) : std::string();
    };
    std::string locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = value(name);
        if (!locale.empty()) break;
    }
    // Only the comparison uses the shortened form, so "C.UTF-8" counts as C. LANGUAGE is not
    // consulted in that case.
    const std::string base = locale.substr(0, locale.find_first_of(".@"));
    if (base.empty() || base == "C" || base == "POSIX") return {};
    std::vector<std::string> languages;
    const std::string list = value("LANGUAGE");
    std::size_t start = 0;
    while (start <= list.size() && !list.empty()) {
        // Turns "not found" into the end of the list. Empty items are skipped: "fr::de" gives "fr"
        // and "de".
        const std::size_t end = std::min(list.find(':', start), list.size());
        if (end > start) languages.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    // Also reached when LANGUAGE holds nothing but colons.
    if (languages.empty()) languages.push_back(locale);
    return languages;
}

VTextDomain::VTextDomain(const std::string& directory, const std::string& domain,
                         const std::vector<std::string>& languages) {
    // Names already tried, found or not, so that no file is loaded twice. For "fr_FR" and "fr_CA"
    // the order is fr_FR, fr, fr_CA: the shared "fr" keeps its first place.
    std::vector<std::string> seen;
    for (const std::string& language : languages) {
        for (const std::string& name : VCatalogueNames(language)) {
            if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
            seen.push_back(name);
            if (auto catalogue = VMessageCatalogue::Load(directory + "/" + name + "/LC_MESSAGES/" + domain + ".mo"))
                catalogues_.push_back(std::move(*catalogue));
        }
    }
}

const std::string* VTextDomain::Find(std::string_view context, std::string_view msgid) const {
    for (const VMessageCatalogue& catalogue : catalogues_)
        if (const std::string* text = catalogue.Find(context, msgid)) return text;
    return nullptr;
}

const char* VTextDomain::Text(const char* msgid, const char* context) const {
    // A null context means none, but msgid must not be null, as it becomes a string_view.
    const std::string* text = Find(context != nullptr ? context : "", msgid);
    return text != nullptr ? text->c_str() : msgid;
}

// Each catalogue picks the form by its own rule, so n may select different form numbers in two
// languages. Only entries without a context are searched.
const char* VTextDomain::Plural(const char* singular, const char* plural, unsigned long n) const {
    for (const VMessageCatalogue& catalogue : catalogues_)
        if (const std::string* text = catalogue.FindPlural("", singular, n)) return text->c_str();
    return n == 1 ? singular : plural;
}

}  // namespace Marigold::Host
