// Helpers the C++ benchmarks share: wall-clock timing, failing loudly on an
// engine error, and a scratch directory removed at exit.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>

#include "error.h"
#include "file_util.h"

namespace quillmere::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The value of `result`; an error ends the benchmark with its text.
template <class T>
T check(Result<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s failed: %s\n", what, result.error().fmt().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A fresh directory under /tmp named after `name`, removed with its contents
// when the object goes.
// Empties `root` (removing it with everything below) and creates it again.
inline void fresh_dir(const std::string& root) {
  check(remove_tree(root), "clean");
  check(create_dir_all(root), "mkdir");
}

class TempRoot {
 public:
  explicit TempRoot(const std::string& name) {
    std::string pattern = "/tmp/qm_" + name + "_XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::exit(1);
    path_ = made;
  }
  ~TempRoot() { (void)remove_tree(path_); }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace quillmere::bench
