/*
 * Holds UTF-16 text in a std::u16string, units_, and builds such text piece by piece through a
 * small output stream. The methods pass their arguments on to that string, so its rules for
 * positions, counts and exceptions hold here too. Those that change the text return the object
 * itself, so calls can be chained.
 */
#include "FTP/host/UTF16String.h"

#include <string>

namespace Marigold {

UTF16String::UTF16String() = default;
UTF16String::UTF16String(const VUnit* text) {
    // A null pointer gives an empty text, because std::u16string must not be assigned from null.
    // This form stops at the first zero unit; the constructor with a count keeps zero units.
    if (text != nullptr) units_ = text;
}
UTF16String::UTF16String(const VUnit* units, std::size_t count) : units_(units, count) {}
UTF16String::UTF16String(std::size_t count, VUnit unit) : units_(count, unit) {}
UTF16String::UTF16String(const UTF16String& other) = default;
UTF16String::UTF16String(UTF16String&& other) noexcept = default;
UTF16String::~UTF16String() = default;

UTF16String& UTF16String::operator=(const UTF16String& other) = default;
UTF16String& UTF16String::operator=(UTF16String&& other) noexcept = default;

UTF16String& UTF16String::assign(const VUnit* units, std::size_t count) {
    units_.assign(units, count);
    return *this;
}

UTF16String& UTF16String::append(const UTF16String& other) {
    units_.append(other.units_);
    return *this;
}
UTF16String& UTF16String::append(const VUnit* units, std::size_t count) {
    units_.append(units, count);
    return *this;
}
UTF16String& UTF16String::append(std::size_t count, VUnit unit) {
    units_.append(count, unit);
    return *this;
}

void UTF16String::reserve(std::size_t capacity) { units_.reserve(capacity); }
void UTF16String::clear() { units_.clear(); }

UTF16String& UTF16String::erase(std::size_t position, std::size_t count) {
    units_.erase(position, count);
    return *this;
}
UTF16String& UTF16String::replace(std::size_t position, std::size_t count, const UTF16String& with) {
    units_.replace(position, count, with.units_);
    return *this;
}
UTF16String UTF16String::substr(std::size_t position, std::size_t count) const {
    // A count past the end is cut: substr(2, 10) of a five-unit text gives three units. A position
    // beyond the length throws std::out_of_range.
    const std::u16string part = units_.substr(position, count);
    return UTF16String(part.data(), part.size());
}

// The order is by 16-bit unit, not by code point: a character above U+FFFF starts with a unit from
// 0xD800 to 0xDBFF and so sorts before U+E000.
int UTF16String::compare(const UTF16String& other) const { return units_.compare(other.units_); }
std::size_t UTF16String::length() const { return units_.length(); }
const VUnit* UTF16String::c_str() const { return units_.c_str(); }
VUnit UTF16String::operator[](std::size_t index) const { return units_[index]; }

oUTF16StringStream& oUTF16StringStream::operator<<(std::uint32_t value) {
    const std::string digits = std::to_string(value);
    // Decimal digits have the same values in ASCII and UTF-16, so a cast converts them: 1207
    // appends four units.
    for (char digit : digits) text_.append(1, static_cast<VUnit>(digit));
    return *this;
}
oUTF16StringStream& oUTF16StringStream::operator<<(const UTF16String& text) {
    text_.append(text);
    return *this;
}
UTF16String oUTF16StringStream::str() const { return text_; }

}  // namespace Marigold
