# kdsim's ID TECH Spectrum Pro reader with its L100 PIN pad (kdsim --protocol spectrum).
target_sources(kdsim PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scenario.cpp)
