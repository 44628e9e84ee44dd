/*
 * Creates a uniquely named directory and deletes it on request or at destruction, with an empty
 * dir meaning there is nothing to remove.
 */
#include "scratch_dir.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

scratch_dir::scratch_dir(const std::string &prefix, const std::string &parent)
{
    std::string pattern = parent + "/" + prefix + "-XXXXXX";
    // mkdtemp rewrites the template in place, so it needs a writable, null-terminated buffer.
    std::vector<char> tmpl(pattern.begin(), pattern.end());
    tmpl.push_back('\0');
    if (mkdtemp(tmpl.data()) != nullptr) {
        dir = tmpl.data();
    }
}

scratch_dir::~scratch_dir()
{
    remove();
}

int scratch_dir::remove()
{
    if (dir.empty()) {
        return 0;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) {
        return -ec.value();
    }
    // Cleared only on success, so the destructor tries again after a failed removal.
    dir.clear();
    return 0;
}
