// A fresh directory for one test, removed with everything in it when the object goes, so a failing
// test leaves nothing behind either.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "support/System.h"

namespace quorvane::test {

class ScratchDir {
 public:
  // Under $TMPDIR, or the system's temporary folder; `tag` names the tests that made it.
  explicit ScratchDir(const std::string& tag = "qrv") : root(MakeScratchFolder(tag)) {}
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
