# Daemon core, rules, the SMS request queue and GSM messaging; the pelvad
# executable.
add_library(pelva_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/GSMIOmanager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/properties.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IOpairs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/naxTrigger.cpp
  ${CMAKE_CURRENT_LIST_DIR}/naxConnection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cGsmQManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gsmMessageInfo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gsmIOpairs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gsmLink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gsmHandler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ServiceNotifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DaemonStatus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Service.cpp)
target_include_directories(pelva_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(pelva_core PUBLIC
  pelva_shared pelva_modem klog objclient hwid gpio PkgConfig::LIBXML2 PkgConfig::LIBSYSTEMD Threads::Threads)

add_executable(pelvad ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(pelvad PRIVATE pelva_core)
