// The built libQuorvane.so exports exactly its sixteen functions, loads with dlopen, and needs
// nothing at run time beyond the C library (the release build carries its own C++ runtime).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace {

const std::set<std::string> kExports = {"QRV_GetAbiVersion",
                                        "QRV_StartBridge",
                                        "QRV_Stop",
                                        "QRV_StopWithReason",
                                        "QRV_IsRunning",
                                        "QRV_GetBoundPort",
                                        "QRV_GetConnectionCount",
                                        "QRV_SetStreamPort",
                                        "QRV_TryDequeueCommand",
                                        "QRV_TryBeginCommand",
                                        "QRV_EnqueueResponse",
                                        "QRV_PauseManagedCommandProcessing",
                                        "QRV_ResumeManagedCommandProcessing",
                                        "QRV_GetClientsJson",
                                        "QRV_NotifyAll",
                                        "Log_SetCallback"};

// Runs a shell command and returns all it prints to standard output; callers append 2>&1 so that a
// tool's error text appears in the failure message. The result is empty if the pipe cannot be
// opened.
std::string RunCommand(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string output;
  if (!pipe) return output;
  char chunk[4096];
  size_t n = 0;
  while ((n = fread(chunk, 1, sizeof chunk, pipe.get())) > 0) output.append(chunk, n);
  return output;
}

TEST(ExportedSymbols, AreExactlyTheSixteenFunctions) {
  // Lists the dynamic symbol table without undefined entries, so the library's own imports are not
  // counted as exports.
  const std::string listing =
      RunCommand(std::string("nm -D --defined-only ") + QRV_LIBRARY_PATH + " 2>&1");
  std::set<std::string> exported;
  std::istringstream lines(listing);
  std::string address, type, name;
  // Each defined symbol prints as address, type and name, which whitespace extraction reads in
  // threes.
  while (lines >> address >> type >> name) {
    // The linker and C start-up files can add these two, so they are not part of the interface.
    if (name == "_init" || name == "_fini") continue;
    exported.insert(name);
    // T marks a global symbol in the code section; exported data or a weak symbol fails here even
    // if its name is expected.
    EXPECT_EQ(type, "T") << name << " is not a function";
  }
  // Set equality catches both a missing export and an extra one.
  EXPECT_EQ(exported, kExports) << listing;
}

TEST(ExportedSymbols, ResolveThroughDlopen) {
  // RTLD_NOW resolves every undefined function at load, so a missing one fails here rather than at
  // its first call.
  void* library = dlopen(QRV_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const std::string& name : kExports) {
    EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;
  }
  using AbiVersion = int (*)();
  auto version = reinterpret_cast<AbiVersion>(dlsym(library, "QRV_GetAbiVersion"));
  // A fatal check, since the next line calls through this pointer.
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), 2);
  dlclose(library);
}

TEST(ExportedSymbols, ReleaseNeedsOnlyTheCLibrary) {
  // A dynamically linked C++ runtime would appear among the needed libraries and fail the check
  // below.
  if (!QRV_STATIC_RUNTIME) GTEST_SKIP() << "sanitizer builds link the C++ runtime dynamically";
  const std::string dynamic = RunCommand(std::string("readelf -d ") + QRV_LIBRARY_PATH + " 2>&1");
  std::istringstream lines(dynamic);
  std::string line;
  std::set<std::string> needed;
  while (std::getline(lines, line)) {
    const auto open = line.find("Shared library: [");
    if (open == std::string::npos) continue;
    // The marker is 17 characters long, so a line ending in "[libm.so.6]" yields libm.so.6.
    const auto start = open + 17;
    needed.insert(line.substr(start, line.find(']', start) - start));
  }
  // Without this, a failed readelf would leave nothing to check and the test would pass.
  ASSERT_FALSE(needed.empty()) << dynamic;
  // An upper bound, not an exact list: the library may need fewer of these, as the C library can
  // be split across several files.
  const std::set<std::string> allowed = {"libc.so.6", "libm.so.6", "libpthread.so.0",
                                         "ld-linux-x86-64.so.2", "libdl.so.2"};
  for (const std::string& library : needed) {
    EXPECT_TRUE(allowed.count(library) == 1) << "unexpected run-time dependency " << library;
  }
}

}  // namespace
