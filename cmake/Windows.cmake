# What a Windows cross-build needs before the project's targets are defined: the dependencies
# from Debian's packages in a form the cross compiler can use, and the export list of a DLL.
# Included by the top-level CMakeLists.txt when building for Windows.

# nlohmann-json is header-only and Debian installs it for the host. Its own package files would
# put all of /usr/include on the include path, glibc's headers with it, so only its folder is
# mirrored into the build tree and offered as the same imported target.
set(qrv_json_source /usr/include/nlohmann)
set(qrv_deps ${CMAKE_BINARY_DIR}/deps)
if(NOT EXISTS ${qrv_json_source}/json.hpp)
  message(FATAL_ERROR "nlohmann-json headers not found in ${qrv_json_source} (nlohmann-json3-dev)")
endif()
file(COPY ${qrv_json_source} DESTINATION ${qrv_deps}/include)
file(STRINGS ${qrv_json_source}/detail/abi_macros.hpp qrv_json_version_lines
  REGEX "#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) ")
set(qrv_json_version "")
foreach(line ${qrv_json_version_lines})
  string(REGEX MATCH "[0-9]+" part "${line}")
  list(APPEND qrv_json_version ${part})
endforeach()
list(JOIN qrv_json_version "." qrv_json_version)
file(WRITE ${qrv_deps}/nlohmann_json/nlohmann_jsonConfig.cmake.new
  "if(NOT TARGET nlohmann_json::nlohmann_json)\n"
  "  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n"
  "  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES\n"
  "    INTERFACE_INCLUDE_DIRECTORIES \"${qrv_deps}/include\")\n"
  "endif()\n")
configure_file(${qrv_deps}/nlohmann_json/nlohmann_jsonConfig.cmake.new
  ${qrv_deps}/nlohmann_json/nlohmann_jsonConfig.cmake COPYONLY)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${qrv_deps}/nlohmann_json/nlohmann_jsonConfigVersion.cmake
  VERSION ${qrv_json_version} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
set(nlohmann_json_DIR ${qrv_deps}/nlohmann_json
  CACHE PATH "nlohmann-json for the cross-build" FORCE)

# GoogleTest from Debian's source package, cross-built once per build tree with this same
# toolchain and installed inside it, so that find_package(GTest) finds a Windows build.
if(QRV_BUILD_TESTS)
  set(qrv_gtest_source /usr/src/googletest)
  set(qrv_gtest_prefix ${qrv_deps}/googletest)
  if(NOT EXISTS ${qrv_gtest_prefix}/lib/cmake/GTest/GTestConfig.cmake)
    if(NOT EXISTS ${qrv_gtest_source}/CMakeLists.txt)
      message(FATAL_ERROR "GoogleTest sources not found in ${qrv_gtest_source} (googletest)")
    endif()
    message(STATUS "Cross-building GoogleTest from ${qrv_gtest_source}")
    set(qrv_gtest_build ${qrv_deps}/googletest-build)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -S ${qrv_gtest_source} -B ${qrv_gtest_build}
        -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=Release
        -DCMAKE_INSTALL_PREFIX=${qrv_gtest_prefix} -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
      RESULT_VARIABLE qrv_gtest_result OUTPUT_QUIET)
    if(qrv_gtest_result EQUAL 0)
      execute_process(COMMAND ${CMAKE_COMMAND} --build ${qrv_gtest_build} -j 4
        RESULT_VARIABLE qrv_gtest_result OUTPUT_QUIET)
    endif()
    if(qrv_gtest_result EQUAL 0)
      execute_process(COMMAND ${CMAKE_COMMAND} --install ${qrv_gtest_build}
        RESULT_VARIABLE qrv_gtest_result OUTPUT_QUIET)
    endif()
    if(NOT qrv_gtest_result EQUAL 0)
      message(FATAL_ERROR "Cross-building GoogleTest failed; see ${qrv_gtest_build}")
    endif()
  endif()
  set(GTest_DIR ${qrv_gtest_prefix}/lib/cmake/GTest
    CACHE PATH "GoogleTest for the cross-build" FORCE)
endif()

# A DLL exports what a module-definition file lists, and nothing else. The file is made from a
# linker version script ("global:" names, then "local: *;"), so one list serves both platforms.
function(quorvane_windows_exports target map)
  file(STRINGS ${map} lines)
  set(names "")
  set(inGlobal FALSE)
  foreach(line ${lines})
    string(STRIP "${line}" line)
    if(line MATCHES "^global:")
      set(inGlobal TRUE)
    elseif(line MATCHES "^local:")
      set(inGlobal FALSE)
    elseif(inGlobal AND line MATCHES "^([A-Za-z_][A-Za-z0-9_]*);$")
      string(APPEND names "  ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  if(names STREQUAL "")
    message(FATAL_ERROR "${map} names no exports")
  endif()
  get_target_property(outputName ${target} OUTPUT_NAME)
  if(NOT outputName)
    set(outputName ${target})
  endif()
  set(def ${CMAKE_CURRENT_BINARY_DIR}/${target}.def)
  # Rewritten only when the list changes, so a new configure does not relink the DLL.
  file(WRITE ${def}.new "LIBRARY ${outputName}.dll\nEXPORTS\n${names}")
  configure_file(${def}.new ${def} COPYONLY)
  # No "lib" prefix: the editor's scripts name the library without one.
  set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "" LINK_DEPENDS ${map})
  target_sources(${target} PRIVATE ${def})
endfunction()
