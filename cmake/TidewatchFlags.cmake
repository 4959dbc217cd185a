# One interface target carries the project's warnings and sanitizer flags; every target links it.
add_library(tidewatch_flags INTERFACE)
target_compile_options(tidewatch_flags INTERFACE
  -Wall -Wextra -Wnon-virtual-dtor -Wold-style-cast
  # Records are aggregates whose later fields have defaults; leaving them out is intended.
  -Wno-missing-field-initializers)
if(TIDEWATCH_WERROR)
  target_compile_options(tidewatch_flags INTERFACE -Werror)
endif()
if(TIDEWATCH_SANITIZE)
  target_compile_options(tidewatch_flags INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    # The instrumentation makes GCC's flow analysis report false positives
    # (std::regex, std::function); the plain build keeps the warning.
    -Wno-maybe-uninitialized)
  target_link_options(tidewatch_flags INTERFACE -fsanitize=address,undefined)
endif()

# The sanitized build's leak suppressions, linked directly by the program and
# by every test (objects of an archive would only be linked when referenced).
if(TIDEWATCH_SANITIZE)
  add_library(tidewatch_leak_suppressions OBJECT ${CMAKE_CURRENT_LIST_DIR}/LeakSuppressions.cpp)
  target_link_libraries(tidewatch_leak_suppressions PRIVATE tidewatch_flags)
else()
  add_library(tidewatch_leak_suppressions INTERFACE)
endif()
