# The drivers, one directory per family; each adds itself to kdevices
# through its own sources.cmake.
foreach(family ingenico_rba ingenico_tcpx verifone_xpi idtech)
  include(${CMAKE_CURRENT_LIST_DIR}/${family}/sources.cmake OPTIONAL)
endforeach()
