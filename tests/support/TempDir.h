#pragma once
// A fresh directory under $TMPDIR for one test, removed with everything in it
// when the object goes away.
#include <string>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // Path of `name` inside the directory.
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Whole content of a file as bytes; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);
// Replaces the content of a file with `bytes`; false when it cannot be written.
bool WriteFileBytes(const std::string& path, const std::string& bytes);
