/*
 * Builds SPDK bdev configurations as text and reads, writes and sizes small files. Entry builders
 * quote their strings through json_string, and bdev_config wraps the joined entries in the
 * document that write_text_file can store.
 */
#include "bdev_json.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace
{

// Escapes quotes and backslashes, so a"b becomes "a\"b". Other characters are copied unchanged, so
// callers must not pass control characters.
std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
        }
        out += ch;
    }
    return out + "\"";
}

} // namespace

std::string malloc_bdev_entry(const std::string &name, uint64_t num_blocks, uint32_t block_size)
{
    std::ostringstream out;
    out << R"({"method":"bdev_malloc_create","params":{"name":)" << json_string(name)
        << R"(,"num_blocks":)" << num_blocks << R"(,"block_size":)" << block_size << "}}";
    return out.str();
}

std::string file_bdev_entry(const std::string &method, const std::string &name,
                            const std::string &filename, uint32_t block_size)
{
    std::ostringstream out;
    out << R"({"method":)" << json_string(method) << R"(,"params":{"name":)" << json_string(name)
        << R"(,"filename":)" << json_string(filename) << R"(,"block_size":)" << block_size << "}}";
    return out.str();
}

std::string bdev_config(const std::string &entries)
{
    // The entries are inserted unparsed; an empty string gives an empty config array.
    return R"({"subsystems":[{"subsystem":"bdev","config":[)" + entries + "]}]}\n";
}

int write_text_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a late write error shows in the stream state tested next. A
    // failed open ends in the same -EIO.
    out.close();
    return out ? 0 : -EIO;
}

std::string read_text_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

int size_file(const std::string &path, uint64_t size_bytes)
{
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -errno;
    }
    // errno is saved before close, which could overwrite it.
    const int rc = ftruncate(fd, static_cast<off_t>(size_bytes)) == 0 ? 0 : -errno;
    close(fd);
    return rc;
}
