# The Ingenico RBA driver (device type 1, "ingenico_rba"): registered through
# rba_init, which the framework calls for every device of the type.
#
# Built as an object library linked into kdevices; the tests and fuzz
# targets link the same objects to reach the driver's parsers.
add_library(kd_rba OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/rba_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_msg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_hid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_open.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_prompts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_payment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_card.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_emv.cpp)
target_include_directories(kd_rba PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kd_rba PUBLIC kd_framework kstd ktlv)
target_link_libraries(kdevices PRIVATE kd_rba)
