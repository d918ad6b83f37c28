// A directory of one test's own under /tmp: made by make(), removed with
// everything in it when the object goes (no shell involved).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

struct TempDir {
    std::string path; // empty until make() succeeded

    TempDir() = default;
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir()
    {
        if (!path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }

    // "/tmp/<prefix>XXXXXX" made anew; false when it could not be.
    bool make(const char *prefix)
    {
        std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
        if (mkdtemp(&tmpl[0]) == nullptr)
            return false;
        path = tmpl;
        return true;
    }
};
