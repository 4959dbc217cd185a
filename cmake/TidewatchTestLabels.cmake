# Read by ctest after a test program's discovery: gives each discovered test
# its labels. The caller sets
#   tidewatch_program       the test program
#   tidewatch_tests         its tests as discovered
#   tidewatch_label         the label every test of the program carries
#   tidewatch_sshd_files    names of its source files that start a real sshd
#   tidewatch_namespace_files  names of those that build network namespaces
#   tidewatch_sources_cache where to keep which file defines which test
# A test is labelled "sshd" or "namespace" by the file that defines it (the
# program asks gtest where each test was registered, once per build of the
# program), and "picture" by its name.
cmake_minimum_required(VERSION 3.25)

# The name of a test without its instantiation, type or value:
# "Kinds/TunnelForwardTest.CarriesTraffic/local" -> "TunnelForwardTest.CarriesTraffic".
function(tidewatch_test_key out suite name)
  string(REGEX REPLACE "/[0-9]+$" "" suite "${suite}")
  string(REGEX REPLACE "^.*/" "" suite "${suite}")
  string(REGEX REPLACE "[/<].*$" "" name "${name}")
  string(REGEX REPLACE "^DISABLED_" "" suite "${suite}")
  string(REGEX REPLACE "^DISABLED_" "" name "${name}")
  set(${out} "${suite}.${name}" PARENT_SCOPE)
endfunction()

function(tidewatch_write_sources_cache)
  set(json "${tidewatch_sources_cache}.json")
  file(REMOVE "${json}")
  execute_process(COMMAND "${tidewatch_program}" --gtest_list_tests "--gtest_output=json:${json}"
    OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE result TIMEOUT 60)
  set(cache "")
  if(result EQUAL 0 AND EXISTS "${json}")
    file(READ "${json}" text)
    string(JSON suites ERROR_VARIABLE error LENGTH "${text}" testsuites)
  else()
    set(error "it could not list its tests")
  endif()
  if(error)
    message(WARNING "${tidewatch_program}: ${error}; its tests carry no sshd or namespace label")
    set(suites 0)
  endif()
  if(suites GREATER 0)
    math(EXPR lastSuite "${suites} - 1")
    foreach(i RANGE ${lastSuite})
      string(JSON suite GET "${text}" testsuites ${i})
      string(JSON suiteName GET "${suite}" name)
      string(JSON tests LENGTH "${suite}" testsuite)
      if(tests GREATER 0)
        math(EXPR lastTest "${tests} - 1")
        foreach(j RANGE ${lastTest})
          string(JSON name GET "${suite}" testsuite ${j} name)
          string(JSON file GET "${suite}" testsuite ${j} file)
          get_filename_component(file "${file}" NAME)
          tidewatch_test_key(key "${suiteName}" "${name}")
          string(APPEND cache "set(\"tidewatch_source_${key}\" \"${file}\")\n")
        endforeach()
      endif()
    endforeach()
  endif()
  file(WRITE "${tidewatch_sources_cache}" "${cache}")
endfunction()

function(tidewatch_label_tests)
  if(NOT EXISTS "${tidewatch_program}")
    return()
  endif()
  if(NOT EXISTS "${tidewatch_sources_cache}"
     OR NOT "${tidewatch_sources_cache}" IS_NEWER_THAN "${tidewatch_program}"
     OR NOT "${tidewatch_sources_cache}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
    tidewatch_write_sources_cache()
  endif()
  include("${tidewatch_sources_cache}")
  foreach(test IN LISTS tidewatch_tests)
    string(FIND "${test}" "." dot)
    string(SUBSTRING "${test}" 0 ${dot} suite)
    math(EXPR rest "${dot} + 1")
    string(SUBSTRING "${test}" ${rest} -1 name)
    tidewatch_test_key(key "${suite}" "${name}")
    set(file "${tidewatch_source_${key}}")
    set(labels ${tidewatch_label})
    if(file IN_LIST tidewatch_sshd_files)
      list(APPEND labels sshd)
    endif()
    if(file IN_LIST tidewatch_namespace_files)
      list(APPEND labels namespace)
    endif()
    if(test MATCHES "\\.(Renders|Picture)|^SnapshotRendererTest\\.")
      list(APPEND labels picture)
    endif()
    set_tests_properties("${test}" PROPERTIES LABELS "${labels}")
  endforeach()
endfunction()

tidewatch_label_tests()
