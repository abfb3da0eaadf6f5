// A fault injector that counts every file operation asked about and makes the
// Nth one fail, for sweeps over every operation a run performs.
#pragma once

#include <optional>
#include <string>

#include "base/io_fault.h"

namespace pakmeld::testing {

class CountingFault : public base::FaultInjector {
public:
    // With `failAt` 0 nothing fails and the operations are only counted.
    explicit CountingFault(int failAt = 0) : failAt_(failAt), previous_(base::setFaultInjector(this)) {}
    ~CountingFault() override { base::setFaultInjector(previous_); }
    CountingFault(const CountingFault&) = delete;
    CountingFault& operator=(const CountingFault&) = delete;

    bool shouldFail(base::IoOp op) override {
        if (++count_ != failAt_) return false;
        failed_ = op;
        return true;
    }
    int count() const { return count_; }
    std::optional<base::IoOp> failed() const { return failed_; }

private:
    int failAt_;
    int count_ = 0;
    std::optional<base::IoOp> failed_;
    base::FaultInjector* previous_;
};

// "Write", "Rename", ... for failure messages.
inline std::string ioOpName(base::IoOp op) {
    static constexpr const char* kNames[] = {"Open",   "Read",    "Write",   "Flush",   "Rename",
                                             "Copy",   "Remove",  "MakeDir", "Archive", "Sync"};
    return kNames[static_cast<int>(op)];
}

}  // namespace pakmeld::testing
