# Event loops and threads. Asio is header-only; only loop.cpp and
# io/io_core.cpp include it (through event/loop_internal.h).
find_path(K_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
find_package(Threads REQUIRED)
list(APPEND K_BASE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread.cpp)
list(APPEND K_BASE_PRIVATE_INCLUDES ${K_ASIO_INCLUDE_DIR})
list(APPEND K_BASE_LIBS Threads::Threads)
