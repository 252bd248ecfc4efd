# Formats of kstd: INI (with the three-way merge), XML over pugixml, JSON and
# CSV, plus the crash-safe file writer they share.
find_package(pugixml REQUIRED)
list(APPEND K_BASE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/fileio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utf8.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ini.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xml.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/csv.cpp
)
list(APPEND K_BASE_LIBS pugixml::pugixml)
