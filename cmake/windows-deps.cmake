# The libraries of the local server component for Windows, built statically from
# the Debian source packages of the versions the Linux build links against.
# scripts/bootstrap fetches them into a cache outside the tree; nothing of their
# code is kept in the repository.
#
#   SV_DEPS_DIR   the cache (default $SV_DEPS_DIR, else ~/.cache/selvarin/deps)
#
# Targets: SQLite::SQLite3, PkgConfig::SODIUM, and SV_HTTPLIB_HEADER; the
# licences to ship in SV_DEPS_LICENSES (name=file pairs).
if(DEFINED ENV{SV_DEPS_DIR} AND NOT "$ENV{SV_DEPS_DIR}" STREQUAL "")
  set(sv_deps_default $ENV{SV_DEPS_DIR})
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(sv_deps_default $ENV{XDG_CACHE_HOME}/selvarin/deps)
else()
  set(sv_deps_default $ENV{HOME}/.cache/selvarin/deps)
endif()
set(SV_DEPS_DIR ${sv_deps_default} CACHE PATH "The Debian source packages scripts/bootstrap fetched")

# The versions the Linux build is made against; another would be another program.
set(sv_deps_wanted "cpp-httplib=0.11.4" "sqlite3=3.40.1" "libsodium=1.0.18")
foreach(item IN LISTS sv_deps_wanted)
  string(REPLACE "=" ";" pair ${item})
  list(GET pair 0 name)
  list(GET pair 1 upstream)
  if(NOT EXISTS ${SV_DEPS_DIR}/${name}.version)
    message(FATAL_ERROR "${name} ${upstream}의 소스가 ${SV_DEPS_DIR}에 없습니다: scripts/bootstrap 을 먼저 실행해 주세요 "
                        "(the Windows build needs Debian's source packages; scripts/bootstrap fetches them)")
  endif()
  file(READ ${SV_DEPS_DIR}/${name}.version got)
  string(STRIP "${got}" got)
  string(REGEX REPLACE "^([0-9]+:)?([^-+~]+).*" "\\2" got_upstream "${got}")
  if(NOT got_upstream STREQUAL upstream)
    message(FATAL_ERROR "${SV_DEPS_DIR}/${name} is version ${got}, the build needs ${upstream}")
  endif()
  set(SV_DEP_${name} ${SV_DEPS_DIR}/${name})
endforeach()

# cpp-httplib: its single header.
set(SV_HTTPLIB_HEADER ${SV_DEP_cpp-httplib}/httplib.h)

# SQLite: its single-file source is generated from the tree with this machine's
# compiler and Tcl (the source package carries the tree only), then compiled
# with the cross compiler.
find_program(SV_TCLSH NAMES tclsh tclsh8.6 NO_CMAKE_FIND_ROOT_PATH)
if(NOT SV_TCLSH)
  message(FATAL_ERROR "tclsh generates SQLite's source; scripts/bootstrap installs it (tcl)")
endif()
set(sv_sqlite_gen ${CMAKE_BINARY_DIR}/deps/sqlite3)
file(MAKE_DIRECTORY ${sv_sqlite_gen})
add_custom_command(OUTPUT ${sv_sqlite_gen}/sqlite3.c ${sv_sqlite_gen}/sqlite3.h
  COMMAND env -u CC -u CFLAGS -u LDFLAGS CC=cc ${SV_DEP_sqlite3}/configure --disable-tcl --quiet >/dev/null
  COMMAND make -s sqlite3.c >/dev/null
  WORKING_DIRECTORY ${sv_sqlite_gen}
  DEPENDS ${SV_DEPS_DIR}/sqlite3.version
  COMMENT "Generating SQLite's single-file source from ${SV_DEP_sqlite3}")
add_library(sv_sqlite3 STATIC ${sv_sqlite_gen}/sqlite3.c)
target_include_directories(sv_sqlite3 SYSTEM PUBLIC ${sv_sqlite_gen})
# The options of Debian's own build that matter to the store.
target_compile_definitions(sv_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_SECURE_DELETE SQLITE_MAX_DEFAULT_PAGE_SIZE=32768)
target_compile_options(sv_sqlite3 PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS sv_sqlite3)

# libsodium: every source file with the portable code paths (the optimised ones
# are chosen by configure checks, left out here), as its own Visual Studio
# projects build it; the version header is the one they use.
set(sv_sodium ${SV_DEP_libsodium}/src/libsodium)
file(GLOB_RECURSE sv_sodium_sources CONFIGURE_DEPENDS ${sv_sodium}/*.c)
add_library(sv_sodium STATIC ${sv_sodium_sources})
set(sv_sodium_gen ${CMAKE_BINARY_DIR}/deps/sodium)
file(READ ${SV_DEP_libsodium}/builds/msvc/version.h sv_sodium_version)
string(REPLACE "#include \"export.h\"" "#include <sodium/export.h>" sv_sodium_version "${sv_sodium_version}")
file(CONFIGURE OUTPUT ${sv_sodium_gen}/sodium/version.h CONTENT "${sv_sodium_version}" @ONLY)
target_include_directories(sv_sodium SYSTEM PUBLIC ${sv_sodium}/include ${sv_sodium_gen})
target_include_directories(sv_sodium PRIVATE ${sv_sodium}/include/sodium ${sv_sodium_gen}/sodium)
target_compile_definitions(sv_sodium PUBLIC SODIUM_STATIC PRIVATE NATIVE_LITTLE_ENDIAN CONFIGURED=1)
target_compile_options(sv_sodium PRIVATE -w)
add_library(PkgConfig::SODIUM ALIAS sv_sodium)

set(SV_DEPS_LICENSES
  "cpp-httplib=${SV_DEP_cpp-httplib}/LICENSE"
  "SQLite=${SV_DEP_sqlite3}/LICENSE.md"
  "libsodium=${SV_DEP_libsodium}/LICENSE")
