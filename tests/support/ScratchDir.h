// A fresh directory for one test, removed with everything in it when the object goes, so a failing
// test leaves nothing behind either.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace quorvane::test {

class ScratchDir {
 public:
  // Under $TMPDIR, or /tmp; `tag` names the tests that made it.
  explicit ScratchDir(const std::string& tag = "qrv") {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + tag + "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) root = pattern;
  }
  ~ScratchDir() {
    if (root.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool ok() const { return !root.empty(); }
  const std::string& path() const { return root; }
  std::filesystem::path Path() const { return root; }
  std::string File(const std::string& name) const { return root + "/" + name; }

 private:
  std::string root;
};

}  // namespace quorvane::test
