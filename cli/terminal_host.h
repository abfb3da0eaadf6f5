// The operations' host for a terminal: questions are answered by the command's
// policy, messages are collected with the file they are about for the command to
// print, the gauge becomes a progress bar on standard error when that is a terminal.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/yield_stats.h"
#include "ops/host.h"
#include "ops/session.h"

namespace pakmeld::cli {

class TerminalHost : public ops::Host {
public:
    using Answer = std::function<bool(const ops::Text&)>;

    TerminalHost(const ops::Session& session, std::ostream& err, bool progressBar);
    ~TerminalHost() override;

    // How questions are answered; without a policy every question is answered No.
    void setAnswer(Answer answer) { answer_ = std::move(answer); }

    struct Message {
        std::string file;  // the file it is about, as the user named it
        std::string text;  // in the session's language, without private paths
        std::vector<std::string> details;  // which rules a packet broke, for the text
    };
    // Messages shown so far, in order.
    const std::vector<Message>& messages() const { return messages_; }

    // The file that messages are about from now on. Each new step of the second status
    // line (the next source, the rebuild) returns to the main file.
    void setMainFile(const std::string& file) {
        mainFile_ = file;
        file_ = file;
    }
    void setFile(std::string file) { file_ = std::move(file); }

    // Times every yield and status change into `stats` (none: not timed).
    void setYieldStats(YieldStats* stats) { yieldStats_ = stats; }

    void inform(const ops::Text& message) override;
    void explain(const std::string& detail) override { explained_.push_back(detail); }
    bool confirm(const ops::Text& question) override;
    std::optional<std::string> askText(const ops::Text& prompt, const std::string& defaultText) override;
    void setStatus(const ops::Text& text) override;
    void setStatus2(const ops::Text&) override { file_ = mainFile_; }
    void setGauge(int value, int maximum) override;
    void setBusyPointer(bool) override {}
    void enterBusyMode() override {}
    void leaveBusyMode() override {}
    void yield() override {
        if (yieldStats_) yieldStats_->mark();
    }
    void showDestination(const std::string&) override {}
    void refreshPacketList() override {}
    void updateSelectionCount() override {}

private:
    void endProgressLine();

    const ops::Session& session_;
    std::ostream& err_;
    bool progressBar_;
    bool progressShown_ = false;
    int lastPercent_ = -1;
    Answer answer_;
    std::vector<Message> messages_;
    std::vector<std::string> explained_;  // for the next message, which follows them
    std::string mainFile_;
    std::string file_;
    YieldStats* yieldStats_ = nullptr;
};

}  // namespace pakmeld::cli
