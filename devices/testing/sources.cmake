# Test builds only: stand-in drivers and test hooks, kept out of the
# shipped library. kd_steps (operation machines made of simple steps) serves
# the framework tests' scriptable driver and the scripted test device type
# ("scripted_test", README.md), which answers every operation from a script
# file and records what it was asked; the type is offered only while
# KD_SCRIPTED_TEST_SCRIPT names a script.
#
# An object library of its own, so that the tests and the fuzz target of the
# script reader reach its internal calls.
add_library(kd_testing OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/kd_steps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scripted_script.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scripted_driver.cpp)
target_include_directories(kd_testing PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kd_testing PUBLIC kd_framework kstd ktlv)

# The Augusta with its display entry running the MSR LED machines (kdtool's
# msr_led; augusta_testing.cpp).
if(TARGET kd_augusta)
  add_library(kd_augusta_testing OBJECT ${CMAKE_CURRENT_LIST_DIR}/augusta_testing.cpp)
  target_link_libraries(kd_augusta_testing PUBLIC kd_augusta kd_idtech kd_framework kstd ktlv)
endif()

# kdevices_testing (libkdevices-testing, never installed): kdevices with the
# stand-ins and hooks above, the library that the test builds of the
# programs link (kdtool-test, pravine-test, pravine-testseam) in place of
# kdevices. A program chooses it by setting its K_TEST_HOOKS property and
# linking kdevices_linked (devices/CMakeLists.txt).
if(K_BUILD_TESTS)
  get_target_property(_kd_parts kdevices LINK_LIBRARIES)
  add_library(kdevices_testing SHARED)
  target_include_directories(kdevices_testing
    PUBLIC $<TARGET_PROPERTY:kdevices,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(kdevices_testing PUBLIC kstd PRIVATE ${_kd_parts} kd_testing)
  if(TARGET kd_augusta_testing)
    target_link_libraries(kdevices_testing PRIVATE kd_augusta_testing)
  endif()
  target_link_options(kdevices_testing PRIVATE -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/kdevices.map)
  set_target_properties(kdevices_testing PROPERTIES
    OUTPUT_NAME kdevices-testing
    LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/kdevices.map
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
