#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// The name endings a walk asks for: an entry is wanted when its name ends in
// one of them. Most names a walk meets end in none, so the last byte decides
// first, from a table: a name that cannot match costs one look-up however many
// endings there are.
class NameEndings {
public:
    // Every name.
    NameEndings() = default;
    // Implicit: a walk for one ending reads as it always did.
    NameEndings(std::string_view ending) : NameEndings({ending}) {}
    NameEndings(const char *ending) : NameEndings(std::string_view(ending)) {}
    NameEndings(std::initializer_list<std::string_view> endings)
    {
        every_ = false;
        for (const std::string_view ending : endings) {
            if (ending.empty()) {
                every_ = true;
                continue;
            }
            endings_.emplace_back(ending);
            lastBytes_[static_cast<unsigned char>(ending.back())] = true;
        }
        every_ = every_ || endings_.empty();
    }

    bool matches(std::string_view name) const
    {
        if (every_)
            return true;
        if (name.empty() || !lastBytes_[static_cast<unsigned char>(name.back())])
            return false;
        for (const std::string &ending : endings_) {
            if (name.ends_with(ending))
                return true;
        }
        return false;
    }

private:
    std::vector<std::string> endings_;
    std::array<bool, 256> lastBytes_{};
    bool every_ = true;
};
