#include "cli/terminal_host.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "cli/interrupt.h"
#include "cli/report.h"
#include "ops/messages.h"

namespace pakmeld::cli {

ProgressStyle progressStyleOfStderr(Verbosity verbosity) {
    ProgressStyle style{.verbosity = verbosity, .terminal = isatty(STDERR_FILENO) == 1, .columns = 80};
    winsize size{};
    if (style.terminal && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        style.columns = size.ws_col;
    }
    return style;
}

TerminalHost::TerminalHost(const ops::Session& session, std::ostream& err, ProgressStyle style)
    : session_(session), err_(err), style_(style) {}

bool TerminalHost::cancelRequested() { return interruptFlag().requested(); }

TerminalHost::~TerminalHost() { endProgressLine(); }

void TerminalHost::inform(const ops::Text& message) {
    endProgressLine();
    // The command says so itself once the change is made, whenever the signal came.
    if (message.en == ops::msg::kTooLateToCancel.en) return;
    // A cancel is about the destination, whichever source the run was at.
    Message shown{message.en == ops::msg::kCancelled.en ? mainFile_ : file_,
                  withoutPrivatePaths(message.pick(session_.isItalian()), session_.workRoot), {}};
    for (const std::string& detail : explained_) shown.details.push_back(withoutPrivatePaths(detail, session_.workRoot));
    explained_.clear();
    messages_.push_back(std::move(shown));
}

void TerminalHost::warn(const std::string& detail) {
    if (style_.verbosity == Verbosity::Quiet) return;
    endProgressLine();
    err_ << reportLine(file_, "warning: " + withoutPrivatePaths(detail, session_.workRoot)) << '\n' << std::flush;
}

void TerminalHost::answer(ops::Question kind, Answer answer) {
    answers_.at(static_cast<std::size_t>(kind)) = std::move(answer);
}

bool TerminalHost::confirm(ops::Question kind, const ops::Text& question) {
    endProgressLine();
    const auto at = static_cast<std::size_t>(kind);
    if (at < answers_.size() && answers_[at]) return answers_[at](question);
    // No guess for a question nobody decided on: No keeps every file as it is.
    const std::string refused = ops::msg::questionRefused(question).pick(session_.isItalian());
    err_ << reportLine(file_, withoutPrivatePaths(refused, session_.workRoot)) << '\n' << std::flush;
    return false;
}

std::optional<std::string> TerminalHost::askText(const ops::Text&, const std::string&) {
    // The command gives every number up front; an input box means Cancel here.
    return std::nullopt;
}

void TerminalHost::setStatus(const ops::Text& text) {
    const std::string shown = text.pick(session_.isItalian());
    if (yieldStats_) yieldStats_->noteStatus(shown);
    // Ready is no phase of the work: the line goes until the next one.
    const std::string phase = text.en == ops::msg::kReady.en ? "" : shown;
    if (phase == phase_) return;
    phase_ = phase;
    lastPercent_ = -1;
    if (style_.verbosity == Verbosity::Quiet) return;
    if (style_.verbosity == Verbosity::Verbose && !phase_.empty()) {
        endProgressLine();
        err_ << phase_ << '\n' << std::flush;
    }
    drawProgressLine();
}

void TerminalHost::setGauge(int value, int maximum) {
    if (maximum <= 0) return;
    const int percent = std::clamp(static_cast<int>(static_cast<long long>(value) * 100 / maximum), 0, 100);
    if (percent == lastPercent_) return;
    lastPercent_ = percent;
    drawProgressLine();
}

// The phase and, once a gauge runs, its bar and percentage, within one column less
// than the terminal has (a line that fills it would wrap at its end), over the line
// drawn before.
void TerminalHost::drawProgressLine() {
    if (!style_.terminal || style_.verbosity == Verbosity::Quiet) return;
    const std::size_t room = static_cast<std::size_t>(std::max(style_.columns - 1, 1));
    // With -v the phase has a line of its own above.
    const std::string phaseShown = style_.verbosity == Verbosity::Verbose ? std::string() : phase_;
    std::string line;
    if (lastPercent_ >= 0) {
        // Right-aligned in room for 100, so that the bar keeps its width.
        std::string percent = std::to_string(lastPercent_) + "%";
        percent.insert(0, 5 - percent.size(), ' ');
        // The bar takes what the phase leaves, between 10 and 40 columns; the phase
        // is cut where even the shortest bar would not fit.
        constexpr std::size_t kMinBar = 10, kMaxBar = 40;
        const std::size_t frame = 2 + percent.size();  // [ ] and the percentage
        std::string phase = phaseShown.empty() ? "" : phaseShown + " ";
        std::size_t bar = room > phase.size() + frame ? room - phase.size() - frame : 0;
        if (bar < kMinBar) {
            bar = std::min(kMinBar, room > frame ? room - frame : 0);
            phase.resize(room > frame + bar ? room - frame - bar : 0);
        }
        bar = std::min(bar, kMaxBar);
        const std::size_t filled = static_cast<std::size_t>(lastPercent_) * bar / 100;
        line = phase + "[" + std::string(filled, '#') + std::string(bar - filled, ' ') + "]" + percent;
    } else {
        line = phaseShown;
    }
    if (line.size() > room) line.resize(room);
    if (line.empty() && shownWidth_ == 0) return;
    const std::size_t width = line.size();
    if (width < shownWidth_) line += std::string(shownWidth_ - width, ' ');
    err_ << '\r' << line;
    if (width < shownWidth_) err_ << '\r' << line.substr(0, width);
    err_ << std::flush;
    shownWidth_ = width;
}

// Clears the line for what is printed next.
void TerminalHost::endProgressLine() {
    if (shownWidth_ == 0) return;
    err_ << '\r' << std::string(shownWidth_, ' ') << '\r' << std::flush;
    shownWidth_ = 0;
}

}  // namespace pakmeld::cli
