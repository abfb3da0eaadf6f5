// The terminal host answers each kind of question by the policy the command gave
// for it, and refuses every other kind: No, said on standard error. Its phase and
// bar fit the terminal.
#include "cli/terminal_host.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "ops/messages.h"
#include "ops/question.h"
#include "tests/support/fake_host.h"

namespace pakmeld::cli {
namespace {

using ops::Question;

// Builds the session a host reads its language from. The work root stays empty unless a test is
// about the paths under it, as the last one is.
ops::Session sessionIn(bool italian, const std::string& workRoot = "") {
    ops::Session s;
    s.languageSetting.set(italian ? ops::kItalian : ops::kEnglish, ops::Session::kLanguageWidth);
    s.workRoot = workRoot;
    return s;
}

// Every kind there is, and one beyond the list, as a kind added later without a
// policy would be.
std::vector<Question> everyKind() {
    std::vector<Question> kinds(ops::kQuestions.begin(), ops::kQuestions.end());
    // Question::Count stands in no list, so when it is the missing kind the loop below gives each
    // listed kind an answer and the refusal must still come for a value outside them.
    kinds.push_back(Question::Count);
    return kinds;
}

TEST(TerminalHostTest, AKindWithoutAnAnswerIsRefusedAndTheOthersAnswered) {
    const ops::Text question{"Procedere?", "Go on?"};
    struct Case {
        const char* name;
        bool italian;
        std::string refusal;
    };
    const Case cases[] = {
        {"English", false, "pakmeld-cli: DUSKMOOR.999: a question this command has no answer for, answered No: Go on?\n"},
        {"Italian", true,
         "pakmeld-cli: DUSKMOOR.999: domanda senza risposta in questo comando, risposto No: Procedere?\n"},
    };
    for (const Case& c : cases) {
        for (const Question missing : everyKind()) {
            SCOPED_TRACE(::testing::Message() << c.name << ", " << ::testing::PrintToString(missing));
            const ops::Session s = sessionIn(c.italian);
            std::ostringstream err;
            TerminalHost host(s, err);
            host.setMainFile("DUSKMOOR.999");
            std::vector<Question> answered;
            for (const Question kind : ops::kQuestions) {
                if (kind == missing) continue;
                host.answer(kind, [&answered, kind](const ops::Text&) {
                    answered.push_back(kind);
                    return true;
                });
            }

            EXPECT_FALSE(host.confirm(missing, question));
            EXPECT_EQ(err.str(), c.refusal);
            EXPECT_TRUE(answered.empty());
            EXPECT_TRUE(host.messages().empty());  // the refusal is no message of the operation

            err.str("");
            for (const Question kind : ops::kQuestions) {
                if (kind != missing) { EXPECT_TRUE(host.confirm(kind, question)); }
            }
            EXPECT_EQ(err.str(), "");
            EXPECT_EQ(answered.size(), ops::kQuestions.size() - (missing == Question::Count ? 0 : 1));
        }
    }
}

TEST(TerminalHostTest, EachKindGetsTheAnswerGivenForIt) {
    const ops::Session s = sessionIn(false);
    std::ostringstream err;
    TerminalHost host(s, err);
    // Yes for every other kind in the list, No for the rest, each seeing its own question.
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < ops::kQuestions.size(); ++i) {
        host.answer(ops::kQuestions[i], [&shown, i](const ops::Text& q) {
            shown.push_back(q.en);
            return i % 2 == 0;
        });
    }
    for (std::size_t i = 0; i < ops::kQuestions.size(); ++i) {
        SCOPED_TRACE(::testing::PrintToString(ops::kQuestions[i]));
        const std::string text = "question " + std::to_string(i);
        EXPECT_EQ(host.confirm(ops::kQuestions[i], ops::sameText(text)), i % 2 == 0);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), text);
    }
    EXPECT_EQ(shown.size(), ops::kQuestions.size());
    EXPECT_EQ(err.str(), "");
}

TEST(TerminalHostTest, ARefusedQuestionLosesTheRunsPrivatePaths) {
    const ops::Session s = sessionIn(false, "/tmp/pakmeld-cli.AbC123");
    std::ostringstream err;
    TerminalHost host(s, err);
    host.setMainFile("duskmoor.999");
    EXPECT_FALSE(host.confirm(Question::Purge, ops::sameText("Replace /tmp/pakmeld-cli.AbC123/work2/duskmoor.dat ?")));
    EXPECT_EQ(err.str(),
              "pakmeld-cli: duskmoor.999: a question this command has no answer for, answered No: Replace duskmoor.dat ?\n");
}

}  // namespace
}  // namespace pakmeld::cli

namespace pakmeld::cli {
namespace {

// What a run shows on standard error as its phases and gauge go by: on a terminal
// one line within its width, redrawn in place from the first phase on and cleared
// before a message; off a terminal nothing but -v's phases; nothing with -q.
TEST(TerminalHostTest, ThePhaseAndTheBarFitTheTerminalAndAreRedrawnInPlace) {
    struct Case {
        const char* name;
        ProgressStyle style;
        std::string err;
    };
    const std::string blank(29, ' ');
    const Case cases[] = {
        {.name = "a narrow terminal",
         .style = {.verbosity = Verbosity::Normal, .terminal = true, .columns = 30},
         .err = "\rUnpacking and checking files \rMerging in progress, please w\rMerging in p[          ]   0%"
                "\rMerging in p[#####     ]  50%\rMerging in p[##########] 100%\r" + blank + "\r"},
        {.name = "a wide terminal, -v",
         .style = {.verbosity = Verbosity::Verbose, .terminal = true, .columns = 80},
         .err = "Unpacking and checking files in progress\nMerging in progress, please wait...\n"
                "\r[" + std::string(40, ' ') + "]   0%" +
                "\r[" + std::string(20, '#') + std::string(20, ' ') + "]  50%" +
                "\r[" + std::string(40, '#') + "] 100%\r" + std::string(47, ' ') + "\r"},
        {.name = "no terminal", .style = {.verbosity = Verbosity::Normal, .terminal = false, .columns = 80}, .err = ""},
        {.name = "no terminal, -v",
         .style = {.verbosity = Verbosity::Verbose, .terminal = false, .columns = 80},
         .err = "Unpacking and checking files in progress\nMerging in progress, please wait...\n"},
        {.name = "-q", .style = {.verbosity = Verbosity::Quiet, .terminal = true, .columns = 80}, .err = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ops::Session s = sessionIn(false);
        std::ostringstream err;
        {
            TerminalHost host(s, err, c.style);
            host.setStatus(ops::msg::kUnpackingAndChecking);
            host.setStatus(ops::msg::kMerging);
            host.startGauge(10);
            host.setGauge(5, 10);
            host.setGauge(5, 10);  // the same percentage: not drawn again
            host.setGauge(10, 10);
            host.inform(ops::msg::kSourceInvalid);
            host.setStatus(ops::msg::kReady);
        }
        EXPECT_EQ(err.str(), c.err);
    }
}

}  // namespace
}  // namespace pakmeld::cli
