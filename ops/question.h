// The kinds of yes/no question an operation asks, so that a host without a user
// at hand can answer each by the policy it was given for it, and refuse the rest.
// Every question is put so that No leaves the files as they are: a host that
// refuses a kind answers No.
#pragma once

#include <array>
#include <cstddef>

namespace pakmeld::ops {

enum class Question {
    RenameToDestination,   // give the chosen packet the extension 999
    OverwriteDestination,  // replace the packet that already bears the 999 name
    DeleteMergedSources,   // delete the sources just merged into the destination
    Purge,                 // delete the messages older than the days typed in
    Undo,                  // restore the packet as it was before its last change
    MergeAgain,            // merge a source that the destination's ledger lists already
    Count                  // not a question: the number of kinds, keep it last
};

// Every kind, in the order above: a new kind must be added here too.
inline constexpr std::array kQuestions{Question::RenameToDestination, Question::OverwriteDestination,
                                       Question::DeleteMergedSources, Question::Purge, Question::Undo,
                                       Question::MergeAgain};
static_assert(kQuestions.size() == static_cast<std::size_t>(Question::Count), "a question kind is missing from kQuestions");

// The answer that Enter gives in the window. A question whose Yes could throw mail
// away that nothing else holds defaults to No, so that two quick keys keep it; so
// does one whose Yes would put the same messages into the destination twice.
constexpr bool yesByDefault(Question kind) {
    return kind != Question::OverwriteDestination && kind != Question::MergeAgain;
}

}  // namespace pakmeld::ops
