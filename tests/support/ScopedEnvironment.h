// An environment variable set, or removed, for as long as the object lives; what was there
// before comes back when it goes.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace Marigold::Testing {

class ScopedEnvironment {
public:
    // Null or no value removes the variable.
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        Set(name, value);
    }
    ScopedEnvironment(const char* name, const std::optional<std::string>& value)
        : ScopedEnvironment(name, value ? value->c_str() : nullptr) {}
    ~ScopedEnvironment() { Set(name_.c_str(), saved_ ? saved_->c_str() : nullptr); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    static void Set(const char* name, const char* value) {
#if defined(_WIN32)
        // An empty value removes the variable; Windows has no variable that is set but empty.
        _putenv_s(name, value != nullptr ? value : "");
#else
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
#endif
    }

    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace Marigold::Testing
