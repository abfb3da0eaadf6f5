/*
 * Puts the run's language and each option's placeholder into the help that the CLI11 parser lays
 * out.
 */
#include "cli/help_format.h"

#include "cli/cli_texts.h"

namespace pakmeld::cli {

HelpFormatter::HelpFormatter(bool italian) {
    // The keys are the parser's own words; a misspelt one would leave the English word standing.
    label("Usage", texts::kUsageLabel.pick(italian));
    label("Positionals", texts::kPositionalsLabel.pick(italian));
    label("Options", texts::kOptionsLabel.pick(italian));
    label("OPTIONS", texts::kOptionsWord.pick(italian));
    label("Subcommands", texts::kCommandsLabel.pick(italian));
    label("SUBCOMMAND", texts::kCommandWord.pick(italian));
    column_width(28);
}

std::string HelpFormatter::make_option_opts(const CLI::Option* option) const {
    // A positional is its own placeholder; one that takes many says so.
    if (!option->nonpositional()) {
        // SOURCE fills a vector, so it shows as "SOURCE...", while DEST adds nothing.
        return option->get_expected_max() == CLI::detail::expected_max_vector_size ? "..." : "";
    }
    return option->get_option_text().empty() ? "" : " " + option->get_option_text();
}

void useHelpFormatter(CLI::App& app, bool italian) { app.formatter(std::make_shared<HelpFormatter>(italian)); }

}  // namespace pakmeld::cli
