// A private temporary directory for one test, removed with everything in it
// when the object goes away. Tests run in parallel, so none of them may use
// a fixed path.
#ifndef QUERN_TESTS_LIB_SCRATCH_DIR_H
#define QUERN_TESTS_LIB_SCRATCH_DIR_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/quern_test.XXXXXX";
        if (mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~ScratchDir() {
        if (path_.empty()) return;
        std::error_code ec;
        // Make every subdirectory writable again so removal cannot fail.
        for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec)) {
            if (e.is_directory(ec) && !e.is_symlink(ec)) chmod(e.path().c_str(), 0700);
        }
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Writes `contents` to `name` inside the directory; returns the full path.
    std::string write(const std::string& name, const std::string& contents) const {
        std::string p = *this / name;
        FILE* f = fopen(p.c_str(), "wb");
        if (f) {
            fwrite(contents.data(), 1, contents.size(), f);
            fclose(f);
        }
        return p;
    }

    static std::string read(const std::string& p) {
        std::string s;
        FILE* f = fopen(p.c_str(), "rb");
        if (!f) return "<missing>";
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
        fclose(f);
        return s;
    }

private:
    std::string path_;
};

#endif
