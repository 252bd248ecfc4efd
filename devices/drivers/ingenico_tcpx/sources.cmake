# The Ingenico TCPX driver (device type 2, "ingenico_tcpx"): registered
# by its descriptor (tcpx_driver), whose init tcpx_init the framework calls for every device of the type.
#
# Built as an object library linked into kdevices; the tests and fuzz
# targets link the same objects to reach the driver's message layer, its
# VEGA channel and its parsers.
add_library(kd_tcpx OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_msg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_vega.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_open.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_prompts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_payment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcpx_load.cpp)
target_include_directories(kd_tcpx PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kd_tcpx PUBLIC kd_framework kstd ktlv)
target_link_libraries(kdevices PRIVATE kd_tcpx)
