// The failure that stops an operation: thrown inside it, shown to the user at its edge.
#pragma once

#include <stdexcept>

#include "ops/text.h"

namespace pakmeld::ops {

class OpError : public std::runtime_error {
public:
    explicit OpError(Text message) : std::runtime_error(message.en), message_(std::move(message)) {}
    const Text& message() const { return message_; }

private:
    Text message_;
};

}  // namespace pakmeld::ops
