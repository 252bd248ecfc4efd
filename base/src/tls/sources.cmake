# TLS: contexts, the TLS io layer and key and certificate generation, over
# OpenSSL 3.
find_package(OpenSSL 3 REQUIRED)
list(APPEND K_BASE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tls_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_layer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_cert.cpp)
list(APPEND K_BASE_LIBS OpenSSL::SSL OpenSSL::Crypto)
