// One window program per work root: a second copy started on the same work areas
// (work1 to work3 beside pakmeld.ini) hands its file to the window running there
// (app/instance_channel.h) or, when it can't, says that Pakmeld is already
// running there; either way it ends before it reads or touches any of them.
#pragma once

#include <QString>

#include "app/app_paths.h"
#include "app/dialog_provider.h"
#include "ops/destination_lock.h"

namespace pakmeld::app {

class InstanceGuard {
public:
    // Takes the work root's lock for as long as this object lives.
    explicit InstanceGuard(const AppPaths& paths);

    // True when another program holds the work root. A lock that could not be
    // made (a directory we may not write) keeps nobody out: the work areas then
    // fail as they always did.
    bool anotherIsRunning() const { return lock_.state() == ops::DestinationLock::State::Busy; }

    // For the copy that did not get it: tells the user, in the language of the
    // settings file there, through `dialogs` and on standard error.
    void refuse(DialogProvider& dialogs) const;
    // For the copy whose file the running window would not take (no regular
    // file): says so on standard error.
    void refuseFile(const QString& file) const;

private:
    AppPaths paths_;
    ops::DestinationLock lock_;
};

}  // namespace pakmeld::app
