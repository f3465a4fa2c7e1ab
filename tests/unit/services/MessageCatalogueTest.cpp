// The host's message catalogues: .mo files read in either byte order, damaged ones refused,
// plural rules evaluated as gettext writes them, the languages a locale asks for, and the
// localized-string service answering the module's keys from a catalogue.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "FTP/host/IVServicesManager.h"
#include "services/HostServices.h"
#include "services/VMessageCatalogue.h"
#include "support/ScratchDirectory.h"

namespace Marigold::Testing {
namespace {

using Host::VCatalogueNames;
using Host::VEvaluatePluralRule;
using Host::VLanguagesFromEnvironment;
using Host::VMessageCatalogue;
using Host::VTextDomain;

// Builds .mo files in memory and checks the steps that turn them into texts.
// VMessageCatalogue::Parse reads the bytes, VEvaluatePluralRule picks a plural form,
// VCatalogueNames and VLanguagesFromEnvironment work out which catalogues a locale asks for, and
// VTextDomain searches several catalogues in order. The last test puts such a domain behind the
// localized-string service. MoFile supplies the catalogues, and the damaged ones are mostly its
// output with a few bytes changed.
constexpr char kFrenchHeader[] = "Content-Type: text/plain; charset=UTF-8\nPlural-Forms: nplurals=2; plural=(n > 1);\n";

// A catalogue as msgfmt lays it out: the header, the two tables of lengths and offsets,
// then the texts, each followed by its NUL; sorted by msgid, as msgfmt sorts them.
std::vector<std::uint8_t> MoFile(std::map<std::string, std::string> entries, bool bigEndian = false,
                                 const std::string& header = kFrenchHeader) {
    // The header is stored as the translation of the empty msgid, which the map sorts first, so it
    // is entry 0 of both tables.
    entries[""] = header;
    // 28 bytes of header, then 8 bytes for each entry in each of two tables. One text plus the
    // header entry makes 28 + 2 * 16 = 60, so the texts start at byte 60.
    std::vector<std::uint8_t> bytes(28 + entries.size() * 16, 0);
    // For i = 0 the shift is 24 in a big-endian file, which puts the highest byte first, and 0 in
    // a little-endian one.
    const auto put = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * (bigEndian ? 3 - i : i)));
    };
    const auto count = static_cast<std::uint32_t>(entries.size());
    // The words not written here stay zero: the revision at 4, and the hash table's size and
    // offset at 20 and 24, so the file carries no hash table.
    put(0, 0x950412DE);
    put(8, count);
    put(12, 28);
    put(16, 28 + count * 8);
    std::uint32_t index = 0;
    for (const auto& [original, translation] : entries) {
        // A translation's text directly follows its original's, but their table slots lie apart:
        // in a file of two entries, entry 1 has its slots at 28 + 8 = 36 and 44 + 8 = 52.
        for (const auto& [table, text] : {std::pair{28u, &original}, std::pair{28 + count * 8, &translation}}) {
            // The length leaves out the closing NUL but counts the NULs inside a plural entry.
            put(table + index * 8, static_cast<std::uint32_t>(text->size()));
            // Must be taken before the text is appended, while the size is still the place where
            // the text will start.
            put(table + index * 8 + 4, static_cast<std::uint32_t>(bytes.size()));
            bytes.insert(bytes.end(), text->begin(), text->end());
            bytes.push_back(0);
        }
        ++index;
    }
    return bytes;
}

// A text with NULs in it (a plural entry's msgid and forms), from its literal.
template <std::size_t N>
std::string Texts(const char (&literal)[N]) {
    // N includes the literal's closing NUL, which is dropped. Building the string without a length
    // would stop at the first inner NUL and lose the second form.
    return std::string(literal, N - 1);
}

// As gettext stores them, \x04 joins a context to its msgid, and a NUL parts the singular from the
// plural.
const std::map<std::string, std::string> kEntries = {
    {"file", "fichier"},
    {"PostEncodeCmd_FTP_Check_Name\x04Test", "Tester"},
    {Texts("{count} file\0{count} files"), Texts("{count} fichier\0{count} fichiers")},
    {"untranslated", ""},
};

