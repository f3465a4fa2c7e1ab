// Memory that held a secret (a clear password) is overwritten before it is given back, so
// that neither a later allocation nor a core file shows it. Generic code only:
// platform/posix/ implements VWipeMemory.
#pragma once

#include <cstddef>
#include <string>

namespace Marigold {

// Overwrites the bytes with zeros; the compiler may not leave the stores out.
void VWipeMemory(void* data, std::size_t size) noexcept;

// A text that is wiped when its holder goes. Fill it in place (a conversion's out
// argument); a copy taken of it is the copier's to wipe.
class VWipedText {
public:
    VWipedText() = default;
    ~VWipedText() { Wipe(); }
    VWipedText(const VWipedText&) = delete;
    VWipedText& operator=(const VWipedText&) = delete;

    std::string& Text() { return text_; }
    const std::string& Text() const { return text_; }

    // The whole buffer, the part past the text included: a text that shrank leaves its
    // old bytes there.
    void Wipe() noexcept {
        text_.resize(text_.capacity());
        VWipeMemory(text_.data(), text_.size());
        text_.clear();
    }

private:
    std::string text_;
};

}  // namespace Marigold
