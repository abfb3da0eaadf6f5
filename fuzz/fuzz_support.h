// Shared pieces of the fuzz targets: a scratch directory per process, a host
// that answers without asking anyone, and the split of one input into files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ops/host.h"

namespace pakmeld::fuzz {

namespace fs = std::filesystem;

// A directory private to this process, on a RAM disk where there is one, removed
// at exit. Every target works below it.
const fs::path& scratchRoot();

// Empties `dir` (creating it when missing), so each input starts from nothing.
void resetDir(const fs::path& dir);
void writeBytes(const fs::path& file, std::span<const std::uint8_t> bytes);

// Every path below `dir`, relative to it, with a closing slash for directories;
// symbolic links are listed, never followed.
std::vector<std::string> treeOf(const fs::path& dir);

// Aborts (a finding for the fuzzer) with `what` (and `detail`) when `ok` is false.
void require(bool ok, const char* what, std::string_view detail = {});

// The pieces of an input, cut at each occurrence of kSeparator. Piece i of a packet
// input is the content of member i; a piece that is not there is a missing file.
inline constexpr std::string_view kSeparator = "@@PKMELD@@";
std::vector<std::string_view> splitParts(std::span<const std::uint8_t> input);

// Answers every question with Yes, every input box with Cancel, and counts
// the messages shown.
class QuietHost : public ops::Host {
public:
    int informs = 0;

    void inform(const ops::Text&) override { ++informs; }
    bool confirm(ops::Question, const ops::Text&) override { return true; }
    std::optional<std::string> askText(const ops::Text&, const std::string&) override { return std::nullopt; }
    void setStatus(const ops::Text&) override {}
    void setStatus2(const ops::Text&) override {}
    void setGauge(int value, int maximum) override;
    void yield() override {}
    void enterBusyMode() override { ++busy_; }
    void leaveBusyMode() override { --busy_; }
    int busyDepth() const { return busy_; }

private:
    int busy_ = 0;
};

}  // namespace pakmeld::fuzz
