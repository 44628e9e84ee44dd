/* A temporary directory for a test or a benchmark: made with mkdtemp, removed with everything
 * in it when the object goes. */
#ifndef TARN_TESTKIT_SCRATCH_DIR_H
#define TARN_TESTKIT_SCRATCH_DIR_H

#include <string>

struct scratch_dir {
    /* `<parent>/<prefix>-XXXXXX`; `dir` stays empty when mkdtemp fails. */
    explicit scratch_dir(const std::string &prefix, const std::string &parent = "/tmp");
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    std::string path(const std::string &name) const { return dir + "/" + name; }
    /* Removes the directory and its contents now; 0 or a negative errno. */
    int remove();

    std::string dir;
};

#endif /* TARN_TESTKIT_SCRATCH_DIR_H */
