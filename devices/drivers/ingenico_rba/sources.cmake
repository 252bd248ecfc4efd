# The Ingenico RBA driver (device type 1, "ingenico_rba"): registered by its
# descriptor (rba_driver), whose init rba_init the framework calls for every device of the type.
#
# Built as an object library linked into kdevices; the tests and fuzz
# targets link the same objects to reach the driver's parsers.
add_library(kd_rba OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/rba_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_msg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_hid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_open.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_prompts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_payment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_card.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_emv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_signature.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_keyed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_emvconfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_files.cpp)
target_include_directories(kd_rba PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kd_rba PUBLIC kd_framework kd_sigimage kstd ktlv)

# The files the driver puts on terminals (forms, images, the default
# contactless configuration): installed beside the library's data, found
# relative to the installed library; a library running from its build tree
# (and every test) reads them from the source tree.
include(GNUInstallDirs)
set(KD_RBA_FILES_DEST ${CMAKE_INSTALL_DATADIR}/kdevices/ingenico_rba)
file(RELATIVE_PATH KD_RBA_FILES_RELDIR ${CMAKE_INSTALL_FULL_LIBDIR} ${CMAKE_INSTALL_PREFIX}/${KD_RBA_FILES_DEST})
target_compile_definitions(kd_rba PRIVATE
  KD_RBA_FILES_RELDIR="${KD_RBA_FILES_RELDIR}"
  KD_RBA_FILES_SRCDIR="${CMAKE_CURRENT_LIST_DIR}/files")
install(DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/files/ DESTINATION ${KD_RBA_FILES_DEST}
  PATTERN "*.py" EXCLUDE PATTERN "README.md" EXCLUDE)
target_link_libraries(kdevices PRIVATE kd_rba)
