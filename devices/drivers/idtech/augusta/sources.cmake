# The ID TECH Augusta driver (device type 5, "idtech_augusta", USB HID only):
# registered through augusta_driver_init, which the framework's Augusta
# registration calls for every device of the type. Built on the common
# ID TECH layer (kd_idtech); the tests and fuzz targets link these objects.
add_library(kd_augusta OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/augusta_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/augusta_payment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/augusta_maint.cpp)
target_include_directories(kd_augusta PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kd_augusta PUBLIC kd_idtech kd_framework kstd ktlv)
target_link_libraries(kdevices PRIVATE kd_augusta)
# Test builds: kdtool reaches the reader's MSR LED machines, which no
# operation uses, through the display entry (the reader has no display).
if(K_BUILD_TESTS)
  target_compile_definitions(kd_augusta PRIVATE KD_AUGUSTA_DIAGNOSTICS)
endif()
