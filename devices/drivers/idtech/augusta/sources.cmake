# The ID TECH Augusta driver (device type 5, "idtech_augusta", USB HID only):
# registered by its descriptor (augusta_driver), whose init the framework
# calls for every device of the type. Built on the common
# ID TECH layer (kd_idtech); the tests and fuzz targets link these objects.
add_library(kd_augusta OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/augusta_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/augusta_payment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/augusta_maint.cpp)
target_include_directories(kd_augusta PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kd_augusta PUBLIC kd_idtech kd_framework kstd ktlv)
target_link_libraries(kdevices PRIVATE kd_augusta)
