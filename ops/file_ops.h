// The file layer (base/file_ops.h) and temporary files (base/temp_file.h) under
// the names the operations call them by: their bodies read unqualified.
#pragma once

#include "base/file_ops.h"
#include "base/temp_file.h"

namespace pakmeld::ops {

using base::copyFileDurably;
using base::copyFileReplacing;
using base::createTempFile;
using base::deleteFiles;
using base::fileSize;
using base::findMember;
using base::HiddenFiles;
using base::holdsAnyFile;
using base::linkFile;
using base::listFiles;
using base::makeDirectory;
using base::moveFileNoReplace;
using base::nameIn;
using base::namesOpenFile;
using base::removeCaseVariants;
using base::removeDirectory;
using base::removeFile;
using base::renameFile;
using base::reserveRoom;
using base::sameNameIgnoringCase;
using base::syncDirectory;
using base::syncFile;
using base::syncOpenFile;
using base::TempFile;
using base::wildcardMatch;

}  // namespace pakmeld::ops
