# simdjson for the aarch64 cross build (tests/arm64/toolchain.cmake).
# Debian's libsimdjson-dev cannot be installed for a second architecture
# beside the native one, but its shared library libsimdjson14:arm64 can; the
# header it needs is libsimdjson-dev's single simdjson.h, which covers every
# architecture and is of the same version as the library.
find_library(SIMDJSON_ARM64_LIBRARY NAMES libsimdjson.so.14 PATHS /usr/lib/aarch64-linux-gnu NO_DEFAULT_PATH REQUIRED)
find_path(SIMDJSON_HEADER_DIR simdjson.h PATHS /usr/include NO_DEFAULT_PATH REQUIRED)
add_library(simdjson::simdjson SHARED IMPORTED)
set_target_properties(simdjson::simdjson PROPERTIES
  IMPORTED_LOCATION ${SIMDJSON_ARM64_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${SIMDJSON_HEADER_DIR})
set(simdjson_FOUND TRUE)
