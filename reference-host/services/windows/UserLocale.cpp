// Windows only.
// The locale as the user set it: the messages in the user's display language
// (GetUserDefaultUILanguage), the numbers as the user's regional format writes them.
#include <windows.h>

#include "../VMessageCatalogue.h"
#include "../VUserLocale.h"
#include "FTP/host/StringUtils.h"

namespace Marigold::Host {

namespace {

std::string Utf8(const wchar_t* text) {
    std::string out;
    UTF16String units;
    for (const wchar_t* c = text; *c != L'\0'; ++c) units += static_cast<VUnit>(*c);
    StringUtils::VUTF16ToUTF8(units, out);
    return out;
}

std::string LocaleText(LCTYPE what) {
    wchar_t text[16] = {};
    if (GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, what, text, 16) <= 0) return std::string();
    return Utf8(text);
}

}  // namespace

std::vector<std::string> VUserLanguages() {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    const LANGID language = GetUserDefaultUILanguage();
    if (LCIDToLocaleName(MAKELCID(language, SORT_DEFAULT), name, LOCALE_NAME_MAX_LENGTH, 0) <= 0) return {};
    // "fr-FR" is named "fr_FR" among the catalogues.
    std::string locale = Utf8(name);
    for (char& c : locale)
        if (c == '-') c = '_';
    return {locale};
}

VNumberForm VUserNumberForm() {
    VNumberForm form;
    if (const std::string decimal = LocaleText(LOCALE_SDECIMAL); !decimal.empty()) form.decimal = decimal;
    form.grouping = LocaleText(LOCALE_STHOUSAND);
    return form;
}

}  // namespace Marigold::Host
