# kdsim's ID TECH Augusta reader (kdsim --protocol augusta, include/kdsim/augusta.h).
target_sources(kdsim PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scenario.cpp)
