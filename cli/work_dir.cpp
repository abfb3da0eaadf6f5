#include "cli/work_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace pakmeld::cli {

PrivateWorkDir::PrivateWorkDir() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string templ = (base / "pakmeld-cli-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("cannot create a temporary work directory");
    path_ = templ;
}

PrivateWorkDir::~PrivateWorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // best effort: a leftover in the temporary directory harms nobody
}

}  // namespace pakmeld::cli
