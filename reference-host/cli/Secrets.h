// What the command-line host does to keep the clear password out of places it does not
// belong: out of core dumps and other processes' reach while it holds settings, and out
// of freed memory once it is done with a password it read.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace Marigold::Cli {

// Marks the process as not dumpable (no core file, no attaching by the same user) and
// sets its core file limit to 0. Called before any setting is read.
void VKeepSecretsOutOfDumps();

// Overwrites memory with zeros in a way the compiler may not leave out.
void VWipe(void* memory, std::size_t size);

// Wipes its memory before giving it back, so a password it held is not left in the heap.
template <class T>
struct VWipingAllocator {
    using value_type = T;
    VWipingAllocator() = default;
    template <class U>
    VWipingAllocator(const VWipingAllocator<U>&) {}
    T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* memory, std::size_t count) {
        VWipe(memory, count * sizeof(T));
        std::allocator<T>().deallocate(memory, count);
    }
    template <class U>
    bool operator==(const VWipingAllocator<U>&) const {
        return true;
    }
    template <class U>
    bool operator!=(const VWipingAllocator<U>&) const {
        return false;
    }
};

// A text that is wiped when it goes. A short one lives inside the object; that is wiped
// by VWipeSecret before the object goes.
using VSecretText = std::basic_string<char, std::char_traits<char>, VWipingAllocator<char>>;

inline void VWipeSecret(VSecretText& text) {
    VWipe(text.data(), text.capacity());
    text.clear();
}

// One line from standard input without its line end ("\\n" or "\\r\\n"), read a byte at a
// time so that nothing of it, and nothing after it, sits in a buffer of the C library.
// Prompts without echo on a terminal. False with error set when it cannot be read or is
// longer than maximum bytes.
bool VReadSecretLine(std::size_t maximum, VSecretText& line, std::string& error);

// What each platform's twin (posix/Secrets.cpp, windows/Secrets.cpp) answers for the
// password prompt; VReadSecretLine (Secrets.cpp) is the same on both.
namespace Platform {
// Whether standard input is a terminal (a console on Windows), where the prompt is shown.
bool SecretInputIsTerminal();
// Turns off the echo of standard input; false when it is not a terminal or the echo stays on.
bool TurnEchoOff();
// Puts back the echo that TurnEchoOff turned off.
void TurnEchoOn();
enum class VRead { Byte, End, Failed };
// One byte of standard input: Byte, End at its end (a closed pipe included), or Failed.
VRead ReadInputByte(char& c);
}  // namespace Platform

#if defined(_WIN32)
// Puts back the console's echo when the password prompt turned it off (the interrupt's
// way back on Windows, where the console keeps its own modes).
void VRestoreConsoleEcho();
#endif

}  // namespace Marigold::Cli
