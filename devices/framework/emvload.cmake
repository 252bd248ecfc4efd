# EMV load configuration object (KD_load_*, the load_get_* readers) and the
# EMV helpers for drivers.
#
# Built as an object library linked into kdevices, so that the tests and the
# fuzz target can reach the internal readers and helpers that kdevices keeps
# hidden. The framework and the drivers include load.h and emv_helpers.h.
add_library(kd_emvload OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/emv_helpers.cpp)
target_include_directories(kd_emvload
  PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(kd_emvload PUBLIC kstd ktlv)
target_link_libraries(kdevices PRIVATE kd_emvload)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/include/kdevices/kd_load.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kdevices)
