# Core of kstd: memory, formatting, buffers, parsers, bit io, containers,
# text helpers, codecs, time, file system, command line and random bytes.
list(APPEND K_BASE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/result_texts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/buf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bitio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strtable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dict.cpp
  ${CMAKE_CURRENT_LIST_DIR}/multi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/str.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/time.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/getopt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/random.cpp
)
