// The operations' host in the desktop program: every request goes to the main
// window, every text is shown in the language current at that moment, and the
// window is the one the operations refresh. The user reads each question and
// answers it, whatever its kind.
#pragma once

#include "ops/host.h"

namespace pakmeld::app {

class MainWindow;

class WindowHost final : public ops::Host, public ops::WindowRefresh {
public:
    explicit WindowHost(MainWindow& window) : window_(window) {}

    void inform(const ops::Text& message) override;
    bool confirm(ops::Question kind, const ops::Text& question) override;
    std::optional<std::string> askText(const ops::Text& prompt, const std::string& defaultText) override;
    void setStatus(const ops::Text& text) override;
    void setStatus2(const ops::Text& text) override;
    void startGauge(int maximum) override;
    void setGauge(int value, int maximum) override;
    void yield() override;
    bool cancelRequested() override;
    void enterBusyMode() override;
    void leaveBusyMode() override;
    void setBusyPointer(bool busy) override;
    ops::WindowRefresh* window() override { return this; }

    void showDestination(const std::string& destName) override;
    void refreshPacketList() override;
    void updateSelectionCount() override;

private:
    MainWindow& window_;
};

}  // namespace pakmeld::app
