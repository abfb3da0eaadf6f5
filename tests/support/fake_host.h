// A scripted host for operation tests: answers questions from a queue and keeps
// a transcript of everything shown, and the kind of each question asked. An
// unexpected question fails the test. It stands for the window to refresh too.
#pragma once

#include <deque>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "ops/host.h"
#include "ops/packet_list.h"
#include "ops/session.h"

namespace pakmeld::testing {

class FakeHost : public ops::Host, public ops::WindowRefresh {
public:
    explicit FakeHost(const ops::Session& session) : session_(session) {}

    // Answers, consumed in order. A confirm takes a bool, an askText a text (nullopt is Cancel).
    void answerYes() { confirms_.push_back(true); }
    void answerNo() { confirms_.push_back(false); }
    void answerText(std::optional<std::string> reply) { texts_.push_back(std::move(reply)); }

    // Everything shown, in order, in the session's language at the moment it was shown:
    // "inform: ...", "confirm: ...", "ask: ... [default]", "status: ...", "status2: ...",
    // "warning: ...".
    std::vector<std::string> transcript;
    // Only the message boxes and questions (inform/confirm/ask lines).
    std::vector<std::string> dialogs() const;
    // The kind of each question asked, in order.
    std::vector<ops::Question> questions;

    std::string status;
    bool busyPointer = false;
    int busyDepth = 0;
    int busyEntered = 0;
    int yields = 0;
    std::string destShown;
    int refreshes = 0;
    int selectionCounts = 0;

    bool answersLeft() const { return !confirms_.empty() || !texts_.empty(); }

    void inform(const ops::Text& message) override;
    void warn(const std::string& detail) override { transcript.push_back("warning: " + detail); }
    bool confirm(ops::Question kind, const ops::Text& question) override;
    std::optional<std::string> askText(const ops::Text& prompt, const std::string& defaultText) override;
    void setStatus(const ops::Text& text) override;
    void setStatus2(const ops::Text& text) override;
    void setGauge(int, int) override {}  // the gauge tests record it with hosts of their own
    // Called at every yield: a test looks at the files while an operation runs.
    std::function<void()> onYield;
    void yield() override {
        ++yields;
        if (onYield) onYield();
    }
    // Set by a test (from onYield, say) to ask the running operation to stop.
    bool cancel = false;
    bool cancelRequested() override { return cancel; }
    void enterBusyMode() override { ++busyDepth; ++busyEntered; }
    void leaveBusyMode() override { --busyDepth; busyPointer = false; }
    void setBusyPointer(bool busy) override { busyPointer = busy; }
    ops::WindowRefresh* window() override { return this; }

    void showDestination(const std::string& destName) override { destShown = destName; }
    void refreshPacketList() override { ++refreshes; }
    void updateSelectionCount() override { ++selectionCounts; }

private:
    const ops::Session& session_;
    std::deque<bool> confirms_;
    std::deque<std::optional<std::string>> texts_;
};

// A packet list over fixed names; reread() is counted and, when a directory is
// given, drops the names whose files no longer exist there.
class FakePacketList : public ops::PacketList {
public:
    struct Entry {
        std::string name;
        bool selected = false;
    };
    std::vector<Entry> entries;
    int current = 0;
    int rereads = 0;
    std::string directory;  // empty: reread() keeps every entry

    int count() const override { return static_cast<int>(entries.size()); }
    std::string name(int i) const override { return entries.at(i).name; }
    bool selected(int i) const override { return entries.at(i).selected; }
    void setSelected(int i, bool s) override { entries.at(i).selected = s; }
    int currentIndex() const override { return entries.empty() ? -1 : current; }
    void reread() override;
};

}  // namespace pakmeld::testing

namespace pakmeld::ops {

// The kind's name in a failed test's output.
inline void PrintTo(Question kind, std::ostream* os) {
    switch (kind) {
        case Question::RenameToDestination: *os << "RenameToDestination"; return;
        case Question::OverwriteDestination: *os << "OverwriteDestination"; return;
        case Question::DeleteMergedSources: *os << "DeleteMergedSources"; return;
        case Question::Purge: *os << "Purge"; return;
        case Question::Undo: *os << "Undo"; return;
        case Question::MergeAgain: *os << "MergeAgain"; return;
        case Question::Count: break;
    }
    *os << "Question(" << static_cast<int>(kind) << ")";
}

}  // namespace pakmeld::ops
