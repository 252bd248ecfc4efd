# State machines: the engine that runs every device operation and server flow.
list(APPEND K_BASE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/state_machine.cpp
)