TEST(MessageCatalogueTest, FindsTextsContextsAndPluralFormsInEitherByteOrder) {
    for (const bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
        // Parse is given the bytes alone, so it has to tell the byte order from the magic number.
        const std::optional<VMessageCatalogue> catalogue = VMessageCatalogue::Parse(MoFile(kEntries, bigEndian));
        ASSERT_TRUE(catalogue);
        ASSERT_NE(catalogue->Find("", "file"), nullptr);
        EXPECT_EQ(*catalogue->Find("", "file"), "fichier");
        ASSERT_NE(catalogue->Find("PostEncodeCmd_FTP_Check_Name", "Test"), nullptr);
        EXPECT_EQ(*catalogue->Find("PostEncodeCmd_FTP_Check_Name", "Test"), "Tester");
        EXPECT_EQ(catalogue->Find("", "Test"), nullptr);  // the context is part of the entry
        EXPECT_EQ(catalogue->Find("another", "Test"), nullptr);
        // An empty translation is answered like a missing entry, so the caller can fall back to
        // another text.
        EXPECT_EQ(catalogue->Find("", "untranslated"), nullptr);
        EXPECT_EQ(catalogue->Find("", "not there"), nullptr);
        // French counts 0 and 1 as singular.
        for (const auto& [n, text] : {std::pair{0ul, "{count} fichier"}, std::pair{1ul, "{count} fichier"},
                                      std::pair{2ul, "{count} fichiers"}, std::pair{1000ul, "{count} fichiers"}}) {
            // The lookup goes by the singular alone, though the stored msgid holds both forms.
            // With the header's rule (n > 1), n = 1 gives form 0 and n = 2 gives form 1.
            ASSERT_NE(catalogue->FindPlural("", "{count} file", n), nullptr) << n;
            EXPECT_EQ(*catalogue->FindPlural("", "{count} file", n), text) << n;
        }
    }
}

TEST(MessageCatalogueTest, RefusesWhatIsNoCatalogueOfOurs) {
    // Little-endian with two entries: the originals' table is at 28, the translations' at 44 and
    // the texts from 60. The byte positions changed below rest on this layout.
    const std::vector<std::uint8_t> good = MoFile({{"file", "fichier"}});
    std::vector<std::uint8_t> noNul = good;
    noNul.back() = 'x';  // the last text runs into the end of the file
    std::vector<std::uint8_t> farOffset = good;
    // Entry 0 is the header's empty msgid. Its offset, at byte 32, goes from 60 to 0xFFFF = 65535.
    farOffset[28 + 4] = 0xFF;  // the first original's offset lies past the end
    farOffset[28 + 5] = 0xFF;
    std::vector<std::uint8_t> manyEntries = good;
    // The count goes from 2 to 0x7F0000FF, whose tables would need more than 30 GB.
    manyEntries[8] = 0xFF;  // more entries than the tables hold
    manyEntries[11] = 0x7F;
    std::vector<std::uint8_t> laterRevision = good;
    // The upper half of the revision word at 4 is the major number, so a 2 in byte 6 makes it
    // revision 2.0.
    laterRevision[6] = 2;
    std::vector<std::uint8_t> wrongMagic = good;
    wrongMagic[0] ^= 1;
    // The cases that call MoFile are sound in layout and fail on their content. In the one that is
    // not UTF-8, 0xC3 opens a two-byte sequence that "(" cannot continue.
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"shorter than the header", std::vector<std::uint8_t>(good.begin(), good.begin() + 20)},
        {"cut in its texts", std::vector<std::uint8_t>(good.begin(), good.end() - 3)},
        {"a text without its NUL", noNul},
        {"an offset past the end", farOffset},
        {"more entries than bytes", manyEntries},
        {"a later major revision", laterRevision},
        {"another magic number", wrongMagic},
        {"a text that is not UTF-8", MoFile({{"file", "fichier \xC3("}})},
        {"another character set",
         MoFile({{"file", "fichier"}}, false, "Content-Type: text/plain; charset=ISO-8859-1\n")},
        {"a plural rule that is none", MoFile({{"a", "b"}}, false, "Plural-Forms: nplurals=2; plural=n >;\n")},
    };
    for (const auto& c : cases) EXPECT_FALSE(VMessageCatalogue::Parse(c.bytes)) << c.what;
}

