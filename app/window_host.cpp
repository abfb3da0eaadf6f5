/*
 * Passes the operations' requests on to the main window and its dialogs, holding no state but the
 * reference to that window. Calls go straight through, so an operation that asks something goes on
 * only once the dialog has returned its reply. Texts are picked by the window, and plain strings
 * cross between std::string and QString as UTF-8.
 */
#include "app/window_host.h"

#include "app/dialog_provider.h"
#include "app/main_window.h"

namespace pakmeld::app {

void WindowHost::inform(const ops::Text& message) { window_.dialogs().inform(&window_, window_.pick(message)); }

bool WindowHost::confirm(ops::Question kind, const ops::Text& question) {
    return window_.dialogs().confirm(&window_, window_.pick(question), ops::yesByDefault(kind));
}

std::optional<std::string> WindowHost::askText(const ops::Text& prompt, const std::string& defaultText) {
    const auto reply =
        window_.dialogs().askText(&window_, window_.pick(prompt), QString::fromStdString(defaultText));
    // No reply stays nullopt, while an empty reply becomes an empty string, so the caller can tell
    // them apart; rememberReply is given either one before the operation sees it.
    std::optional<std::string> answer;
    if (reply) answer = reply->toStdString();
    window_.rememberReply(answer);
    return answer;
}

void WindowHost::setStatus(const ops::Text& text) { window_.setStatus(window_.pick(text)); }
void WindowHost::setStatus2(const ops::Text& text) { window_.setStatus2(window_.pick(text)); }
void WindowHost::startGauge(int maximum) { window_.startGauge(maximum); }
void WindowHost::setGauge(int value, int maximum) { window_.setGauge(value, maximum); }
void WindowHost::yield() { window_.yieldOnce(); }
bool WindowHost::cancelRequested() { return window_.cancelRequested(); }
void WindowHost::enterBusyMode() { window_.enterBusyMode(); }
void WindowHost::leaveBusyMode() { window_.leaveBusyMode(); }
void WindowHost::setBusyPointer(bool busy) { window_.setBusyPointer(busy); }

void WindowHost::showDestination(const std::string& destName) {
    window_.showDestination(QString::fromStdString(destName));
}
void WindowHost::refreshPacketList() { window_.refreshPacketList(); }
void WindowHost::updateSelectionCount() { window_.updateSelectionCount(); }

}  // namespace pakmeld::app
