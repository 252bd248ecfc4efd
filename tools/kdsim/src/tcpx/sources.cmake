# kdsim's Ingenico TCPX terminal (kdsim --protocol tcpx).
target_sources(kdsim PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scenario.cpp
  ${CMAKE_CURRENT_LIST_DIR}/terminal.cpp)
