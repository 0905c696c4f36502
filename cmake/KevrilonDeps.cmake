# System libraries, all from Debian packages installed by scripts/install-deps.sh.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(pugixml REQUIRED)
find_package(Protobuf REQUIRED)
if(KEVRILON_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KEVRILON_BUILD_BENCH AND NOT KEVRILON_SANITIZE)
  find_package(benchmark REQUIRED)
endif()
# The extension module is built and tested for the system's Python (Debian's python3 and its
# python3-dev headers), not whatever python3 comes first on PATH.
if(NOT Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module)

pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(FLATBUFFERS REQUIRED IMPORTED_TARGET flatbuffers)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)

find_program(FLATC_EXECUTABLE flatc REQUIRED)

# CRoaring ships a CMake config on Debian; fall back to a plain library lookup.
find_package(roaring QUIET)
if(TARGET roaring::roaring)
  set(KEVRILON_ROARING roaring::roaring)
else()
  find_library(ROARING_LIB roaring REQUIRED)
  set(KEVRILON_ROARING ${ROARING_LIB})
endif()

find_library(STEMMER_LIB stemmer REQUIRED)
