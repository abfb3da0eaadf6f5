/*
 * Holds the work root's lock from construction and words the two refusals of a start that did not
 * get it. Each refusal loads the settings into a session of its own, just to learn the language,
 * and drops it afterwards.
 */
#include "app/instance_guard.h"

#include <iostream>

#include "app/captions.h"
#include "app/locale_language.h"
#include "app/settings.h"
#include "ops/messages.h"

namespace pakmeld::app {

InstanceGuard::InstanceGuard(const AppPaths& paths)
    : paths_(paths), lock_(ops::takeWorkRootLock(paths.programDir.toStdString())) {}

void InstanceGuard::refuse(DialogProvider& dialogs) const {
    // Reading the settings changes nothing: the other copy writes them at its exit.
    ops::Session session;
    loadSettings(session, paths_.settingsFile(), paths_.programDir.toStdString(), languageOfLocale());
    const std::string text = ops::msg::alreadyRunning(paths_.programDir.toStdString()).pick(session.isItalian());
    std::cerr << "pakmeld: " << text << '\n';
    // The main window, which otherwise sets the language of the dialogs, is not built in this
    // start, so it is set before the box opens.
    dialogs.useLanguage(session.isItalian());
    dialogs.inform(nullptr, QString::fromStdString(text));
}

void InstanceGuard::refuseFile(const QString& file) const {
    ops::Session session;
    loadSettings(session, paths_.settingsFile(), paths_.programDir.toStdString(), languageOfLocale());
    std::cerr << "pakmeld: " << notHandedOver(file.toStdString()).pick(session.isItalian()) << '\n';
}

}  // namespace pakmeld::app
