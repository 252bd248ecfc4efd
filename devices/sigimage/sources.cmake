# Signature image codec: TIFF reader/writer, CCITT Group 4 codec, device pen
# data to image, and the KD_helper_* conversions.
#
# Built as an object library linked into kdevices; the tests, benchmarks and
# fuzz targets link the same objects to reach the internal functions
# (g4_encode, tiff_parse, sig_device_to_tiff, ...) that kdevices keeps hidden.
add_library(kd_sigimage OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/g4_encode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/g4_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tiff.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tiff_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sig_bitmap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sig_stream.cpp)
target_include_directories(kd_sigimage
  PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(kd_sigimage PUBLIC kstd ZLIB::ZLIB)
target_link_libraries(kdevices PRIVATE kd_sigimage)
