// The operations' host for a terminal: each kind of question is answered by the
// command's policy for it and any other kind is refused, messages are collected with
// the file they are about for the command to print, the status and the gauge become
// one line on standard error, redrawn in place, when that is a terminal. A signal's
// cancel is the run's. There is no window to refresh.
#pragma once

#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/yield_stats.h"
#include "ops/host.h"
#include "ops/session.h"

namespace pakmeld::cli {

// How much a run says on standard error besides its errors.
enum class Verbosity {
    Quiet,    // -q: errors only
    Normal,   // the phase and the progress bar, on a terminal
    Verbose,  // -v: each phase on a line of its own too, terminal or not
};

struct ProgressStyle {
    Verbosity verbosity = Verbosity::Normal;
    bool terminal = false;  // standard error is a terminal: the line is redrawn in place
    int columns = 80;       // its width
};

// The style of a run with `verbosity`, from what standard error is.
ProgressStyle progressStyleOfStderr(Verbosity verbosity);

class TerminalHost : public ops::Host {
public:
    using Answer = std::function<bool(const ops::Text&)>;

    TerminalHost(const ops::Session& session, std::ostream& err, ProgressStyle style = {});
    ~TerminalHost() override;

    // How questions of `kind` are answered from now on. A kind the command gave no
    // answer for is refused: it is answered No, and a line on standard error says so.
    void answer(ops::Question kind, Answer answer);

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
    // A line "warning: DETAIL" about the current file on standard error, as `check` words one.
    void warn(const std::string& detail) override;
    bool confirm(ops::Question kind, const ops::Text& question) override;
    std::optional<std::string> askText(const ops::Text& prompt, const std::string& defaultText) override;
    void setStatus(const ops::Text& text) override;
    void setStatus2(const ops::Text&) override { file_ = mainFile_; }
    void setGauge(int value, int maximum) override;
    void yield() override {
        if (yieldStats_) yieldStats_->mark();
    }
    bool cancelRequested() override;

private:
    void drawProgressLine();
    void endProgressLine();

    const ops::Session& session_;
    std::ostream& err_;
    ProgressStyle style_;
    std::string phase_;        // the status line, in the session's language
    std::size_t shownWidth_ = 0;  // of the line drawn last; 0: none is shown
    int lastPercent_ = -1;     // -1: no gauge in this phase yet
    std::array<Answer, ops::kQuestions.size()> answers_;  // by kind; empty: refused
    std::vector<Message> messages_;
    std::vector<std::string> explained_;  // for the next message, which follows them
    std::string mainFile_;
    std::string file_;
    YieldStats* yieldStats_ = nullptr;
};

}  // namespace pakmeld::cli
