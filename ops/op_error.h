// The failure that stops an operation: thrown inside it, shown to the user at its edge.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "ops/text.h"

namespace pakmeld::ops {

class OpError : public std::runtime_error {
public:
    explicit OpError(Text message, std::vector<std::string> details = {})
        : std::runtime_error(message.en), message_(std::move(message)), details_(std::move(details)) {}
    const Text& message() const { return message_; }
    // Which rules a packet broke and where, for Host::explain.
    const std::vector<std::string>& details() const { return details_; }

private:
    Text message_;
    std::vector<std::string> details_;
};

}  // namespace pakmeld::ops
