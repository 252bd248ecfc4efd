# The ID TECH Spectrum Pro driver (device type 4, registered by its
# descriptor spectrum_driver):
# an object library on the common ID TECH layer, linked into kdevices.
add_library(kd_spectrum OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_pinpad_ops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_payment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_emv.cpp)
target_include_directories(kd_spectrum PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kd_spectrum PUBLIC kd_idtech)
target_link_libraries(kdevices PRIVATE kd_spectrum)
