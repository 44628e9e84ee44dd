// Captures what is written to stderr (fd 2) between start and finish, through a temporary file.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace tarn::test
{

class stderr_capture
{
  public:
    stderr_capture()
    {
        fflush(stderr);
        char path[] = "/tmp/tarn_log_XXXXXX";
        file_fd_ = mkstemp(path);
        unlink(path);
        saved_fd_ = dup(STDERR_FILENO);
        dup2(file_fd_, STDERR_FILENO);
    }
    ~stderr_capture() { finish(); }

    // Restores stderr and returns everything captured.
    std::string finish()
    {
        if (saved_fd_ >= 0) {
            fflush(stderr);
            dup2(saved_fd_, STDERR_FILENO);
            close(saved_fd_);
            saved_fd_ = -1;
            off_t size = lseek(file_fd_, 0, SEEK_END);
            text_.resize(static_cast<size_t>(size > 0 ? size : 0));
            if (pread(file_fd_, text_.data(), text_.size(), 0) < 0) {
                text_.clear();
            }
            close(file_fd_);
        }
        return text_;
    }

  private:
    int file_fd_ = -1;
    int saved_fd_ = -1;
    std::string text_;
};

} // namespace tarn::test