TEST(MessageCatalogueTest, EvaluatesPluralRulesAsGettextWritesThem) {
    // The rules of the catalogues' languages, and one with every operator's precedence at stake.
    constexpr char kPolish[] = "(n==1 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2)";
    // An empty form means the rule is refused, which is not the same as form 0. Dividing by zero
    // is no refusal and gives 0. In the Polish rule 22 ends in 2 and 22 % 100 >= 20, so it takes
    // form 1; 112 also ends in 2, but 112 % 100 = 12 lies in neither range, so it takes form 2.
    const struct {
        const char* rule;
        unsigned long n;
        std::optional<unsigned long> form;
    } cases[] = {
        {"(n != 1)", 1, 0},
        {"(n != 1)", 0, 1},
        {"(n != 1)", 2, 1},
        {"(n > 1)", 0, 0},
        {"(n > 1)", 1, 0},
        {"(n > 1)", 2, 1},
        {"0", 7, 0},
        {kPolish, 1, 0},
        {kPolish, 3, 1},
        {kPolish, 5, 2},
        {kPolish, 12, 2},
        {kPolish, 22, 1},
        {kPolish, 112, 2},
        {"n >= 2 && !(n <= 3)", 4, 1},
        {"1 + 2 * 3 - 6 / 2", 0, 4},
        {"n % 0", 5, 0},
        {"n / 0", 5, 0},
        {"n", 9, 9},
        {"n +", 1, std::nullopt},
        {"(n", 1, std::nullopt},
        {"x", 1, std::nullopt},
        {"", 1, std::nullopt},
        {"n ? 1", 1, std::nullopt},
        {"n == 1 )", 1, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(VEvaluatePluralRule(c.rule, c.n), c.form) << c.rule << " for " << c.n;
    // A rule nested deeper than any language needs is refused, not followed down the stack.
    EXPECT_FALSE(VEvaluatePluralRule(std::string(100000, '(') + "n" + std::string(100000, ')'), 1));
}

// Names go from the most specific to the most general. The character set is dropped, and the
// territory goes before the modifier does, so de@euro comes ahead of de_AT.
TEST(MessageCatalogueTest, NamesTheCataloguesOfALocale) {
    const struct {
        const char* language;
        std::vector<std::string> names;
    } cases[] = {
        {"fr_FR.UTF-8", {"fr_FR", "fr"}},
        {"de_AT.utf8@euro", {"de_AT@euro", "de@euro", "de_AT", "de"}},
        {"de", {"de"}},
        {"sr@latin", {"sr@latin", "sr"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(VCatalogueNames(c.language), c.names) << c.language;
}

std::map<std::string, std::string> gEnvironment;
// Answers like getenv: null for an unset name, otherwise a pointer into gEnvironment that holds
// until the map is next assigned. A plain function cannot capture, so the map is at namespace
// scope.
const char* Get(const char* name) {
    const auto found = gEnvironment.find(name);
    return found == gEnvironment.end() ? nullptr : found->second.c_str();
}

// The first non-empty one of LC_ALL, LC_MESSAGES and LANG decides the locale, and C or POSIX there
// means no languages at all. For another locale a non-empty LANGUAGE replaces the list; it is
// split at colons and empty parts are dropped, so ":fr::" gives just fr.
TEST(MessageCatalogueTest, ReadsTheLanguagesInTheOrderPosixGivesTheVariables) {
    using Env = std::map<std::string, std::string>;
    const struct {
        Env environment;
        std::vector<std::string> languages;
    } cases[] = {
        {{}, {}},
        {{{"LANG", "fr_FR.UTF-8"}}, {"fr_FR.UTF-8"}},
        {{{"LANG", "fr_FR.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}}, {"de_DE.UTF-8"}},
        {{{"LANG", "fr_FR.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}, {"LC_ALL", "C"}}, {}},
        {{{"LC_ALL", "de_DE.UTF-8"}, {"LANG", "C"}}, {"de_DE.UTF-8"}},
        {{{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "de_DE.UTF-8"}}, {"de_DE.UTF-8"}},  // empty is unset
        {{{"LANG", "C.UTF-8"}}, {}},
        {{{"LANG", "POSIX"}}, {}},
        // LANGUAGE orders the languages, but only where the locale is not C.
        {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "fr:de"}}, {"fr", "de"}},
        {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", ":fr::"}}, {"fr"}},
        {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", ""}}, {"de_DE.UTF-8"}},
        {{{"LANG", "C"}, {"LANGUAGE", "fr:de"}}, {}},
        {{{"LANGUAGE", "fr:de"}}, {}},
    };
    for (const auto& c : cases) {
        gEnvironment = c.environment;
        EXPECT_EQ(VLanguagesFromEnvironment(&Get), c.languages) << ::testing::PrintToString(c.environment);
    }
}

TEST(MessageCatalogueTest, ADomainTakesEachTextFromItsFirstCatalogueThatHasIt) {
    ScratchDirectory scratch;
    const auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::filesystem::create_directories(scratch.Path() / name / "LC_MESSAGES");
        std::ofstream(scratch.Path() / name / "LC_MESSAGES" / "domain.mo", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    write("fr_CA", MoFile({{"file", "fichier (Canada)"}}));
    write("fr", MoFile({{"file", "fichier"}, {"folder", "dossier"}}));
    write("de", MoFile({{"folder", "Ordner"}, {"trash", "Papierkorb"}}));
    write("it", {1, 2, 3});  // damaged: left out
    // The languages expand to it_IT, it, fr_CA, fr and de, searched in that order; names without a
    // file are passed over.
    const VTextDomain domain(scratch.Path().string(), "domain", {"it_IT.UTF-8", "fr_CA.UTF-8", "de"});
    EXPECT_STREQ(domain.Text("file"), "fichier (Canada)");
    EXPECT_STREQ(domain.Text("folder"), "dossier");  // fr, the last name of fr_CA, before de
    EXPECT_STREQ(domain.Text("trash"), "Papierkorb");
    // No catalogue has this text, so the msgid itself comes back.
    EXPECT_STREQ(domain.Text("attempt"), "attempt");
    // Untranslated plurals fall back to the two English texts: the first for 1, the second for 2.
    EXPECT_STREQ(domain.Plural("{count} file", "{count} files", 1), "{count} file");
    EXPECT_STREQ(domain.Plural("{count} file", "{count} files", 2), "{count} files");
    EXPECT_TRUE(VTextDomain(scratch.Path().string(), "other", {"fr"}).Empty());
}

// The service asks the catalogue first, then the translation set for the key's name, and last
// gives the English after the "=". The catalogue is searched with the name as context and the
// English as msgid, while SetTranslation goes by the name alone. So "=Try it" misses the
// catalogue's "Test" and still gets "Essai", and the empty catalogue entry for the port falls
// through to "Port (translated)".
TEST(MessageCatalogueTest, TheLocalizedStringServiceAnswersAKeyFromTheCatalogueFirst) {
    auto texts = std::make_shared<VTextDomain>();
    texts->Add(*VMessageCatalogue::Parse(
        MoFile({{"PostEncodeCmd_FTP_Check_Name\x04Test", "Tester"}, {"PostEncodeCmd_FTP_Port_Name\x04Port", ""}})));
    auto* services = new Host::VServicesManager();
    void* pointer = nullptr;
    ASSERT_EQ(services->AcquireService(kLocStringServiceName, kDefaultServiceSelector, &pointer), V_OK);
    auto* service = static_cast<IVLocStringService*>(pointer);
    services->SetTranslation("PostEncodeCmd_FTP_Check_Name", u"Essai");
    services->SetTranslation("PostEncodeCmd_FTP_Port_Name", u"Port (translated)");
    const struct {
        const char* key;
        std::u16string withCatalogue;
        std::u16string without;
    } cases[] = {
        {"$$$/TUQ/Codec/Common/PostEncodeCmd_FTP_Check_Name=Test", u"Tester", u"Essai"},
        // The catalogue's entry is the name and its English: another English is another text.
        {"$$$/TUQ/Codec/Common/PostEncodeCmd_FTP_Check_Name=Try it", u"Essai", u"Essai"},
        {"$$$/TUQ/Codec/Common/PostEncodeCmd_FTP_Port_Name=Port", u"Port (translated)", u"Port (translated)"},
        {"$$$/TUQ/Codec/Common/PostEncodeCmd_FTP_Name=FTP", u"FTP", u"FTP"},
    };
    for (const bool withCatalogue : {true, false}) {
        // The service was acquired before this call, so a changed or removed catalogue must take
        // effect on a pointer already held.
        services->SetCatalogue(withCatalogue ? texts : nullptr);
        for (const auto& c : cases)
            EXPECT_EQ(std::u16string(service->GetLocalizedString(c.key).c_str()),
                      withCatalogue ? c.withCatalogue : c.without)
                << c.key;
    }
    // The service is given back while the test still holds its own reference to the manager, which
    // is dropped by Release and not by delete.
    services->ReleaseService(kLocStringServiceName, kDefaultServiceSelector, &pointer);
    services->Release();
}

}  // namespace
}  // namespace Marigold::Testing
