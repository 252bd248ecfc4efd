# kdsim's ID TECH piece (include/kdsim/idtech.h): frames, HID reports,
# serial cutting, answers, TLV and card data, and the base of the ID TECH
# readers' protocol plug-ins (augusta/, spectrum/).
target_sources(kdsim PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/carddata.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reader.cpp)
