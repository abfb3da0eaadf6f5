// A scripted host that answers every question with one fixed answer, for runs
// whose questions depend on where they were made to fail.
#pragma once

#include "tests/support/fake_host.h"

namespace pakmeld::testing {

class AnsweringHost : public FakeHost {
public:
    AnsweringHost(const ops::Session& session, bool yes) : FakeHost(session), session_(session), yes_(yes) {}

    bool confirm(ops::Question kind, const ops::Text& question) override {
        transcript.push_back("confirm: " + question.pick(session_.isItalian()));
        questions.push_back(kind);
        return yes_;
    }

private:
    const ops::Session& session_;
    bool yes_;
};

}  // namespace pakmeld::testing
