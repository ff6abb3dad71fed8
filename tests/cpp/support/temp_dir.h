// A fresh directory under the system's temporary directory for one test,
// removed with everything in it when the object goes away; and whole-file
// helpers for tests. Each object belongs to the thread that made it.
#pragma once

#include <string>
#include <string_view>

namespace quillmere::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// The whole file; a file that cannot be read fails the current test.
std::string read_file(const std::string& path);
// Replaces the file's contents with `bytes`; a failure fails the current test.
void write_file(const std::string& path, std::string_view bytes);
// Adds `bytes` at the end of the file; a failure fails the current test.
void append_file(const std::string& path, std::string_view bytes);

}  // namespace quillmere::testing
