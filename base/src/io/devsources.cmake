# Device connections of the io system: serial lines, USB HID (hidraw, the
# fake devices of the tests and those other processes play through the fake
# HID directory) and Bluetooth RFCOMM, with their enumeration.
list(APPEND K_BASE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/serial_devutil.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_baud_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_enum.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hid_rdesc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hid_transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hid_devices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hid_fake.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hid_dir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hid_enum.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hid_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bluetooth_parse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bluetooth_transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bluetooth_enum.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bluetooth_api.cpp
)
list(APPEND K_BASE_LIBS udev bluetooth)
# Lets the device tests know that these sources are part of kstd.
set_property(GLOBAL PROPERTY K_IODEV_IN_KSTD ON)
