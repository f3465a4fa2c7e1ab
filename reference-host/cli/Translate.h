// The host's own texts in the user's language: its lines, its help and its errors come
// from the message catalogue of the domain "postencode-host" (po/postencode-host/*.po), and
// the module's texts from the domain "ftp-postencode" (po/ftp-postencode/*.po), which the
// localized-string service answers. A text is written in English where it is used and
// marked for the catalogue by the function that translates it, so that xgettext finds it:
//
//   VTr("no server is set")                              a line
//   VTrN("{count} file", "{count} files", n)             a line that counts
//   VTrC("size unit", "B")                               a short text in a context
//   VMark("...")                                         a text of a table, translated where shown
//
// Values go into a translated text by name, so that a translation may put them where its
// language wants them: VFill(VTr("the connection to {host} was reset"), {{"host", name}}).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace Marigold::Host {
class VTextDomain;
}

namespace Marigold::Cli {

// Chooses the catalogues once, before any text is shown: the user's languages when
// translate, English otherwise (--json: what a script reads never changes with the locale).
void VUseTranslations(bool translate);
// Whether the texts are the user's language's (VUseTranslations(true) and a catalogue found).
bool VTranslating();
// The module's texts in the languages chosen, for the localized-string service; on Linux
// they end with the "en" catalogue, this platform's own words for the module's Windows
// ones (the desktop trash for the Recycle Bin).
std::shared_ptr<const Host::VTextDomain> VModuleTexts();

const char* VTr(const char* english);
const char* VTrN(const char* singular, const char* plural, unsigned long n);
const char* VTrC(const char* context, const char* english);
constexpr const char* VMark(const char* english) { return english; }

// pattern with each "{name}" replaced by its value; a name not given stays as it is.
std::string VFill(std::string_view pattern, std::initializer_list<std::pair<std::string_view, std::string>> values);

// A number for a person, with the fraction digits given, in the locale's form ("1,5").
std::string VDecimal(double value, int fractionDigits);
// A count for a person, in groups of three digits as the locale writes them ("1 234 567").
std::string VCount(std::uint64_t value);

}  // namespace Marigold::Cli
