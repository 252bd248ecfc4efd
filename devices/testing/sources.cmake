# Test builds only: stand-in drivers. kd_steps (operation machines made of
# simple steps) serves the framework tests' scriptable driver and the
# scripted test device type ("scripted_test", README.md), which answers
# every operation from a script file and records what it was asked.
#
# An object library of its own, so that the tests and the fuzz target of the
# script reader reach its internal calls. kdevices takes it in only when the
# tests are built, and even then offers the type only while
# KD_SCRIPTED_TEST_SCRIPT names a script.
add_library(kd_testing OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/kd_steps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scripted_script.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scripted_driver.cpp)
target_include_directories(kd_testing PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kd_testing PUBLIC kd_framework kstd ktlv)
if(K_BUILD_TESTS)
  target_link_libraries(kdevices PRIVATE kd_testing)
endif()
