#include "cli/terminal_host.h"

#include <algorithm>

#include "cli/report.h"
#include "ops/messages.h"

namespace pakmeld::cli {

TerminalHost::TerminalHost(const ops::Session& session, std::ostream& err, bool progressBar)
    : session_(session), err_(err), progressBar_(progressBar) {}

TerminalHost::~TerminalHost() { endProgressLine(); }

void TerminalHost::inform(const ops::Text& message) {
    endProgressLine();
    Message shown{file_, withoutPrivatePaths(message.pick(session_.isItalian()), session_.workRoot), {}};
    for (const std::string& detail : explained_) shown.details.push_back(withoutPrivatePaths(detail, session_.workRoot));
    explained_.clear();
    messages_.push_back(std::move(shown));
}

void TerminalHost::warn(const std::string& detail) {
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
    if (yieldStats_) yieldStats_->noteStatus(text.pick(session_.isItalian()));
}

void TerminalHost::setGauge(int value, int maximum) {
    if (!progressBar_ || maximum <= 0) return;
    const int percent = std::clamp(value * 100 / maximum, 0, 100);
    if (percent == lastPercent_) return;
    lastPercent_ = percent;
    constexpr int kWidth = 40;
    const int filled = percent * kWidth / 100;
    err_ << '\r' << '[' << std::string(filled, '#') << std::string(kWidth - filled, ' ') << "] " << percent << '%'
         << std::flush;
    progressShown_ = true;
}

void TerminalHost::endProgressLine() {
    if (progressShown_) {
        err_ << '\n' << std::flush;
        progressShown_ = false;
        lastPercent_ = -1;
    }
}

}  // namespace pakmeld::cli
