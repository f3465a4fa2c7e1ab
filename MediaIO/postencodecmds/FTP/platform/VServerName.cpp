// Generic code only: reading the server name setting (see VServerName.h).
#include "VServerName.h"

#include <cstddef>

namespace Marigold {

namespace {

constexpr VUnit Lower(VUnit unit) { return unit >= u'A' && unit <= u'Z' ? unit - u'A' + u'a' : unit; }

bool IsAsciiLetter(VUnit unit) { return Lower(unit) >= u'a' && Lower(unit) <= u'z'; }
bool IsDigit(VUnit unit) { return unit >= u'0' && unit <= u'9'; }
bool IsHexDigit(VUnit unit) { return IsDigit(unit) || (Lower(unit) >= u'a' && Lower(unit) <= u'f'); }

bool EqualsIgnoringCase(const UTF16String& text, const char16_t* ascii) {
    std::size_t i = 0;
    for (; ascii[i] != u'\0'; ++i) {
        if (i >= text.length() || Lower(text[i]) != ascii[i]) return false;
    }
    return i == text.length();
}

// A scheme as URLs write it: a letter, then letters, digits, '+', '-' or '.'.
bool IsSchemeSyntax(const UTF16String& text) {
    if (text.empty() || !IsAsciiLetter(text[0])) return false;
    for (std::size_t i = 1; i < text.length(); ++i) {
        const VUnit unit = text[i];
        if (!IsAsciiLetter(unit) && !IsDigit(unit) && unit != u'+' && unit != u'-' && unit != u'.') return false;
    }
    return true;
}

// A host name or an IPv4 address: no unit that would make it a URL's path, query,
// fragment, user or port, no space and no control character. Non-ASCII letters stay
// allowed (internationalised names); the client's own parser checks the rest.
bool IsHostName(const UTF16String& text) {
    if (text.empty()) return false;
    for (std::size_t i = 0; i < text.length(); ++i) {
        const VUnit unit = text[i];
        if (unit <= 0x20 || unit == 0x7F) return false;
        switch (unit) {
        case u'/':
        case u'?':
        case u'#':
        case u'@':
        case u':':
        case u'[':
        case u']':
        case u'\\':
        case u'%':
        case u';':
        case u',':
        case u'"':
        case u'<':
        case u'>':
        case u'^':
        case u'`':
        case u'{':
        case u'}':
        case u'|':
            return false;
        default:
            break;
        }
    }
    return true;
}

// An IPv6 literal without brackets: hexadecimal groups, colons (at least two), an IPv4
// tail, and after '%' a zone of letters, digits, '-', '_' or '.'.
bool IsIpv6Literal(const UTF16String& text) {
    std::size_t colons = 0;
    std::size_t i = 0;
    for (; i < text.length() && text[i] != u'%'; ++i) {
        const VUnit unit = text[i];
        if (unit == u':') {
            ++colons;
        } else if (!IsHexDigit(unit) && unit != u'.') {
            return false;
        }
    }
    if (colons < 2) return false;
    if (i < text.length()) {  // the zone
        if (i + 1 == text.length()) return false;
        for (++i; i < text.length(); ++i) {
            const VUnit unit = text[i];
            if (!IsAsciiLetter(unit) && !IsDigit(unit) && unit != u'-' && unit != u'_' && unit != u'.') return false;
        }
    }
    return true;
}

// "[literal]": the literal between the brackets, or false.
bool BracketedIpv6(const UTF16String& text, UTF16String& literal) {
    if (text.length() < 2 || text[0] != u'[' || text[text.length() - 1] != u']') return false;
    literal = text.substr(1, text.length() - 2);
    return IsIpv6Literal(literal);
}

VServerName Valid(VFtpSecurity security, UTF16String host) {
    VServerName name;
    name.status = VServerNameStatus::Valid;
    name.security = security;
    name.host = std::move(host);
    return name;
}

VServerName Refused(VServerNameStatus status) {
    VServerName name;
    name.status = status;
    return name;
}

// Where "://" begins, or npos.
std::size_t SchemeEnd(const UTF16String& text) {
    for (std::size_t i = 0; i + 2 < text.length(); ++i) {
        if (text[i] == u':' && text[i + 1] == u'/' && text[i + 2] == u'/') return i;
    }
    return UTF16String::npos;
}

}  // namespace

VServerName VParseServerName(const UTF16String& text) {
    const std::size_t schemeEnd = SchemeEnd(text);
    if (schemeEnd == UTF16String::npos) {
        // A bare name, as the setting has always held it; an IPv6 literal may go with or
        // without its brackets.
        UTF16String literal;
        if (BracketedIpv6(text, literal)) return Valid(VFtpSecurity::None, literal);
        if (IsIpv6Literal(text) || IsHostName(text)) return Valid(VFtpSecurity::None, text);
        return Refused(VServerNameStatus::Malformed);
    }

    const UTF16String scheme = text.substr(0, schemeEnd);
    VFtpSecurity security = VFtpSecurity::None;
    if (EqualsIgnoringCase(scheme, u"ftp")) {
        security = VFtpSecurity::None;
    } else if (EqualsIgnoringCase(scheme, u"ftpes")) {
        security = VFtpSecurity::ExplicitTls;
    } else if (EqualsIgnoringCase(scheme, u"ftps")) {
        security = VFtpSecurity::ImplicitTls;
    } else {
        return Refused(IsSchemeSyntax(scheme) ? VServerNameStatus::UnknownScheme : VServerNameStatus::Malformed);
    }

    // Behind a scheme the host is a URL's host: an IPv6 literal needs its brackets, so
    // that "ftpes://host:21" can never pass for one.
    const UTF16String host = text.substr(schemeEnd + 3);
    UTF16String literal;
    if (BracketedIpv6(host, literal)) return Valid(security, literal);
    if (IsHostName(host)) return Valid(security, host);
    return Refused(VServerNameStatus::Malformed);
}

}  // namespace Marigold
