// The seam through which tests make one file operation fail. In normal runs no
// injector is installed and every check is a single pointer test.
#pragma once

namespace pakmeld::base {

enum class IoOp { Open, Read, Write, Flush, Rename, Copy, Remove, MakeDir, Archive, Sync };

class FaultInjector {
public:
    virtual ~FaultInjector() = default;
    // True when this operation must fail as if the system had refused it.
    virtual bool shouldFail(IoOp op) = 0;
};

// Installs (or, with nullptr, removes) the process-wide injector; returns the previous one.
FaultInjector* setFaultInjector(FaultInjector* injector);
// Asked by every file operation of the libraries before it touches the disk.
bool injectedFault(IoOp op);

}  // namespace pakmeld::base
