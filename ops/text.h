// A user-facing text in both languages; the host picks one when it shows it.
#pragma once

#include <string>

namespace pakmeld::ops {

struct Text {
    std::string it;
    std::string en;

    const std::string& pick(bool italian) const { return italian ? it : en; }
    bool empty() const { return it.empty() && en.empty(); }
};

// Same words in both languages (numbers, names, an empty line).
inline Text sameText(std::string s) { return Text{s, s}; }

}  // namespace pakmeld::ops
