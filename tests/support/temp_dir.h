// Temporary folders for the GoogleTest programs: made under $TMPDIR (else
// /tmp) with mkdtemp, removed with their content by walking them, never
// through a shell and never following a link out of them.
#ifndef BOOTVAR_TEST_TEMP_DIR_H
#define BOOTVAR_TEST_TEMP_DIR_H

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bvtest {

// Removes path and everything below it (a link is removed, not followed).
// True when nothing of it is left.
inline bool remove_tree(const std::string &path) {
    auto one = [](const char *p, const struct stat *, int flag, struct FTW *) -> int {
        // Failures are seen below, by the path still being there.
        if (flag == FTW_DP)
            (void)rmdir(p);
        else
            (void)unlink(p);
        return 0;
    };
    nftw(path.c_str(), one, 16, FTW_DEPTH | FTW_PHYS);
    struct stat st;
    return lstat(path.c_str(), &st) != 0;
}

// A new folder named prefix.XXXXXX under $TMPDIR or /tmp; empty on failure.
inline std::string make_temp_dir(const char *prefix) {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// A folder removed with its content at the end of scope.
class TempDir {
public:
    explicit TempDir(const char *prefix = "bootvard-test") : path_(make_temp_dir(prefix)) {}
    ~TempDir() {
        if (!path_.empty()) remove_tree(path_);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const char *name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The main() of a test program whose tests share one temporary folder:
// dir is set to it and setup(dir) runs before the first test; the folder
// is removed after the last. Exit status: the tests', else 2 when the
// folder could not be made, 3 when it could not be removed.
template <class Setup>
int main_in_temp_dir(int argc, char **argv, const char *prefix, std::string &dir, Setup setup) {
    ::testing::InitGoogleTest(&argc, argv);
    dir = make_temp_dir(prefix);
    if (dir.empty()) {
        perror("mkdtemp");
        return 2;
    }
    setup(dir);
    int rc = RUN_ALL_TESTS();
    if (!remove_tree(dir)) {
        fprintf(stderr, "cannot remove %s\n", dir.c_str());
        return rc ? rc : 3;
    }
    return rc;
}

inline int main_in_temp_dir(int argc, char **argv, const char *prefix, std::string &dir) {
    return main_in_temp_dir(argc, argv, prefix, dir, [](const std::string &) {});
}

}  // namespace bvtest

#endif
