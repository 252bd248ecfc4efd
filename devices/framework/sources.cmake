# The device library framework: device object, operation engine, entry
# points, connections (serial, IP, USB HID, Bluetooth, devices connected in
# through the IP server), the STX/ETX/LRC message layer, reboot and
# reconnect, per-device logging, names, prompts, device-type registrations,
# enumeration and the IP server.
#
# Built as an object library linked into kdevices, so that the framework's
# tests and benchmarks can reach its internal calls (the test driver
# registers itself through one) that kdevices keeps hidden. The EMV load
# object and the EMV helpers (emvload.cmake) are a library of their own,
# which the framework reads.
include(${CMAKE_CURRENT_LIST_DIR}/emvload.cmake)

add_library(kd_framework OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/op_params.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entries.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conn_devices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conn_ipclient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framing_stx.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reboot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/enumerate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ipserver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logging.cpp
  ${CMAKE_CURRENT_LIST_DIR}/names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prompt_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/emv_device.cpp)
target_include_directories(kd_framework
  PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(kd_framework PUBLIC kstd ktlv kd_emvload)
target_link_libraries(kdevices PRIVATE kd_framework)
install(FILES
  ${CMAKE_CURRENT_SOURCE_DIR}/include/kdevices/kd_types.h
  ${CMAKE_CURRENT_SOURCE_DIR}/include/kdevices/kd_device.h
  ${CMAKE_CURRENT_SOURCE_DIR}/include/kdevices/kd_ops.h
  ${CMAKE_CURRENT_SOURCE_DIR}/include/kdevices/kd_logging.h
  ${CMAKE_CURRENT_SOURCE_DIR}/include/kdevices/kd_names.h
  ${CMAKE_CURRENT_SOURCE_DIR}/include/kdevices/kd_enumerate.h
  ${CMAKE_CURRENT_SOURCE_DIR}/include/kdevices/kd_ipserver.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kdevices)
