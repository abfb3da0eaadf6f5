/*
 * Plays the user for operation tests: what an operation shows is written to the transcript in the
 * session's current language, and its questions are answered from two queues that the test fills
 * beforehand. A question is recorded before its queue is looked at, so an unexpected one appears
 * in the transcript too. It fails the test without stopping it, and the operation carries on with
 * a refusal.
 */
#include "tests/support/fake_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace pakmeld::testing {

std::vector<std::string> FakeHost::dialogs() const {
    std::vector<std::string> out;
    for (const auto& line : transcript) {
        // `rfind` from position 0 matches only at the start of the line, so a status text
        // containing "ask: " isn't taken for a dialog.
        if (line.rfind("inform: ", 0) == 0 || line.rfind("confirm: ", 0) == 0 || line.rfind("ask: ", 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

void FakeHost::inform(const ops::Text& message) {
    transcript.push_back("inform: " + message.pick(session_.isItalian()));
}

bool FakeHost::confirm(ops::Question kind, const ops::Text& question) {
    const std::string text = question.pick(session_.isItalian());
    transcript.push_back("confirm: " + text);
    questions.push_back(kind);
    if (confirms_.empty()) {
        ADD_FAILURE() << "unexpected question: " << text;
        return false;
    }
    const bool answer = confirms_.front();
    confirms_.pop_front();
    return answer;
}

std::optional<std::string> FakeHost::askText(const ops::Text& prompt, const std::string& defaultText) {
    const std::string text = prompt.pick(session_.isItalian());
    transcript.push_back("ask: " + text + " [" + defaultText + "]");
    if (texts_.empty()) {
        ADD_FAILURE() << "unexpected input box: " << text;
        // The same value as a queued Cancel; the default text is only recorded, never returned.
        return std::nullopt;
    }
    auto answer = texts_.front();
    texts_.pop_front();
    return answer;
}

void FakeHost::setStatus(const ops::Text& text) {
    status = text.pick(session_.isItalian());
    transcript.push_back("status: " + status);
}

void FakeHost::setStatus2(const ops::Text& text) {
    transcript.push_back("status2: " + text.pick(session_.isItalian()));
}

void FakePacketList::reread() {
    ++rereads;
    if (directory.empty()) return;
    std::erase_if(entries, [&](const Entry& e) {
        return !std::filesystem::exists(std::filesystem::path(directory) / e.name);
    });
    // Keeps the index within the shrunken list: with 4 current and two entries left it becomes 1,
    // and with none left -1.
    current = std::min(current, count() - 1);
}

}  // namespace pakmeld::testing
