// The host core library's (pyxbase) string of UTF-16 code units, and its output stream.
// All text crossing the module is UTF-16; char16_t is the unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Marigold {

using VUnit = char16_t;

class UTF16String {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    UTF16String();
    UTF16String(const VUnit* text);  // NUL-terminated; null is the empty text
    UTF16String(const VUnit* units, std::size_t count);
    UTF16String(std::size_t count, VUnit unit);
    UTF16String(const UTF16String& other);
    UTF16String(UTF16String&& other) noexcept;
    ~UTF16String();

    UTF16String& operator=(const UTF16String& other);
    UTF16String& operator=(UTF16String&& other) noexcept;
    UTF16String& assign(const VUnit* units, std::size_t count);

    UTF16String& append(const UTF16String& other);
    UTF16String& append(const VUnit* units, std::size_t count);
    UTF16String& append(std::size_t count, VUnit unit);
    UTF16String& operator+=(const UTF16String& other) { return append(other); }
    UTF16String& operator+=(VUnit unit) { return append(1, unit); }

    void reserve(std::size_t capacity);
    void clear();
    UTF16String& erase(std::size_t position, std::size_t count = npos);
    UTF16String& replace(std::size_t position, std::size_t count, const UTF16String& with);
    UTF16String substr(std::size_t position, std::size_t count = npos) const;

    int compare(const UTF16String& other) const;
    bool operator==(const UTF16String& other) const { return compare(other) == 0; }

    std::size_t length() const;
    std::size_t size() const { return length(); }
    bool empty() const { return length() == 0; }
    const VUnit* c_str() const;  // NUL-terminated
    const VUnit* data() const { return c_str(); }
    VUnit operator[](std::size_t index) const;

private:
    std::u16string units_;
};

// Output string stream: the module writes unsigned numbers in decimal and takes the text.
class oUTF16StringStream {
public:
    oUTF16StringStream& operator<<(std::uint32_t value);
    oUTF16StringStream& operator<<(const UTF16String& text);
    UTF16String str() const;

private:
    UTF16String text_;
};

}  // namespace Marigold
