// Files the commands write beside the partitions, reached before any
// private root is entered, where the machine's paths are no longer seen.
#pragma once

#include <string>

#include "base/unique_fd.h"

namespace varnel::tool {

// A file to be made (or replaced) once there is something to put in it:
// its folder is opened now, and the file is not touched before write().
class LaterFile {
public:
    // Throws Failure when the file could not be made there.
    explicit LaterFile(const std::string &path);
    // Throws Failure.
    void write(const std::string &bytes);

private:
    std::string path_;
    std::string base_;
    UniqueFd dir_;
};

}  // namespace varnel::tool
