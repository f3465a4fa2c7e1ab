// Uses the host library through the include folders the added project gives its target.
#include <string>

#include "FTP/host/StringUtils.h"

int main() {
    Marigold::UTF16String text;
    std::string back;
    return Marigold::StringUtils::VUTF8ToUTF16("parent", text) && Marigold::StringUtils::VUTF16ToUTF8(text, back) &&
                   back == "parent"
               ? 0
               : 1;
}
