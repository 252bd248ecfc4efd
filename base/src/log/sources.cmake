# Logging of kstd: log objects with file, memory-buffer and stream modules.
find_package(Threads REQUIRED)
list(APPEND K_BASE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/log.cpp)
list(APPEND K_BASE_LIBS Threads::Threads)
