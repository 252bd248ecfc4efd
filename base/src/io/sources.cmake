# The io system: io core (events, layers, loop attachment), TCP and socket
# pairs, bandwidth shaping; the device connections come from devsources.cmake.
list(APPEND K_BASE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/io_core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bwshaping.cpp)
include(${CMAKE_CURRENT_LIST_DIR}/devsources.cmake OPTIONAL)
