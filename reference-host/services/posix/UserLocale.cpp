// POSIX only.
// The locale as the environment gives it: the messages' languages from LC_ALL, LC_MESSAGES,
// LANG and LANGUAGE (VLanguagesFromEnvironment), the numbers from the LC_NUMERIC category,
// which the C library resolves from the same variables. The process's own locale is left
// as it is (C), so that nothing the program parses or writes for machines changes form.
#include <langinfo.h>
#include <locale.h>

#include <cstdlib>

#include "../VMessageCatalogue.h"
#include "../VUserLocale.h"

namespace Marigold::Host {

std::vector<std::string> VUserLanguages() {
    return VLanguagesFromEnvironment([](const char* name) -> const char* { return std::getenv(name); });
}

VNumberForm VUserNumberForm() {
    VNumberForm form;
    // A locale that is not installed gives the C form.
    const locale_t numeric = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
    if (numeric == static_cast<locale_t>(0)) return form;
    const char* decimal = nl_langinfo_l(RADIXCHAR, numeric);
    const char* grouping = nl_langinfo_l(THOUSEP, numeric);
    if (decimal != nullptr && *decimal != '\0') form.decimal = decimal;
    if (grouping != nullptr) form.grouping = grouping;
    freelocale(numeric);
    return form;
}

}  // namespace Marigold::Host
