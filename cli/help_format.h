// The layout of pakmeld-cli's help: each option with the placeholder of its value
// (SECONDS, N, it|en) instead of the parser's type names, and its section words in
// the run's language.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

namespace pakmeld::cli {

class HelpFormatter : public CLI::Formatter {
public:
    explicit HelpFormatter(bool italian);
    std::string make_option_opts(const CLI::Option* option) const override;
};

// Puts `formatter` on `app`; subcommands added afterwards take it over.
void useHelpFormatter(CLI::App& app, bool italian);

}  // namespace pakmeld::cli
