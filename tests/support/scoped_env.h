#pragma once
// Environment guards for tests: a variable set for one scope, then put back as it was.

#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace testsupport {

// Keeps a variable's value (or its absence) and restores it when the scope ends; given a value,
// sets it meanwhile.
class ScopedEnv {
public:
    explicit ScopedEnv(const char* name) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
    }
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name) { ::setenv(name, value.c_str(), 1); }
    // Removes the variable meanwhile.
    ScopedEnv(const char* name, std::nullptr_t) : ScopedEnv(name) { ::unsetenv(name); }
    ~ScopedEnv() {
        if (previous_) {
            ::setenv(name_.c_str(), previous_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// TZ for one scope, with the C library's idea of local time following it both ways.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        guard_.emplace("TZ", zone);
        ::tzset();
    }
    ~ScopedTimeZone() {
        guard_.reset();  // TZ as it was first, then the library reads it again
        ::tzset();
    }

private:
    std::optional<ScopedEnv> guard_;
};

}  // namespace testsupport
