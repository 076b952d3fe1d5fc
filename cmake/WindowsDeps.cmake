# Dependencies of the Windows build. The JSON, TOML, Asio and fmt headers are the same Debian
# packages as on Linux, used header-only; only their directories are exposed, never the whole of
# /usr/include, whose glibc headers would shadow the target's. GoogleTest is compiled for the
# target from Debian's source package. No libcurl: HTTP goes through WinHTTP.

set(TOVU_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${TOVU_HOST_HEADERS})
foreach(entry nlohmann toml++ asio asio.hpp fmt)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/install-deps.sh")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${TOVU_HOST_HEADERS}/${entry} SYMBOLIC)
endforeach()

add_library(tovu_host_headers INTERFACE)
target_include_directories(tovu_host_headers SYSTEM INTERFACE ${TOVU_HOST_HEADERS})

add_library(tovu_win_json INTERFACE)
target_link_libraries(tovu_win_json INTERFACE tovu_host_headers)
add_library(nlohmann_json::nlohmann_json ALIAS tovu_win_json)

add_library(tovu_win_fmt INTERFACE)
target_link_libraries(tovu_win_fmt INTERFACE tovu_host_headers)
target_compile_definitions(tovu_win_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS tovu_win_fmt)

add_library(tovu_win_toml INTERFACE)
target_link_libraries(tovu_win_toml INTERFACE tovu_host_headers)
add_library(PkgConfig::TOMLPP ALIAS tovu_win_toml)

# Windows 10 APIs; Asio speaks Winsock and overlapped pipes.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
link_libraries(ws2_32 mswsock)

if(TOVU_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # GoogleTest 1.12 names its targets GTest::gtest and GTest::gtest_main itself.
endif()
