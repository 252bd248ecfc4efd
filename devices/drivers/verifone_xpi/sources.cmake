# The Verifone XPI driver (device type 3, "verifone_vx"): registered by its
# descriptor (xpi_driver), whose init xpi_init the framework calls for every
# device of the type.
#
# Built as an object library linked into kdevices; the tests and fuzz
# targets link the same objects to reach the driver's parsers.
add_library(kd_xpi OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/xpi_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_msg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_open.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_payment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_card.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_prompts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xpi_e2e.cpp)
target_include_directories(kd_xpi PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kd_xpi PUBLIC kd_framework kstd ktlv)
target_link_libraries(kdevices PRIVATE kd_xpi)
