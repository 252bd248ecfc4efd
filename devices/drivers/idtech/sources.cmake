# The ID TECH drivers: the common layer kd_idtech (frames, messenger, the
# IDTECH_HID and IDTECH_SERIAL io layers, status codes, card data, TLV,
# display texts, EMV messages and configuration writers) and the two reader
# drivers on it, augusta/ (device type 5, registered by its
# descriptor augusta_driver) and spectrum_pro/ (device type 4, spectrum_driver).
# Each reader's sources.cmake makes an object library of its own (kd_augusta,
# kd_spectrum) that links kd_idtech and is linked into kdevices, so the
# common layer's tests and fuzz targets stay free of either driver.
#
# Built as an object library linked into kdevices; the tests and fuzz
# targets link the same objects to reach the layer's parsers.
add_library(kd_idtech OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/idtech_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idtech_messenger.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idtech_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idtech_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idtech_card.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idtech_tlv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idtech_display.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idtech_emv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idtech_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idtech_tables.cpp)
target_include_directories(kd_idtech PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kd_idtech PUBLIC kd_framework kstd ktlv)

# The reader drivers, when they exist.
foreach(reader augusta spectrum_pro)
  include(${CMAKE_CURRENT_LIST_DIR}/${reader}/sources.cmake OPTIONAL)
endforeach()

target_link_libraries(kdevices PRIVATE kd_idtech)
